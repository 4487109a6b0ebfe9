#pragma once
// The relay server's pieces below its state: sessions and their slots, the
// per-key tallies behind its caps, a connection, an open pipe, and the
// bounded read of one request. Included by relay_server.cpp only.

#include <crvn/common/with_timeout.h>
#include <crvn/relay_client/message.h>
#include <crvn/session/stream.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay_server.h"

namespace crvn::relay_server::parts {

using asio::ip::tcp;
using nlohmann::json;

struct Conn;

struct Slot {
    std::weak_ptr<Conn> conn;
    std::vector<std::string> candidates;
    bool wants_pipe = false;
};

struct Session {
    Slot initiator;
    Slot responder;
    bool piping = false;
    RelayServer::Clock::time_point last_active;
    // Who allocated it, for the per-address and per-credential caps.
    std::string owner_address;
    std::size_t owner_credential = 0;
};

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

inline Digest digest_of(const std::string& text) {
    Digest out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

// Counts per key that drop the key at zero, so the maps hold only live keys.
struct Tally {
    std::unordered_map<std::string, std::size_t> counts;
    std::size_t of(const std::string& key) const {
        const auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second;
    }
    void add(const std::string& key) { ++counts[key]; }
    void remove(const std::string& key) {
        if (auto it = counts.find(key); it != counts.end() && --it->second == 0) {
            counts.erase(it);
        }
    }
};

// Fires once when a pipe has ended; waiters that come late see `ended`.
struct PipeEnd {
    explicit PipeEnd(const asio::any_io_executor& ex) : timer(ex) {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    void finish() {
        ended = true;
        timer.cancel();
    }
    asio::awaitable<void> wait() {
        if (!ended) {
            std::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    asio::steady_timer timer;
    bool ended = false;
};

struct Conn;

// An open pipe: its two ends, their source networks and when a byte last
// went through.
struct PipeInfo {
    std::weak_ptr<Conn> a;
    std::weak_ptr<Conn> b;
    RelayServer::Clock::time_point last_byte;
    std::string network_a;
    std::string network_b;
    bool counted = true;  // false once it gave way and left the count
};

struct Conn {
    Conn(tcp::socket s, std::string from)
        : stream(std::move(s)), wake(stream.socket().get_executor()), address(std::move(from)) {}
    session::TcpStream stream;
    asio::steady_timer wake;  // a joined device parks here until its pipe opens
    bool paired = false;
    // Set by the partner that opens the pipe; fires when the pipe has ended.
    std::shared_ptr<PipeEnd> pipe_done;
    std::string address;  // the source network, for its caps
    // Which credential it showed; none until its first valid request.
    std::optional<std::size_t> credential;
    // Counted among the connections without a proof, at this place in the
    // order they came.
    bool unproved = false;
    std::list<std::weak_ptr<Conn>>::iterator unproved_at;
};

// One request: a length prefix and a body of at most `max_len` bytes, both
// within `limit`. Nothing is allocated for a body over `max_len`.
inline asio::awaitable<relay_client::RelayResult<json>> recv_bounded(
    session::Stream& stream, std::chrono::milliseconds limit, std::size_t max_len) {
    using relay_client::RelayError;
    auto read = [&stream, max_len]() -> asio::awaitable<relay_client::RelayResult<json>> {
        std::array<std::uint8_t, relay_client::kLengthPrefixLen> prefix{};
        auto got = co_await session::read_exact(stream, prefix);
        if (!got) {
            co_return std::unexpected(RelayError::io(got.error().to_string()));
        }
        auto n = relay_client::decode_length(prefix);
        if (!n) {
            co_return std::unexpected(n.error());
        }
        if (*n > max_len) {
            co_return std::unexpected(RelayError::frame_too_large());
        }
        std::vector<std::uint8_t> body(*n);
        got = co_await session::read_exact(stream, body);
        if (!got) {
            co_return std::unexpected(RelayError::io(got.error().to_string()));
        }
        co_return relay_client::decode_body(body);
    };
    auto bounded = co_await with_timeout(limit, read());
    if (!bounded) {
        co_return std::unexpected(RelayError::timeout("timed out waiting for request after " +
                                                      std::to_string(limit.count()) + " ms"));
    }
    co_return std::move(*bounded);
}

inline std::string new_session_id() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        std::abort();
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

inline std::string member(const json& value, const char* name) {
    if (!value.is_object()) {
        return {};
    }
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool live(const Slot& slot) {
    auto conn = slot.conn.lock();
    return conn && conn->stream.socket().is_open();
}

}  // namespace crvn::relay_server::parts
