#pragma once
// A loopback port for tests that must dial somewhere nobody answers.

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>

namespace crvn::test_support {

// A loopback port held bound for the whole run and never listened on: a
// dial there is refused at once, whatever else runs on this machine (a
// program holding the default port would answer a dial to that one).
inline std::uint16_t refused_port() {
    static asio::io_context io;
    static asio::ip::tcp::socket held = [] {
        asio::ip::tcp::socket s(io);
        s.open(asio::ip::tcp::v4());
        s.bind({asio::ip::make_address("127.0.0.1"), 0});
        return s;
    }();
    return held.local_endpoint().port();
}

}  // namespace crvn::test_support
