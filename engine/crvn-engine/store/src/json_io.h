#pragma once
// Strict reading and the two written forms of the store documents. Readers
// throw FormatError inside this library only; every parse function of the
// stores catches it and returns the text as its error.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace crvn::store::json_io {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

class FormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The whole text as one JSON value; anything but white space after it is an
// error.
std::expected<Json, std::string> parse(std::string_view text);

// Two-space indentation, one member or element per line, ": " after keys,
// "[]" for an empty array, no final line break. Bytes that are not UTF-8
// become U+FFFD, so a stray byte in a name never makes a store unsavable.
std::string pretty(const Ordered& document);
// No white space at all.
std::string compact(const Ordered& document);

// One record, given as an object (unknown keys skipped) or as an array of
// its values in declaration order (trailing optional values may be left
// out, extra values are an error).
class Record {
  public:
    Record(const Json& value, std::string_view type, std::span<const std::string_view> fields);

    std::string text(std::size_t field) const;
    // Absent gives ""; null is an error.
    std::string text_or_empty(std::size_t field) const;
    // Absent or null give none.
    std::optional<std::string> text_or_null(std::size_t field) const;
    std::uint64_t u64(std::size_t field) const;
    std::optional<std::uint64_t> u64_or_null(std::size_t field) const;
    std::uint32_t u32(std::size_t field) const;
    std::uint16_t u16(std::size_t field) const;
    const Json& array(std::size_t field) const;

  private:
    const Json* find(std::size_t field) const;
    const Json& required(std::size_t field) const;
    [[noreturn]] void wrong_type(std::size_t field, std::string_view expected) const;

    const Json& value_;
    std::string_view type_;
    std::span<const std::string_view> fields_;
};

// A JSON array, or an error naming what was expected.
const Json& expect_array(const Json& value, std::string_view what);

}  // namespace crvn::store::json_io
