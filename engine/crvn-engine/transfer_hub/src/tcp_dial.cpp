/*
 * Opens a TCP connection to a host given either as a literal address or as a name. One time limit
 * covers the name lookup and the connect together, because both run inside the single coroutine
 * that is raced against it. The nested result of that race is then flattened into a socket or a
 * DialError that keeps a timeout apart from an I/O error.
 */
#include <crvn/common/with_timeout.h>
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/tcp_dial.h>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "clock_wait.h"

namespace crvn::transfer_hub {
namespace {

using Socket = asio::ip::tcp::socket;
using DialResult = std::expected<Socket, session::IoError>;

asio::awaitable<DialResult> connect_any(std::string host, std::uint16_t port) {
    const auto ex = co_await asio::this_coro::executor;
    Socket socket(ex);
    std::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        const asio::ip::tcp::endpoint endpoint(address, port);
        auto op = socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(op);
    } else {
        // The parse error only chose this branch and must not be read as a failed dial.
        ec.clear();
        asio::ip::tcp::resolver resolver(ex);
        const std::string service = std::to_string(port);
        auto resolve =
            resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
        const auto results = co_await std::move(resolve);
        if (!ec) {
            auto op =
                asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(op);
        }
    }
    if (ec) {
        co_return std::unexpected(with_marker_text(session::IoError::from_code(ec)));
    }
    // Failing to set no_delay is dropped on purpose: the connection still works, only small writes
    // may wait longer.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return DialResult(std::move(socket));
}

}  // namespace

std::string DialError::text() const {
    return timed_out ? std::string("connect timed out") : error.text;
}

std::string host_port_text(std::string_view host, std::uint16_t port) {
    return std::string(host) + ":" + std::to_string(port);
}

asio::awaitable<std::expected<asio::ip::tcp::socket, DialError>> dial_tcp(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
    auto connect = connect_any(std::move(host), port);
    auto race = with_timeout(limit, std::move(connect));
    auto timed = detail::on_own_strand(std::move(race));
    std::optional<DialResult> result = co_await std::move(timed);
    // An empty optional means the limit ran out first; a filled one holds connect_any's own
    // result, good or bad.
    if (!result) {
        co_return std::unexpected(DialError{true, {}});
    }
    if (!*result) {
        co_return std::unexpected(DialError{false, std::move(result->error())});
    }
    co_return std::move(**result);
}

}  // namespace crvn::transfer_hub
