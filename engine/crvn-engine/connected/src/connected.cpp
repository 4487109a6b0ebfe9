/*
 * Gets a session id from a relay, turns relay failures into short codes, checks and resolves STUN
 * endpoints, and loads the relay credential. The network parts are coroutines that report failure
 * through std::expected, so a caller tests the result before using it. Allocation connects, makes
 * one request and reply on the stream, and closes it before passing the outcome on. Endpoint
 * checking works on the text alone, while resolving may ask a resolver under a time limit. No
 * function here keeps state between calls.
 */
#include <crvn/common/log.h>
#include <crvn/common/with_timeout.h>
#include <crvn/connected/connected.h>
#include <crvn/relay_client/connect.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace crvn::connected {

using relay_client::RelayError;
using relay_client::RelayResult;

namespace {

// Runs one exchange on a stream that is already open and leaves closing to the caller, so the
// early returns need no clean-up. The reference parameters are sound only while the awaiting
// caller's frame keeps their targets alive.
asio::awaitable<RelayResult<std::string>> allocate_on(session::Stream& stream,
                                                      const std::string& credential,
                                                      const relay_client::RelayTimeouts& t) {
    nlohmann::json request = {{"op", "allocate"}, {"proof", credential}};
    auto send = relay_client::send_message(stream, request);
    // Two layers come back: the outer one is empty when time ran out, the inner one holds the
    // send's own result. Sending and receiving each get the full t.reply, so with 150 ms the
    // exchange may take about 300 ms.
    auto sent = co_await with_timeout(t.reply, std::move(send));
    if (!sent) {
        co_return std::unexpected(RelayError::timeout("timed out sending to the relay"));
    }
    if (!*sent) {
        co_return std::unexpected(sent->error());
    }
    auto reply = co_await relay_client::recv_message_within(stream, t.reply, "allocate reply");
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    if (auto ok = relay_client::check_reply(*reply); !ok) {
        // The relay's own words go through refusal(), the form relay_error_code can read as an
        // expired session; the malformed reply below uses relay(), which it does not.
        co_return std::unexpected(RelayError::refusal(ok.error()));
    }
    const auto id = reply->find("sessionId");
    // The type is tested first because get<std::string>() throws on a JSON value that is not a
    // string.
    if (id == reply->end() || !id->is_string()) {
        co_return std::unexpected(RelayError::relay("missing sessionId"));
    }
    co_return id->get<std::string>();
}

}  // namespace

// Arguments are taken by value so that the coroutine frame owns them across suspensions, even when
// the caller passed temporaries.
asio::awaitable<RelayResult<std::string>> allocate_relay_session(
    std::string endpoint, std::string credential, relay_client::RelayTimeouts timeouts) {
    auto stream = co_await relay_client::connect_endpoint(endpoint, timeouts.connect);
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    // The outcome is held, not returned at once, so the stream is closed after success and after a
    // reported error alike.
    auto id = co_await allocate_on(**stream, credential, timeouts);
    (*stream)->close();
    co_return id;
}

// Logs the full error before reducing it, since the returned code no longer carries the text.
std::string relay_error_code(const RelayError& error) {
    log::warn(kLogTarget, "relay client", {{"error", error.to_string()}});
    if (error.kind == RelayError::Kind::Relay && error.session_gone) {
        return "E_ROOM_EXPIRED";
    }
    return "E_RELAY";
}

std::expected<std::string, std::string> validate_stun_endpoint(std::string_view text) {
    if (auto literal = relay_client::parse_socket_address(text)) {
        const auto& address = literal->address();
        // to_string() gives IPv6 without brackets; they are put back so the port's colon stays
        // distinct, as in "[2001:db8::5]:3478".
        const std::string host =
            address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        return host + ":" + std::to_string(literal->port());
    }
    if (!relay_client::split_host_port(text)) {
        return std::unexpected(std::string("E_STUN_ENDPOINT"));
    }
    return std::string(text);
}

asio::awaitable<std::expected<asio::ip::udp::endpoint, std::string>> resolve_stun_endpoint(
    std::string text, std::chrono::milliseconds limit, HostResolver resolver) {
    using Found = std::expected<asio::ip::udp::endpoint, std::string>;
    auto to_udp = [](const asio::ip::tcp::endpoint& e) {
        return asio::ip::udp::endpoint(e.address(), e.port());
    };
    if (auto literal = relay_client::parse_socket_address(text)) {
        co_return Found(to_udp(*literal));
    }
    // The resolver is told the limit and with_timeout enforces it as well, so a resolver that
    // ignores its argument still cannot hold the caller.
    auto lookup = resolver ? resolver(text, limit) : relay_client::resolve_endpoint(text, limit);
    auto bounded = with_timeout(limit, std::move(lookup));
    auto resolved = co_await std::move(bounded);
    if (!resolved) {
        co_return Found(std::unexpect, "timed out resolving " + text + " after " +
                                           std::to_string(limit.count()) + " ms");
    }
    if (!*resolved) {
        co_return Found(std::unexpect, "resolving " + text + ": " + resolved->error().to_string());
    }
    // A look-up can succeed with an empty list, and front() on that would be undefined.
    if ((*resolved)->empty()) {
        co_return Found(std::unexpect, "resolving " + text + ": no address");
    }
    co_return Found(to_udp((*resolved)->front()));
}

// A set environment variable wins even when its value is empty; the file is then not consulted.
// Every failure to use the file gives an empty string.
std::string load_relay_credential(const std::filesystem::path& data_dir) {
    if (const char* env = std::getenv(std::string(kCredentialEnv).c_str()); env != nullptr) {
        return env;
    }
    if (data_dir.empty()) {
        return {};
    }
    const auto path = data_dir / kCredentialFile;
    // Opened without following a link and without blocking on a FIFO; the
    // checks then look at what was opened, not at what the path named before.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is an ordinary case and stays silent. Other failures are logged,
        // including the one O_NOFOLLOW causes for a symbolic link.
        if (errno != ENOENT) {
            log::warn(kLogTarget, "relay credential file ignored: cannot be opened as a file",
                      {{"event", "relay_credential_unsafe"}, {"path", path.string()}});
        }
        return {};
    }
    // Closes the descriptor on each return path below.
    struct Closer {
        int fd;
        ~Closer() { (void)::close(fd); }
    } closer{fd};
    struct stat info {};
    // Any group or other permission bit refuses the file: 0644 leaves 0044 under the mask, while
    // 0600 leaves nothing.
    if (::fstat(fd, &info) != 0 || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0 ||
        !S_ISREG(info.st_mode)) {
        log::warn(kLogTarget, "relay credential file ignored: not private to this user",
                  {{"event", "relay_credential_unsafe"}, {"path", path.string()}});
        return {};
    }
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return {};
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each chunk, so the text passes the limit by at most one buffer before the
        // read stops. Trailing line ends still count here.
        if (text.size() > kMaxCredentialFileBytes) {
            log::warn(kLogTarget, "relay credential file ignored: too large",
                      {{"event", "relay_credential_unsafe"}, {"path", path.string()}});
            return {};
        }
    }
    // Only line ends are cut, so "from-file\r\n" becomes "from-file" while trailing spaces stay
    // part of the credential.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace crvn::connected
