#pragma once
// Test support: a connected TCP pair on 127.0.0.1, channels over it, raw frame
// bytes, and a way to run coroutines to completion.

#include <crvn/proto/frame.h>
#include <crvn/session/frame.h>
#include <crvn/session/stream.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace crvn::testing {

struct TcpPair {
    asio::ip::tcp::socket first;
    asio::ip::tcp::socket second;
};

inline TcpPair make_tcp_pair(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    client.set_option(asio::ip::tcp::no_delay(true));
    server.set_option(asio::ip::tcp::no_delay(true));
    return {std::move(client), std::move(server)};
}

inline frame::FramedChannel channel_over(asio::ip::tcp::socket socket, std::uint64_t session_id) {
    return frame::FramedChannel(std::make_unique<session::TcpStream>(std::move(socket)),
                                session_id);
}

// Two channels over one fresh loopback connection.
struct ChannelPair {
    frame::FramedChannel first;
    frame::FramedChannel second;
};

inline ChannelPair make_channel_pair(asio::io_context& io, std::uint64_t first_id,
                                     std::uint64_t second_id) {
    auto pair = make_tcp_pair(io);
    return {channel_over(std::move(pair.first), first_id),
            channel_over(std::move(pair.second), second_id)};
}

// The wire bytes of one frame, with every header field chosen by the test.
inline std::vector<std::uint8_t> raw_frame(proto::FrameType type, std::uint64_t session_id,
                                           std::uint32_t sequence,
                                           std::vector<std::uint8_t> payload) {
    auto frame = proto::Frame::create(2, type, 0, session_id, sequence, 0, std::move(payload));
    return frame->encode();
}

// Runs the coroutines concurrently on io until all are done; returns futures
// already holding their results.
template <class... T>
auto run_all(asio::io_context& io, asio::awaitable<T>... ops) {
    auto futures = std::make_tuple(asio::co_spawn(io, std::move(ops), asio::use_future)...);
    io.run();
    io.restart();
    return futures;
}

template <class T>
T run_one(asio::io_context& io, asio::awaitable<T> op) {
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    io.restart();
    return future.get();
}

}  // namespace crvn::testing
