/*
 * Wraps nlohmann's JSON library for the stores: text to document, document to text, and one row to
 * checked, typed fields. A row may be an object or an array with the values in field order; find()
 * hides the difference and the getters build on it. parse() returns its error as text, whereas
 * Record and expect_array() throw FormatError, so code that reads rows has to catch it.
 */
#include "json_io.h"

#include <limits>

namespace crvn::store::json_io {
namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
std::string without_prefix(const char* what) {
    std::string_view text(what);
    if (!text.empty() && text.front() == '[') {
        if (const auto end = text.find("] "); end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    return std::string(text);
}

// The unsigned test comes first because is_number_integer() is also true for unsigned values, and
// 9223372036854775808 would turn negative as an int64. Negative numbers and floats, even 1.0, give
// nothing.
std::optional<std::uint64_t> as_unsigned(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return std::unexpected(without_prefix(e.what()));
    }
}

std::string pretty(const Ordered& document) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw and the document could not be written.
    return document.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::string compact(const Ordered& document) {
    // An indent of -1 puts everything on one line.
    return document.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// An array may be shorter than the field list but not longer: with seven fields, five values pass
// and fields 5 and 6 count as absent. Unknown keys of an object are not refused.
Record::Record(const Json& value, std::string_view type, std::span<const std::string_view> fields)
    : value_(value), type_(type), fields_(fields) {
    if (value.is_array()) {
        if (value.size() > fields.size()) {
            throw FormatError("invalid length " + std::to_string(value.size()) + " for " +
                              std::string(type) + ", expected at most " +
                              std::to_string(fields.size()) + " values");
        }
    } else if (!value.is_object()) {
        throw FormatError("invalid type: " + std::string(value.type_name()) + ", expected " +
                          std::string(type));
    }
}

// Null means absent. A value that is present but JSON null is still returned, and the getters
// decide what it means. `field` must be a valid index into the field list.
const Json* Record::find(std::size_t field) const {
    if (value_.is_array()) {
        return field < value_.size() ? &value_[field] : nullptr;
    }
    const auto it = value_.find(fields_[field]);
    return it == value_.end() ? nullptr : &*it;
}

const Json& Record::required(std::size_t field) const {
    if (const Json* v = find(field)) {
        return *v;
    }
    if (value_.is_array()) {
        throw FormatError("invalid length " + std::to_string(value_.size()) + " for " +
                          std::string(type_) + ", missing `" + std::string(fields_[field]) + "`");
    }
    throw FormatError("missing field `" + std::string(fields_[field]) + "` in " +
                      std::string(type_));
}

// Always throws, which is what lets the number getters dereference their optional after the check.
void Record::wrong_type(std::size_t field, std::string_view expected) const {
    const Json* v = find(field);
    throw FormatError("invalid type for `" + std::string(fields_[field]) + "` in " +
                      std::string(type_) + ": " + (v ? v->type_name() : "nothing") + ", expected " +
                      std::string(expected));
}

std::string Record::text(std::size_t field) const {
    const Json& v = required(field);
    if (!v.is_string()) {
        wrong_type(field, "a string");
    }
    return v.get<std::string>();
}

// Only an absent field gives the empty string; an explicit null is a wrong type.
std::string Record::text_or_empty(std::size_t field) const {
    return find(field) ? text(field) : std::string();
}

// Absent and null are alike here, but any other value that is not a string still throws.
std::optional<std::string> Record::text_or_null(std::size_t field) const {
    const Json* v = find(field);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    return text(field);
}

std::uint64_t Record::u64(std::size_t field) const {
    const auto n = as_unsigned(required(field));
    if (!n) {
        wrong_type(field, "an unsigned 64-bit integer");
    }
    return *n;
}

std::optional<std::uint64_t> Record::u64_or_null(std::size_t field) const {
    const Json* v = find(field);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    return u64(field);
}

// Too large a number is refused, not cut: 4294967295 passes, while 4294967296 would otherwise
// become 0.
std::uint32_t Record::u32(std::size_t field) const {
    const auto n = as_unsigned(required(field));
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
        wrong_type(field, "an unsigned 32-bit integer");
    }
    return static_cast<std::uint32_t>(*n);
}

std::uint16_t Record::u16(std::size_t field) const {
    const auto n = as_unsigned(required(field));
    if (!n || *n > std::numeric_limits<std::uint16_t>::max()) {
        wrong_type(field, "an unsigned 16-bit integer");
    }
    return static_cast<std::uint16_t>(*n);
}

// Checks the container only; the elements are left to the caller.
const Json& Record::array(std::size_t field) const {
    const Json& v = required(field);
    if (!v.is_array()) {
        wrong_type(field, "an array");
    }
    return v;
}

// The check of Record::array() for a value that is not a record's field. It returns its own
// argument, so the result lives no longer than that.
const Json& expect_array(const Json& value, std::string_view what) {
    if (!value.is_array()) {
        throw FormatError("invalid type: " + std::string(value.type_name()) + ", expected " +
                          std::string(what));
    }
    return value;
}

}  // namespace crvn::store::json_io
