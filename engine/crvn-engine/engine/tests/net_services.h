/*
 * Runs a relay and UDP STUN responders on loopback, with one thread driving their shared
 * io_context. Sockets bind to port 0, so the system picks free ports and the returned endpoint
 * strings carry the real ones. Handlers run once start() has launched the thread; the destructor
 * stops the loop and joins it before the members go away.
 */
#pragma once
// A relay service and fake STUN servers on loopback, for engines that send
// across networks in-process.
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay_server.h"

namespace crvn::engine {

inline const std::string kRelayCredential = "engine-test-credential";

// The relay service and fake STUN servers on one loop thread.
class NetServices {
  public:
    NetServices()
        : relay_(io_, {asio::ip::address_v4::loopback(), 0},
                 relay_server::ServerConfig{.credential = kRelayCredential}),
          guard_(asio::make_work_guard(io_)) {}
    ~NetServices() {
        asio::post(io_, [this] { relay_.stop(); });
        guard_.reset();
        io_.stop();
        // Not joinable when start() was never called.
        if (thread_.joinable())
            thread_.join();
    }
    void start() {
        thread_ = std::thread([this] { io_.run(); });
    }
    std::string relay_endpoint() const {
        return "127.0.0.1:" + std::to_string(relay_.local_endpoint().port());
    }
    // A STUN server that reports `mapped` (an IPv4 "a.b.c.d:port") to every
    // Binding request; none answers when `silent`.
    std::string add_stun(const std::string& mapped, bool silent = false) {
        // Held by pointer because the pending receive captures this and writes into buf, so a Stun
        // must not move when the vector grows.
        auto& s = stuns_.emplace_back(std::make_unique<Stun>(io_, mapped, silent));
        s->receive();
        return "127.0.0.1:" + std::to_string(s->socket.local_endpoint().port());
    }

  private:
    struct Stun {
        Stun(asio::io_context& io, const std::string& mapped, bool silent)
            : socket(io, {asio::ip::address_v4::loopback(), 0}), silent(silent) {
            const auto colon = mapped.rfind(':');
            address = asio::ip::make_address_v4(mapped.substr(0, colon)).to_bytes();
            port = static_cast<std::uint16_t>(std::stoi(mapped.substr(colon + 1)));
        }
        void receive() {
            socket.async_receive_from(asio::buffer(buf), from,
                                      [this](std::error_code ec, std::size_t n) {
                                          if (ec)
                                              return;
                                          // The length check guarantees the transaction ID that
                                          // answer() copies; the message type is not checked.
                                          if (n >= 20 && !silent)
                                              answer();
                                          // Rearmed only after answer(), which still reads buf and
                                          // from.
                                          receive();
                                      });
        }
        void answer() {
            // XOR-MAPPED-ADDRESS masks the port with the cookie's top half: 40000 (0x9C40) goes
            // out as 0xBD52.
            const std::uint16_t xport = port ^ 0x2112;
            const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
            std::vector<std::uint8_t> out = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
            // The client matches the reply to its request by these 12 echoed bytes.
            out.insert(out.end(), buf.begin() + 8, buf.begin() + 20);
            out.insert(out.end(),
                       {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(xport >> 8),
                        static_cast<std::uint8_t>(xport)});
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<std::uint8_t>(address[i] ^ cookie[i]));
            std::error_code ignored;
            socket.send_to(asio::buffer(out), from, 0, ignored);
        }
        asio::ip::udp::socket socket;
        bool silent;
        std::array<std::uint8_t, 4> address{};
        std::uint16_t port = 0;
        std::array<std::uint8_t, 1500> buf{};
        asio::ip::udp::endpoint from;
    };

    // Declared first, so it outlives the sockets and guard built on it.
    asio::io_context io_{1};
    relay_server::RelayServer relay_;
    std::vector<std::unique_ptr<Stun>> stuns_;
    // Keeps run() from returning while no operation is pending.
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace crvn::engine
