/*
 * Tests the STUN client on two levels: the parser and classifier on hand-built bytes, and the two
 * coroutines against scripted servers on loopback. The same builders make the bytes for both,
 * encoding addresses independently of the code under test. Network tests create the io_context,
 * then the servers, and let run() drive everything on one thread until the coroutine finishes.
 * Most tables compare addresses and errors as text, so successes and failures fit in one list.
 */
#include <crvn/stun/stun.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>

namespace crvn::stun {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The bytes all differ, so an id applied in the wrong order shows up in the decoded IPv6 address,
// and none is zero, so `TransactionId{}` can serve as a foreign id.
const TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// The value is given without padding; response() adds it.
struct Attr {
    std::uint16_t type;
    Bytes value;
};

// Builds a whole message around the attributes. The defaults make a valid success answer to kId;
// `type` and `length` override header fields to produce broken ones.
Bytes response(std::vector<Attr> attrs, const TransactionId& id = kId,
               std::uint16_t type = kBindingSuccess,
               std::optional<std::uint16_t> length = std::nullopt) {
    Bytes body;
    for (const auto& a : attrs) {
        put16(body, a.type);
        put16(body, static_cast<std::uint16_t>(a.value.size()));
        body.insert(body.end(), a.value.begin(), a.value.end());
        // Padding goes into the body but not into the attribute's own length: a 5-byte value keeps
        // length 5 and takes 4 + 8 bytes.
        while (body.size() % 4 != 0)
            body.push_back(0);
    }
    Bytes out;
    put16(out, type);
    // An explicit length replaces only the header field and leaves the body as it is, so the two
    // can disagree.
    put16(out, length.value_or(static_cast<std::uint16_t>(body.size())));
    out.insert(out.end(), {0x21, 0x12, 0xA4, 0x42});
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Attr mapped_v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    return {kAttrMappedAddress,
            {0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), a[0],
             a[1], a[2], a[3]}};
}

// Masks as a server would: port 40000 is 0x9C40 and goes out as 0xBD52, and a first address byte
// of 198 (0xC6) goes out as 0xE7.
Attr xor_v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    const std::uint16_t xp = port ^ 0x2112;
    return {kAttrXorMappedAddress,
            {0, 1, static_cast<std::uint8_t>(xp >> 8), static_cast<std::uint8_t>(xp),
             static_cast<std::uint8_t>(a[0] ^ 0x21), static_cast<std::uint8_t>(a[1] ^ 0x12),
             static_cast<std::uint8_t>(a[2] ^ 0xA4), static_cast<std::uint8_t>(a[3] ^ 0x42)}};
}

// 2001:db8::1 port 8080, well formed, but the parser takes only IPv4 from this attribute type and
// must move on to the next.
Attr mapped_v6() {
    return {kAttrMappedAddress,
            Bytes{0, 2, 0x1F, 0x90, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
}

SocketAddress v4(const char* a, std::uint16_t port) {
    return {asio::ip::make_address(a), port};
}

TEST(StunParse, TakesTheFirstQualifyingAddress) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;  // address text or error text
    };
    Attr software{0x8022, {'a', 'b', 'c', 'd', 'e'}};
    // The address bytes stay zero, so decoding gives back the mask itself: the cookie, then the
    // bytes of kId.
    Attr xor_v6{kAttrXorMappedAddress, Bytes(20, 0)};
    xor_v6.value[1] = 2;
    xor_v6.value[2] = 0x21;
    xor_v6.value[3] = 0x12 ^ 0x50;  // port 0x0050
    // The length cases fail at different checks. A declared 40 needs 60 bytes where 32 arrived, so
    // no attribute is read. A declared 6 fits the datagram, but its attribute needs 4 + 4 = 8
    // bytes, so the walk stops there.
    const std::vector<Case> cases = {
        {"xor v4", response({xor_v4({198, 51, 100, 7}, 40000)}), "198.51.100.7:40000"},
        {"mapped v4 as given", response({mapped_v4({198, 51, 100, 7}, 40000)}),
         "198.51.100.7:40000"},
        {"v6 mapped skipped for later xor v4", response({mapped_v6(), xor_v4({203, 0, 113, 1}, 5)}),
         "203.0.113.1:5"},
        {"mapped before xor wins",
         response({mapped_v4({10, 0, 0, 1}, 1), xor_v4({10, 0, 0, 2}, 2)}), "10.0.0.1:1"},
        {"odd-length attribute padded", response({software, xor_v4({10, 9, 8, 7}, 6)}),
         "10.9.8.7:6"},
        {"xor v6 uses cookie and id", response({xor_v6}), "[2112:a442:102:304:506:708:90a:b0c]:80"},
        {"19 bytes", Bytes(19, 0), "bad response (type 0x0000)"},
        {"error response", response({}, kId, 0x0111), "bad response (type 0x0111)"},
        {"other id", response({xor_v4({1, 2, 3, 4}, 5)}, TransactionId{}),
         "transaction id mismatch"},
        {"length past the datagram", response({xor_v4({1, 2, 3, 4}, 5)}, kId, kBindingSuccess, 40),
         "no mapped address attribute"},
        {"no attributes", response({}), "no mapped address attribute"},
        {"only unusable attributes", response({software, mapped_v6()}),
         "no mapped address attribute"},
        {"unspecified, broadcast and loopback skipped",
         response({xor_v4({0, 0, 0, 0}, 7), mapped_v4({255, 255, 255, 255}, 7),
                   xor_v4({127, 0, 0, 1}, 7), xor_v4({198, 51, 100, 9}, 7)}),
         "198.51.100.9:7"},
        {"only unspecified", response({xor_v4({0, 0, 0, 0}, 7)}), "no mapped address attribute"},
        {"only broadcast", response({mapped_v4({255, 255, 255, 255}, 7)}),
         "no mapped address attribute"},
        {"only loopback", response({xor_v4({127, 1, 2, 3}, 7)}), "no mapped address attribute"},
        {"only multicast", response({xor_v4({224, 0, 0, 251}, 7)}), "no mapped address attribute"},
        {"attribute longer than the message",
         response({{0x8022, Bytes(4, 0)}}, kId, kBindingSuccess, 6), "no mapped address attribute"},
    };
    for (const auto& c : cases) {
        auto got = parse_binding_response(c.bytes, kId);
        EXPECT_EQ(got ? address_text(*got) : got.error().to_string(), c.expected) << c.name;
    }
    // Type, id and length are all valid here, so only the cookie check can reject it; that error
    // reports type 0 rather than the message's own type.
    Bytes bad_cookie = response({xor_v4({1, 2, 3, 4}, 5)});
    bad_cookie[4] = 0;
    EXPECT_EQ(parse_binding_response(bad_cookie, kId).error().to_string(),
              "bad response (type 0x0000)");
    // Only the bytes received count, never what lies beyond them.
    Bytes truncated = response({xor_v4({1, 2, 3, 4}, 5)});
    // The header still declares 12 bytes of attributes, 32 in total, but the span holds 31. The
    // missing byte exists in the vector just past the span, so reading it would go unnoticed
    // without this check.
    EXPECT_FALSE(
        parse_binding_response(std::span(truncated).first(truncated.size() - 1), kId).has_value());
}

TEST(StunParse, RequestLayout) {
    const auto request = binding_request(kId);
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 8),
              (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_EQ(Bytes(request.begin() + 8, request.end()), Bytes(kId.begin(), kId.end()));
    // Two 96-bit random ids are equal by chance about once in 2^96 tries, so equality here means
    // the generator is broken.
    EXPECT_NE(random_transaction_id(), random_transaction_id());
}

// A mapping counts as None only if both servers saw the local address itself: the last row matches
// it once and differs by one port, which gives Symmetric.
TEST(StunClassify, Table) {
    const auto local = v4("10.0.0.2", 5000);
    struct Case {
        SocketAddress a, b;
        NatType expected;
    };
    const Case cases[] = {
        {local, local, NatType::None},
        {v4("203.0.113.1", 7000), v4("203.0.113.1", 7000), NatType::RestrictedCone},
        {v4("203.0.113.1", 7000), v4("203.0.113.1", 7001), NatType::Symmetric},
        {v4("203.0.113.1", 7000), v4("203.0.113.2", 7000), NatType::Symmetric},
        {v4("203.0.113.1", 7000), SocketAddress(asio::ip::make_address("2001:db8::1"), 7000),
         NatType::Symmetric},
        {local, v4("10.0.0.2", 5001), NatType::Symmetric},
    };
    for (const auto& c : cases) {
        // Compared by name so that a failure prints the type instead of a raw enum value.
        EXPECT_EQ(to_string(classify_mappings(local, c.a, c.b)), to_string(c.expected));
    }
    // A wildcard local address equals no mapping, so two equal mappings still read as a NAT rather
    // than None.
    EXPECT_EQ(to_string(classify_mappings(v4("0.0.0.0", 0), v4("203.0.113.1", 7000),
                                          v4("203.0.113.1", 7000))),
              "RestrictedCone");
}

// A scripted server on loopback: answers each request as told.
class FakeStun {
  public:
    // LargeAnswer: a valid answer of about 1,450 bytes (a long SOFTWARE
    // attribute before the address), as some servers send.
    enum class Mode { Answer, Silent, FromOtherPort, WrongIdThenRight, LargeAnswer };

    // Port 0 gives each socket its own free port, so servers can run side by side. The first
    // receive starts in the body, once all members its handler uses are initialised.
    FakeStun(asio::io_context& io, Mode mode, SocketAddress reflect)
        : socket_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          other_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          mode_(mode),
          reflect_(reflect) {
        receive();
    }
    SocketAddress address() const { return socket_.local_endpoint(); }

  private:
    // Keeps one receive pending at a time. The handler holds `this`, so the server must outlive
    // any running of its io_context.
    void receive() {
        socket_.async_receive_from(
            asio::buffer(buf_), from_, [this](std::error_code ec, std::size_t n) {
                // An error or a datagram shorter than a STUN header ends the chain, because the
                // receive is not started again.
                if (ec || n < 20)
                    return;
                TransactionId id;
                // Bytes 8 to 19 of the request are its id; the answer must echo them or the client
                // rejects it.
                std::copy(buf_.begin() + 8, buf_.begin() + 20, id.begin());
                const auto a = reflect_.address().to_v4().to_bytes();
                auto answer = response({xor_v4({a[0], a[1], a[2], a[3]}, reflect_.port())}, id);
                std::error_code ignored;
                switch (mode_) {
                    case Mode::Answer:
                        socket_.send_to(asio::buffer(answer), from_, 0, ignored);
                        break;
                    case Mode::Silent:
                        break;
                    // 20 header bytes, 4 + 1404 of filler and 12 for the address make 1440. With a
                    // receive buffer smaller than that, the datagram would be cut and fail the
                    // parser's length check.
                    case Mode::LargeAnswer: {
                        auto large = response({Attr{0x8022, Bytes(1404, 'x')},
                                               xor_v4({a[0], a[1], a[2], a[3]}, reflect_.port())},
                                              id);
                        socket_.send_to(asio::buffer(large), from_, 0, ignored);
                        break;
                    }
                    case Mode::FromOtherPort:
                        // Same host and same valid answer, only the source port differs, so it is
                        // the sender check that must refuse it.
                        other_.send_to(asio::buffer(answer), from_, 0, ignored);
                        break;
                    // The order matters: a foreign id from the right port, then the same from the
                    // wrong port, and the good answer last. The single query fails on the first;
                    // the probe must pass over two to reach the third.
                    case Mode::WrongIdThenRight: {
                        auto wrong = response({xor_v4({9, 9, 9, 9}, 9)}, TransactionId{});
                        socket_.send_to(asio::buffer(wrong), from_, 0, ignored);
                        other_.send_to(asio::buffer(wrong), from_, 0, ignored);
                        socket_.send_to(asio::buffer(answer), from_, 0, ignored);
                        break;
                    }
                }
                // Restarted only after the sends, since the next receive reuses `from_` and
                // `buf_`.
                receive();
            });
    }
    udp::socket socket_;
    udp::socket other_;
    Mode mode_;
    SocketAddress reflect_;
    std::array<std::uint8_t, 1500> buf_{};
    udp::endpoint from_;
};

// Runs a coroutine to its end and returns its value; an exception from it is not rethrown.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T v) {
        out.emplace(std::move(v));
        // Needed because a fake server always has a receive pending, which would keep io.run()
        // from returning.
        io.stop();
    });
    io.restart();
    io.run();
    return std::move(*out);
}

// Port 0, so each test binds a free port.
const SocketAddress kLocal = v4("127.0.0.1", 0);
// Long enough for a loaded machine to answer on loopback; silent cases wait it out.
const StunTimeouts kShort{1s, 1500ms};

// Each row is settled by the first datagram, except Silent, which waits out the full second of
// kShort.query.
TEST(StunQuery, AnswersAndRefusals) {
    struct Case {
        FakeStun::Mode mode;
        std::string expected;
    };
    const Case cases[] = {
        {FakeStun::Mode::Answer, "198.51.100.4:3333"},
        {FakeStun::Mode::Silent, "query timed out"},
        {FakeStun::Mode::FromOtherPort, "io: response from unexpected source"},
        {FakeStun::Mode::WrongIdThenRight, "transaction id mismatch"},
        {FakeStun::Mode::LargeAnswer, "198.51.100.4:3333"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        // Declared after `io`, so it is destroyed first and its sockets close while the io_context
        // still exists.
        FakeStun server(io, c.mode, v4("198.51.100.4", 3333));
        auto got = run(io, query_mapped_address(kLocal, server.address(), kShort));
        EXPECT_EQ(got ? address_text(*got) : got.error().to_string(), c.expected);
    }
}

// Servers reflect different addresses, so swapped results would show. Rows with a server that
// never answers properly last the full 1500 ms: an answer from the other port is ignored, not
// treated as an error, and the error then names the server still missing.
TEST(StunProbe, BothServersOneSocket) {
    struct Case {
        FakeStun::Mode first, second;
        std::string expected;
    };
    const Case cases[] = {
        {FakeStun::Mode::Answer, FakeStun::Mode::Answer, "198.51.100.4:3333 198.51.100.5:4444"},
        {FakeStun::Mode::WrongIdThenRight, FakeStun::Mode::Answer,
         "198.51.100.4:3333 198.51.100.5:4444"},
        {FakeStun::Mode::Silent, FakeStun::Mode::Answer, "io: no response from first STUN server"},
        {FakeStun::Mode::Answer, FakeStun::Mode::FromOtherPort,
         "io: no response from second STUN server"},
        {FakeStun::Mode::Silent, FakeStun::Mode::Silent, "query timed out"},
        {FakeStun::Mode::LargeAnswer, FakeStun::Mode::LargeAnswer,
         "198.51.100.4:3333 198.51.100.5:4444"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        FakeStun one(io, c.first, v4("198.51.100.4", 3333));
        FakeStun two(io, c.second, v4("198.51.100.5", 4444));
        auto got = run(io, probe_two_servers(kLocal, one.address(), two.address(), kShort));
        EXPECT_EQ(got ? address_text(got->first) + " " + address_text(got->second)
                      : got.error().to_string(),
                  c.expected);
    }
}

TEST(StunQuery, UnbindableLocalAddressIsIo) {
    asio::io_context io;
    auto got = run(io, query_mapped_address(v4("192.0.2.250", 0), v4("127.0.0.1", 3478), kShort));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, StunError::Kind::Io);
}

}  // namespace
}  // namespace crvn::stun
