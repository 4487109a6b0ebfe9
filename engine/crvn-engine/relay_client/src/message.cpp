/*
 * Encodes and decodes length-prefixed JSON messages and moves them over a session::Stream.
 * recv_message reads the prefix, has decode_length check it before a body buffer is allocated, and
 * passes the body to decode_body, which checks UTF-8 before parsing. decode_message runs the same
 * checks over bytes already in memory. Stream errors become RelayError values through from_io. No
 * state is kept between calls, so a receive must begin exactly at the start of a message.
 */
#include <crvn/common/with_timeout.h>
#include <crvn/relay_client/message.h>

#include <array>
#include <cstring>

namespace crvn::relay_client {
namespace {

// The end of the stream gets the same text that decode_message uses for a short buffer, so both
// report a cut message alike.
RelayError from_io(const session::IoError& error) {
    if (error.kind == session::IoError::Kind::Eof) {
        return RelayError::io("early eof");
    }
    return RelayError::io(error.text);
}

}  // namespace

// Decodes each sequence to its code point, because the lead and continuation bytes alone do not
// rule out every bad form.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // Lead bytes start at C2 because C0 and C1 could only encode values below 0x80, which take
        // a single byte. Stray continuation bytes and F5 upwards match no range and fail.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // The subtraction cannot wrap because i is below n, and the test keeps the loop below
        // inside the span.
        if (n - i < len) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const std::uint8_t c = bytes[i + k];
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            // E0 80 80 decodes to 0 and is overlong, ED A0 80 gives the surrogate 0xD800, and F4
            // 90 80 80 gives 0x110000.
            return false;
        }
        i += len;
    }
    return true;
}

RelayResult<std::vector<std::uint8_t>> encode_message(const nlohmann::json& value) {
    // The replace handler puts U+FFFD in place of invalid UTF-8 in strings, where the default
    // handler would throw.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The limit applies to the serialized bytes, and testing it first means the cast to 32 bits
    // below loses nothing.
    if (text.size() > kMaxMessageLen) {
        return std::unexpected(RelayError::frame_too_large());
    }
    std::vector<std::uint8_t> out;
    out.reserve(kLengthPrefixLen + text.size());
    const auto n = static_cast<std::uint32_t>(text.size());
    // Highest byte first: a text of 300 bytes gets the prefix 00 00 01 2C.
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

RelayResult<std::size_t> decode_length(std::span<const std::uint8_t, kLengthPrefixLen> prefix) {
    // Each byte is widened before the shift, since a plain byte would be promoted to a signed int
    // and 24 bits could reach its sign.
    const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                            (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (n == 0 || n > kMaxMessageLen) {
        return std::unexpected(RelayError::frame_too_large());
    }
    return n;
}

RelayResult<nlohmann::json> decode_body(std::span<const std::uint8_t> body) {
    if (!is_valid_utf8(body)) {
        return std::unexpected(RelayError::invalid_utf8());
    }
    // The parser reports bad JSON by throwing, and the exception is turned into an error value
    // here so that none leaves through the receiving coroutine.
    try {
        return nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(RelayError::json(e.what()));
    }
}

RelayResult<Decoded> decode_message(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kLengthPrefixLen) {
        return std::unexpected(RelayError::io("early eof"));
    }
    auto n = decode_length(bytes.first<kLengthPrefixLen>());
    if (!n) {
        return std::unexpected(n.error());
    }
    // The prefix is subtracted from the size, which the first check made possible. Bytes beyond
    // the message are no error; consumed tells the caller where they start, so a body of "{}"
    // gives 6.
    if (bytes.size() - kLengthPrefixLen < *n) {
        return std::unexpected(RelayError::io("early eof"));
    }
    auto value = decode_body(bytes.subspan(kLengthPrefixLen, *n));
    if (!value) {
        return std::unexpected(value.error());
    }
    return Decoded{std::move(*value), kLengthPrefixLen + *n};
}

asio::awaitable<RelayResult<void>> send_message(session::Stream& stream,
                                                const nlohmann::json& value) {
    // Encoding comes first, so a message over the limit fails before any byte is written and the
    // stream stays usable.
    auto bytes = encode_message(value);
    if (!bytes) {
        co_return std::unexpected(bytes.error());
    }
    auto written = co_await session::write_all(stream, *bytes);
    if (!written) {
        co_return std::unexpected(from_io(written.error()));
    }
    co_return RelayResult<void>{};
}

asio::awaitable<RelayResult<nlohmann::json>> recv_message(session::Stream& stream) {
    std::array<std::uint8_t, kLengthPrefixLen> prefix{};
    auto got = co_await session::read_exact(stream, prefix);
    if (!got) {
        co_return std::unexpected(from_io(got.error()));
    }
    auto n = decode_length(prefix);
    if (!n) {
        co_return std::unexpected(n.error());
    }
    // decode_length has bounded the size, so a received prefix can make this allocate at most
    // 65536 bytes.
    std::vector<std::uint8_t> body(*n);
    got = co_await session::read_exact(stream, body);
    if (!got) {
        co_return std::unexpected(from_io(got.error()));
    }
    co_return decode_body(body);
}

asio::awaitable<RelayResult<nlohmann::json>> recv_message_within(session::Stream& stream,
                                                                 std::chrono::milliseconds limit,
                                                                 std::string_view what) {
    auto read = recv_message(stream);
    auto bounded = co_await with_timeout(limit, std::move(read));
    // Two layers of result: the outer one is empty when time ran out, the inner one holds
    // recv_message's own value or error.
    if (!bounded) {
        co_return std::unexpected(RelayError::timeout("timed out waiting for " + std::string(what) +
                                                      " after " + std::to_string(limit.count()) +
                                                      " ms"));
    }
    co_return std::move(*bounded);
}

std::expected<void, std::string> check_reply(const nlohmann::json& reply) {
    if (reply.is_object()) {
        const auto ok = reply.find("ok");
        // The type is tested before get, which would throw on another type. A number 1 or a string
        // "true" does not count as success.
        if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
            return {};
        }
        const auto error = reply.find("error");
        if (error != reply.end() && error->is_string()) {
            return std::unexpected(error->get<std::string>());
        }
    }
    return std::unexpected(std::string("relay error"));
}

std::vector<std::string> string_elements(const nlohmann::json& value, std::string_view name) {
    std::vector<std::string> out;
    if (!value.is_object()) {
        return out;
    }
    const auto it = value.find(name);
    if (it == value.end() || !it->is_array()) {
        return out;
    }
    for (const auto& element : *it) {
        // Elements of other types are skipped without failing the list, so positions in the result
        // may differ from those in the array.
        if (element.is_string()) {
            out.push_back(element.get<std::string>());
        }
    }
    return out;
}

}  // namespace crvn::relay_client
