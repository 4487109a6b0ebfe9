#pragma once
// Relay control messages: a 4-byte big-endian length N (1..65536) and N bytes
// of compact JSON. Object members go out in ascending byte order of their
// names (nlohmann::json keeps them in a std::map).

#include <crvn/relay_client/relay_error.h>
#include <crvn/session/stream.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace crvn::relay_client {

inline constexpr std::size_t kMaxMessageLen = 65536;
inline constexpr std::size_t kLengthPrefixLen = 4;

template <class T>
using RelayResult = std::expected<T, RelayError>;

// The whole message (prefix and body), or FrameTooLarge for a text over the limit.
RelayResult<std::vector<std::uint8_t>> encode_message(const nlohmann::json& value);

// Checks a received length prefix: FrameTooLarge for 0 or over the limit.
RelayResult<std::size_t> decode_length(std::span<const std::uint8_t, kLengthPrefixLen> prefix);

// A received body: InvalidUtf8, Json, or the value.
RelayResult<nlohmann::json> decode_body(std::span<const std::uint8_t> body);

// One message from the front of `bytes` (prefix and body), with the number
// of bytes it took; a message cut short is Io "early eof".
struct Decoded {
    nlohmann::json value;
    std::size_t consumed = 0;
};
RelayResult<Decoded> decode_message(std::span<const std::uint8_t> bytes);

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

asio::awaitable<RelayResult<void>> send_message(session::Stream& stream,
                                                const nlohmann::json& value);
asio::awaitable<RelayResult<nlohmann::json>> recv_message(session::Stream& stream);

// recv_message within `limit`; past it, Io with "timed out waiting for " + what.
// The stream is then mid-message and must not be read as frames any more.
asio::awaitable<RelayResult<nlohmann::json>> recv_message_within(session::Stream& stream,
                                                                 std::chrono::milliseconds limit,
                                                                 std::string_view what);

// Success when "ok" is the JSON value true; otherwise the failure text: the
// "error" member when it is a string (even empty), else "relay error".
std::expected<void, std::string> check_reply(const nlohmann::json& reply);

// The string elements of `value[name]`, in order; nothing when it is not an array.
std::vector<std::string> string_elements(const nlohmann::json& value, std::string_view name);

}  // namespace crvn::relay_client
