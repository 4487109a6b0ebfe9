/*
 * Checks the relay message format: a four-byte big-endian length, accepted from 1 to 65536,
 * followed by that many bytes of JSON text. The encoding and decoding functions are tested on
 * plain byte vectors, the sending and receiving coroutines over a connected pair of local sockets.
 * Each coroutine is run to its end before the next one starts, so a sent message has to fit in the
 * socket buffers before anything reads it.
 */
#include <crvn/relay_client/message.h>
#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "test_support.h"

namespace crvn::relay_client {
namespace {

using nlohmann::json;
using testing::run;

// The prefix is n whatever the body's size, so a test can announce a length the body does not
// have. The most significant byte goes first: 65537 becomes 00 01 00 01.
std::vector<std::uint8_t> prefixed(std::uint32_t n, std::string_view body) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24),
                                  static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A JSON string value whose compact text is exactly `len` bytes.
json string_of_text_len(std::size_t len) {
    // The two quotes take the other two bytes and x needs no escaping. A len below 2 would wrap
    // the unsigned subtraction.
    return json(std::string(len - 2, 'x'));
}

// The loop is declared first so that it is destroyed last, after the streams whose sockets use it.
struct Pair {
    asio::io_context io;
    std::unique_ptr<session::LocalStream> a;
    std::unique_ptr<session::LocalStream> b;
    Pair() {
        asio::local::stream_protocol::socket s1(io), s2(io);
        asio::local::connect_pair(s1, s2);
        a = std::make_unique<session::LocalStream>(std::move(s1));
        b = std::make_unique<session::LocalStream>(std::move(s2));
    }
};

TEST(RelayMessage, LengthPrefixBounds) {
    struct Case {
        std::uint32_t length;
        bool accepted;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{65536, true}, Case{65537, false},
                         Case{0xFFFFFFFF, false}}) {
        const auto bytes = prefixed(c.length, "");
        auto n = decode_length(std::span<const std::uint8_t, 4>(bytes.data(), 4));
        EXPECT_EQ(n.has_value(), c.accepted) << c.length;
        if (!c.accepted) {
            EXPECT_EQ(n.error().to_string(), "frame too large");
        }
    }
}

TEST(RelayMessage, DecodeRefusesWithItsText) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // The length is judged before the body: 70000 with a two-byte body is too large, not an early
    // end. The two bytes {0, 0} stop inside the prefix itself. In C3 28 the first byte opens a
    // two-byte sequence that 28 cannot continue.
    const std::vector<Case> cases = {
        {prefixed(0, ""), "frame too large"},
        {prefixed(70000, "{}"), "frame too large"},
        {prefixed(10, "{\"op\""), "io: early eof"},
        {{0, 0}, "io: early eof"},
        {prefixed(2, "\xC3\x28"), "invalid utf-8"},
        {prefixed(3, "\xED\xA0\x80"), "invalid utf-8"},  // a surrogate
        {prefixed(4, "{\"a\""), ""},                     // json: with the reader's text
    };
    for (const auto& c : cases) {
        auto decoded = decode_message(c.bytes);
        ASSERT_FALSE(decoded.has_value());
        // An empty text stands for a JSON error, where only the kind and prefix are checked so
        // that the parser's wording is not pinned.
        if (c.text.empty()) {
            EXPECT_EQ(decoded.error().kind, RelayError::Kind::Json);
            EXPECT_TRUE(decoded.error().to_string().starts_with("json: "));
        } else {
            EXPECT_EQ(decoded.error().to_string(), c.text);
        }
    }
    auto ok = decode_message(prefixed(8, "[1,\"\xC3\xA9\"]"));
    ASSERT_TRUE(ok.has_value());
    // Four prefix bytes plus eight of body; the accented letter counts as two bytes.
    EXPECT_EQ(ok->consumed, 12u);
}

TEST(RelayMessage, SendsCompactSortedJsonAndHonoursTheSizeLimit) {
    // The keys are listed out of order so that the sorted text below can only come from the
    // encoder.
    json join = {{"sessionId", "s1"},
                 {"role", "initiator"},
                 {"proof", "p"},
                 {"op", "join"},
                 {"candidates", {"10.0.0.2:39551"}}};
    auto bytes = encode_message(join);
    ASSERT_TRUE(bytes.has_value());
    const std::string text(bytes->begin() + 4, bytes->end());
    EXPECT_EQ(
        text,
        R"({"candidates":["10.0.0.2:39551"],"op":"join","proof":"p","role":"initiator","sessionId":"s1"})");
    EXPECT_EQ(decode_length(std::span<const std::uint8_t, 4>(bytes->data(), 4)).value(),
              text.size());

    Pair pair;
    // Exactly at the limit: 65534 letters and two quotes.
    auto exact = run(pair.io, send_message(*pair.a, string_of_text_len(65536)));
    EXPECT_TRUE(exact.has_value());
    auto received = run(pair.io, recv_message(*pair.b));
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->get<std::string>().size(), 65534u);

    auto over = run(pair.io, send_message(*pair.a, string_of_text_len(65537)));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(), "frame too large");
    // Nothing was written: the next message read is the one sent after.
    ASSERT_TRUE(run(pair.io, send_message(*pair.a, json{{"op", "peers"}})).has_value());
    EXPECT_EQ(run(pair.io, recv_message(*pair.b)).value(), (json{{"op", "peers"}}));
}

TEST(RelayMessage, StreamThatEndsInsideAMessageIsEarlyEof) {
    Pair pair;
    // Announces 20 bytes but supplies six.
    const auto bytes = prefixed(20, "{\"ok\":");
    asio::write(pair.a->socket(), asio::buffer(bytes));
    // The close is what ends the wait; with the stream open, the reader would go on waiting for
    // the missing 14 bytes.
    pair.a->close();
    auto got = run(pair.io, recv_message(*pair.b));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "io: early eof");
}

TEST(RelayMessage, OverlongPrefixIsRefusedWithoutReadingTheBody) {
    Pair pair;
    auto bytes = prefixed(65537, "");
    // A marker behind the prefix. Reading it back below shows that the refusal consumed the four
    // prefix bytes and nothing more.
    bytes.push_back('{');
    asio::write(pair.a->socket(), asio::buffer(bytes));
    auto got = run(pair.io, recv_message(*pair.b));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "frame too large");
    std::uint8_t next = 0;
    asio::read(pair.b->socket(), asio::buffer(&next, 1));
    EXPECT_EQ(next, '{');
}

TEST(RelayMessage, CheckReply) {
    struct Case {
        const char* reply;
        // No value means the reply passes; an empty string is a failure whose text is empty.
        std::optional<std::string> failure;
    };
    // Only an object whose ok is the boolean true passes, so "true" and 1 are failures. A missing
    // or non-string error gives the general text, while an empty string is kept as it is.
    const Case cases[] = {
        {R"({"ok":true})", std::nullopt},
        {R"({"ok":true,"error":"ignored"})", std::nullopt},
        {R"({"ok":false})", "relay error"},
        {R"({"ok":false,"error":""})", ""},
        {R"({"ok":false,"error":"session not found"})", "session not found"},
        {R"({"ok":"true"})", "relay error"},
        {R"({"ok":1,"error":7})", "relay error"},
        {R"([true])", "relay error"},
        {R"("ok")", "relay error"},
    };
    for (const auto& c : cases) {
        auto result = check_reply(json::parse(c.reply));
        if (!c.failure) {
            EXPECT_TRUE(result.has_value()) << c.reply;
        } else {
            ASSERT_FALSE(result.has_value()) << c.reply;
            EXPECT_EQ(result.error(), *c.failure) << c.reply;
        }
    }
}

}  // namespace
}  // namespace crvn::relay_client
