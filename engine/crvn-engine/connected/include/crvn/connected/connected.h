#pragma once
// The cross-network operations the engine runs to completion on the calling
// thread: relay session allocation, the relay error codes, the STUN endpoint
// check and its look-up, the relay credential and the runner that gives each call its own
// single-threaded event loop.

#include <crvn/relay_client/relay_client.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::connected {

inline constexpr std::string_view kLogTarget = "crvn_engine::connected";
inline constexpr std::string_view kCredentialEnv = "CRVN_RELAY_CREDENTIAL";
inline constexpr std::string_view kCredentialFile = "relay_credential";
// A credential file larger than this is not a credential; it is ignored.
inline constexpr std::size_t kMaxCredentialFileBytes = 4096;

// {"op":"allocate","proof":credential}; the new session id. The endpoint is
// used as given (not trimmed). Every wait is bounded by `timeouts`.
asio::awaitable<relay_client::RelayResult<std::string>> allocate_relay_session(
    std::string endpoint, std::string credential, relay_client::RelayTimeouts timeouts = {});

// Logs the error (WARN "relay client") and maps it: the relay's refusal of a
// session it does not hold is "E_ROOM_EXPIRED", anything else "E_RELAY".
std::string relay_error_code(const relay_client::RelayError& error);

// Looks a "host:port" text up within `limit`: the system resolver in the
// product (relay_client::resolve_endpoint), a stand-in in tests.
using HostResolver =
    std::function<asio::awaitable<relay_client::RelayResult<std::vector<asio::ip::tcp::endpoint>>>(
        std::string text, std::chrono::milliseconds limit)>;

// The form of a STUN server setting, checked without the network: a literal
// "a.b.c.d:port" / "[v6]:port" (given back in that form) or a "host:port"
// (given back as it stands); "E_STUN_ENDPOINT" otherwise.
std::expected<std::string, std::string> validate_stun_endpoint(std::string_view text);

// The address to query for a setting that validate_stun_endpoint took: a
// literal at once, a name through `resolver` (the system's when empty) within
// `limit`, the first address it gives. A resolver that does not answer in
// time is abandoned at the limit.
asio::awaitable<std::expected<asio::ip::udp::endpoint, std::string>> resolve_stun_endpoint(
    std::string text, std::chrono::milliseconds limit, HostResolver resolver = {});

// The relay credential: $CRVN_RELAY_CREDENTIAL when set, else the contents of
// "relay_credential" in the data folder (its trailing line end dropped), else
// empty. A file readable by others, a link, anything but a regular file and a
// file over `kMaxCredentialFileBytes` are refused (and logged without
// content), so the credential never comes from a file other users could have
// written or read, and reading it never blocks or fills memory.
std::string load_relay_credential(const std::filesystem::path& data_dir);

// Runs one operation to completion on a fresh single-threaded event loop on
// the calling thread, then drops the loop. A caller that is itself a worker
// of another loop only blocks for the operation's own time: the work never
// waits for its caller's loop, so it cannot deadlock on it.
template <class T>
T run_on_relay_runtime(asio::awaitable<T> op) {
    asio::io_context io(1);
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        if (e) {
            failure = e;
        } else {
            result.emplace(std::move(value));
        }
    });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!result) {
        throw std::runtime_error("relay async task dropped");
    }
    return std::move(*result);
}

}  // namespace crvn::connected
