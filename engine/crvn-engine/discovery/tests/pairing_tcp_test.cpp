/*
 * Checks how a pairing ack and a pairing reject are delivered over TCP: the bytes they put on the
 * wire, and the result and log record when they can't be sent. Both senders run from the table in
 * deliveries() through the same assertions, so they are held to the same rules. The framing test
 * sends to a OneConnectionSink, whose worker thread reads until the sender closes. The connect
 * test sends to a port from closed_port().
 */
#include <crvn/common/log.h>
#include <crvn/discovery/pairing_tcp.h>
#include <crvn/proto/frame.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace crvn::discovery {
namespace {

// A loopback listener that takes one connection and keeps every byte until
// the writer closes.
class OneConnectionSink {
  public:
    // Port 0 lets the system pick a free port. The acceptor is already listening before the worker
    // starts, so port() is valid at once and a sender may connect before accept() runs.
    OneConnectionSink() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        received_ = std::async(std::launch::async, [this] {
            asio::ip::tcp::socket socket = acceptor_.accept();
            std::vector<std::uint8_t> all;
            std::error_code ec;
            std::uint8_t buf[4096];
            for (;;) {
                const std::size_t n = socket.read_some(asio::buffer(buf), ec);
                // A close by the writer arrives as an error code too, so end of stream is the
                // normal way out of this loop.
                if (ec) {
                    break;
                }
                all.insert(all.end(), buf, buf + n);
            }
            return all;
        });
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Blocks until the writer closes, and may be called once, since get() uses up the future.
    std::vector<std::uint8_t> bytes() { return received_.get(); }

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    // Declared last so that it is destroyed first: a future from std::async waits for its task,
    // which still uses acceptor_ and io_.
    std::future<std::vector<std::uint8_t>> received_;
};

// A port on 127.0.0.1 with nothing listening.
std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The port is read before the acceptor's destructor closes the listener on return.
    return acceptor.local_endpoint().port();
}

struct Delivery {
    const char* name;
    proto::FrameType type;
    std::string text;
    std::function<bool(std::string_view, std::uint16_t)> send;
    const char* skip;
    const char* connect_failed;
};

std::vector<Delivery> deliveries() {
    return {
        {"ack", proto::FrameType::PairingAck, "CRVNPA|dev-b|dev-a|123456",
         [](std::string_view host, std::uint16_t port) {
             return send_pairing_ack_tcp(host, port, "dev-b", "dev-a", "123456");
         },
         "skip TCP pairing ack: bad host/port", "TCP pairing ack connect failed"},
        {"reject", proto::FrameType::PairingReject, "CRVNPR|dev-b|dev-a",
         [](std::string_view host, std::uint16_t port) {
             return send_pairing_reject_tcp(host, port, "dev-b", "dev-a");
         },
         "skip TCP pairing reject: bad host/port", "TCP pairing reject connect failed"},
    };
}

TEST(PairingTcp, WritesOneVersionOneFrameAndCloses) {
    for (const auto& d : deliveries()) {
        SCOPED_TRACE(d.name);
        OneConnectionSink sink;
        EXPECT_TRUE(d.send("127.0.0.1", sink.port()));
        const auto bytes = sink.bytes();
        // The exact size rules out a second frame or trailing bytes: the ack text has 25
        // characters, so 25 bytes must follow the header. It also guards the iterator arithmetic
        // below.
        ASSERT_EQ(bytes.size(), proto::FrameHeader::kSize + d.text.size());
        const auto header = proto::FrameHeader::decode(bytes);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->version, 1);
        EXPECT_EQ(header->frame_type, d.type);
        EXPECT_EQ(header->flags, 0);
        EXPECT_EQ(header->session_id, 0x43520001u);
        EXPECT_EQ(header->sequence, 0u);
        EXPECT_EQ(header->reserved, 0u);
        EXPECT_EQ(std::string(bytes.begin() + proto::FrameHeader::kSize, bytes.end()), d.text);
    }
}

TEST(PairingTcp, RefusesHostsThatAreNoLanIpv4AndPortZero) {
    struct Case {
        const char* host;
        std::uint16_t port;
    };
    // The last row pairs a usable host with port 0, so only the port can cause that refusal.
    const Case cases[] = {{"fe80::1", 39551}, {"::1", 39551},         {"peer.local", 39551},
                          {"0.0.0.0", 39551}, {"224.0.0.251", 39551}, {"169.254.3.4", 39551},
                          {"", 39551},        {"127.0.0.1", 0}};
    for (const auto& d : deliveries()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(d.name) + " " + c.host);
            log::ScopedTestSink logs;
            EXPECT_FALSE(d.send(c.host, c.port));
            const auto record = logs.find(d.skip);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->level, log::Level::Warn);
            EXPECT_EQ(record->field("host"), c.host);
        }
    }
}

TEST(PairingTcp, ConnectFailureIsLoggedAndReported) {
    const std::uint16_t port = closed_port();
    for (const auto& d : deliveries()) {
        SCOPED_TRACE(d.name);
        log::ScopedTestSink logs;
        EXPECT_FALSE(d.send("127.0.0.1", port));
        // This message differs from the skip message, which shows that the address passed the
        // check and the connect itself failed.
        const auto record = logs.find(d.connect_failed);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->field("port"), std::to_string(port));
    }
}

}  // namespace
}  // namespace crvn::discovery
