/*
 * Turns a host and port text into a connected TCP stream within one time limit. connect_endpoint
 * calls resolve_endpoint, which returns a literal address at once and otherwise starts a
 * background lookup and polls it from a coroutine timer. The endpoints found are then tried in
 * order by connect_address until one accepts. The deadline is taken before the lookup, so time
 * spent resolving comes off the time left for connecting. Failures come back as RelayError values,
 * flagged as timed out where the wait ran past its limit.
 */
#include <crvn/common/channel.h>
#include <crvn/common/with_timeout.h>
#include <crvn/relay_client/connect.h>
#include <netdb.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "time_left.h"

namespace crvn::relay_client {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One lookup handed to the C library's own resolver threads
// (getaddrinfo_a): no thread of ours waits in it, so a lookup that stalls
// past its caller, or past the unloading of this library, runs only the C
// library's code. Its request must stay where the resolver can write to it
// until the lookup is over.
struct Lookup {
    // The request holds plain pointers into host, service and hints, so these must stay unchanged
    // and in place while the lookup runs.
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
    // getaddrinfo_a takes an array of request pointers; this one-element array points back into
    // the same object.
    gaicb* list[1] = {&request};

    Lookup(std::string h, std::uint16_t port) : host(std::move(h)), service(std::to_string(port)) {
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        request.ar_name = host.c_str();
        request.ar_service = service.c_str();
        request.ar_request = &hints;
    }
    // A copy would carry pointers into the source object's strings and request, and both
    // destructors would free the same result list.
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() {
        // The result stays null until a lookup succeeds, so a failed or cancelled one has nothing
        // to free.
        if (request.ar_result != nullptr) {
            ::freeaddrinfo(request.ar_result);
        }
    }
};

std::vector<tcp::endpoint> addresses_of(const addrinfo* list) {
    std::vector<tcp::endpoint> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        tcp::endpoint endpoint;
        // The raw socket address is copied into the endpoint's own storage, so its length is
        // checked against that storage first. The resize afterwards sets the length that belongs
        // to the address family just copied.
        if (ai->ai_addrlen <= endpoint.capacity()) {
            std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
            endpoint.resize(ai->ai_addrlen);
            out.push_back(endpoint);
        }
    }
    return out;
}

// Frees a lookup, first cancelling it when it still runs; one the resolver is
// still working on is left to it (a few bytes, once). So the request is never
// freed under the resolver, however the waiting coroutine ends.
struct LookupDeleter {
    void operator()(Lookup* lookup) const {
        // Only EAI_NOTCANCELED means the resolver may still write to the request. A lookup that
        // ends between the two calls gives another code and is deleted normally.
        if (::gai_error(&lookup->request) == EAI_INPROGRESS &&
            ::gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
            return;
        }
        delete lookup;
    }
};

using detail::remaining;

}  // namespace

// Splits on syntax alone and does not check that the host is a valid name or address. "[::1]:443"
// gives host "::1" and port 443, and "example:443" gives "example" and 443. Port 0 is accepted
// here, so a caller that cannot use it must test for it.
std::optional<HostPort> split_host_port(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // Splitting at the last colon leaves any earlier one in the host, where the check below
        // finds it: "::1:80" splits into "::1" and "80" and is refused.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;  // an IPv6 address needs brackets
        }
    }
    if (host.empty() || port.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole port text, so "80x" fails on the end pointer. 70000 fits in
    // an unsigned and needs the range test, which also keeps the cast to 16 bits exact.
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
        return std::nullopt;
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

// Accepts literal addresses only and never starts a lookup, so a host name gives nullopt.
// resolve_endpoint relies on that to tell the two apart.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    const bool bracketed = !text.empty() && text.front() == '[';
    auto parts = split_host_port(text);
    if (!parts) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto address = asio::ip::make_address(parts->host, ec);
    if (ec || address.is_v6() != bracketed) {
        return std::nullopt;
    }
    if (address.is_v6() && address.to_v6().scope_id() != 0) {
        return std::nullopt;  // no zone index in a socket address text
    }
    return tcp::endpoint(address, parts->port);
}

asio::awaitable<RelayResult<std::vector<asio::ip::tcp::endpoint>>> resolve_endpoint(
    std::string_view text, std::chrono::milliseconds limit) {
    if (auto literal = parse_socket_address(text)) {
        co_return std::vector<tcp::endpoint>{*literal};
    }
    auto parts = split_host_port(text);
    if (!parts) {
        co_return std::unexpected(RelayError::io("invalid socket address"));
    }
    // Kept on the heap so that its address stays fixed and it can outlive this coroutine. Every
    // return below goes through LookupDeleter, which decides whether it may be freed.
    std::unique_ptr<Lookup, LookupDeleter> lookup(new Lookup(parts->host, parts->port));
    // GAI_NOWAIT returns at once, and the null last argument asks for no completion signal, which
    // is why the loop below polls.
    if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, lookup->list, 1, nullptr); rc != 0) {
        co_return std::unexpected(RelayError::io(::gai_strerror(rc)));
    }
    // Looked at again after 1 ms, then at doubling intervals up to 25 ms.
    const auto deadline = Clock::now() + limit;
    std::chrono::milliseconds pause(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int rc = EAI_INPROGRESS;
    // The state is read before the clock, so a result that is ready is used even when the deadline
    // has just passed.
    while ((rc = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
        const auto left = remaining(deadline);
        if (left.count() == 0) {
            co_return std::unexpected(RelayError::timeout("timed out resolving " + parts->host +
                                                          " after " +
                                                          std::to_string(limit.count()) + " ms"));
        }
        // The shorter of the two keeps the last sleep from running past the deadline: with 3 ms
        // left and a pause of 16 ms, it sleeps 3 ms.
        timer.expires_after(std::min(pause, left));
        std::error_code ec;
        // A named local: GCC 12 mishandles temporaries inside co_await.
        auto waited = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(waited);
        // An error here means the wait was cut off, not that the interval passed, so the lookup is
        // given up instead of polled again.
        if (ec) {
            co_return std::unexpected(RelayError::io("resolving " + parts->host + " abandoned"));
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
    if (rc != 0) {
        co_return std::unexpected(RelayError::io(::gai_strerror(rc)));
    }
    auto addresses = addresses_of(lookup->request.ar_result);
    if (addresses.empty()) {
        co_return std::unexpected(RelayError::io("could not resolve to any address"));
    }
    co_return addresses;
}

asio::awaitable<RelayResult<std::unique_ptr<session::TcpStream>>> connect_address(
    const asio::ip::tcp::endpoint& address, std::chrono::milliseconds limit) {
    tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    auto connect = socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
    const bool in_time = co_await with_timeout(limit, std::move(connect));
    // Tested before ec, which tells the outcome of the connect only when that finished in time.
    // Returning here destroys the socket and with it the attempt.
    if (!in_time) {
        co_return std::unexpected(RelayError::timeout("timed out connecting after " +
                                                      std::to_string(limit.count()) + " ms"));
    }
    if (ec) {
        co_return std::unexpected(RelayError::io(ec.message()));
    }
    std::error_code ignored;
    // Sends small writes without waiting to fill a packet. A failure is ignored because the
    // connection works without the option.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::make_unique<session::TcpStream>(std::move(socket));
}

asio::awaitable<RelayResult<std::unique_ptr<session::TcpStream>>> connect_endpoint(
    std::string_view text, std::chrono::milliseconds limit) {
    // One deadline covers both phases: with a limit of 10 s and a lookup of 3 s, 7 s remain for
    // connecting. Each address may use all the time left, not a fixed share.
    const auto deadline = Clock::now() + limit;
    auto addresses = co_await resolve_endpoint(text, limit);
    if (!addresses) {
        co_return std::unexpected(addresses.error());
    }
    RelayError last = RelayError::io("could not resolve to any address");
    for (const auto& address : *addresses) {
        const auto left = remaining(deadline);
        if (left.count() == 0) {
            co_return std::unexpected(RelayError::timeout("timed out connecting after " +
                                                          std::to_string(limit.count()) + " ms"));
        }
        auto stream = co_await connect_address(address, left);
        if (stream) {
            co_return std::move(*stream);
        }
        // When every address fails, the caller sees the error of the last one tried.
        last = stream.error();
    }
    co_return std::unexpected(last);
}

}  // namespace crvn::relay_client
