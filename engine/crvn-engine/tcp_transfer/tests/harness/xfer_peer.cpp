/*
 * Runs either end of a transfer on one io_context, as a coroutine whose return value becomes the
 * process exit code. run_from_args checks the options and picks run_listener or run_connector,
 * which start serve or dial and block in io.run() until that coroutine ends. Both coroutines do
 * the handshake, register a session with a hub, then loop over files, carrying a running byte
 * count from one file into the next. With progress on, a second thread polls the session's byte
 * counter, so everything printed goes through the shared Output. Failures become a result=error
 * line and exit code 1.
 */
#include "xfer_peer.h"

#include <crvn/common/with_timeout.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/crypto/keys.h>
#include <crvn/crypto/random.h>
#include <crvn/session/frame.h>
#include <crvn/session/stream.h>
#include <crvn/session/transfer_session.h>
#include <crvn/tcp_transfer/handshake.h>
#include <crvn/tcp_transfer/offer.h>
#include <crvn/tcp_transfer/progress.h>
#include <crvn/tcp_transfer/receiver.h>
#include <crvn/tcp_transfer/sender.h>
#include <crvn/tcp_transfer/target_path.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace crvn::tcp_transfer::harness {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Lines from the network thread and the progress thread never interleave.
class Output {
  public:
    explicit Output(std::ostream& out) : out_(out) {}
    // The lock covers the text and its newline, and std::endl flushes each line, so a process
    // reading through a pipe gets it at once instead of when a buffer fills.
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        out_ << text << std::endl;
    }

  private:
    std::mutex mutex_;
    std::ostream& out_;
};

// Prints the session's byte count whenever it moves, until stopped.
class ProgressPrinter {
  public:
    ProgressPrinter(bool enabled, const std::shared_ptr<session::TransferSession>& session,
                    Output& out) {
        if (!enabled) {
            return;
        }
        // The thread holds its own shared_ptr to the session but only a reference to the output,
        // so the output must outlive this object. Both callers get that by declaring the printer
        // inside a coroutine whose Output belongs to the enclosing run function.
        thread_ = std::thread([this, session, &out] {
            std::uint64_t last = 0;
            while (!stop_.load()) {
                // Relaxed order is enough because the number is only printed; no other data is
                // read on the strength of it.
                const auto bytes = session->bytes_done.load(std::memory_order_relaxed);
                // Values are sampled, not queued: a count that moves twice within one sleep gives
                // one line, and the starting value 0 gives none. Samples of 0, 4096, 4096, 9000
                // print two lines, for 4096 and 9000.
                if (bytes != last) {
                    out.line("progress bytes=" + std::to_string(bytes));
                    last = bytes;
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    // Joining is required, since destroying a joinable std::thread terminates the process. With
    // progress off no thread was ever started, hence the joinable check. The wait is about one
    // sleep at most.
    ~ProgressPrinter() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Pins the handshake to a single known peer: the recorded key and the expected device id both come
// from the same configured public key, so they can't disagree.
HandshakeContext context_for(const Identity& identity) {
    HandshakeContext context;
    context.identity_key =
        std::make_shared<const crypto::IdentityKey>(crypto::identity_key_from_seed(identity.seed));
    context.recorded_identity_key = identity.peer_public_key;
    context.expected_peer_id = crypto::device_id_from_key(identity.peer_public_key);
    context.downgrade_allowed = false;
    return context;
}

// The error text goes last because it may contain spaces, which would otherwise break up the
// key=value fields. For example, head "offer" and error "x y" give "offer result=error error=x y".
std::string error_line(const std::string& head, const std::string& error) {
    return head + " result=error error=" + error;
}

asio::awaitable<int> serve(tcp::acceptor& acceptor, const ListenConfig& config, Output& out) {
    std::error_code ec;
    // redirect_error stores a failure in ec instead of throwing, so it can be reported as an
    // output line.
    auto accept = acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    tcp::socket socket = co_await std::move(accept);
    if (ec) {
        out.line(error_line("accept", ec.message()));
        co_return 1;
    }
    // Turns off Nagle's algorithm so small frames aren't held back. The ec from this call is not
    // checked: the transfer goes on without the option.
    socket.set_option(tcp::no_delay(true), ec);
    frame::FramedChannel channel(std::make_unique<session::TcpStream>(std::move(socket)),
                                 frame::kFixedSessionId);
    // The first frame is read here because handshake_as_responder takes it as an argument. The
    // ten-second limit covers this read alone, so a peer that connects and stays silent can't hold
    // the listener forever.
    auto first_read = frame::read_frame(channel);
    auto first_timed = with_timeout(10s, std::move(first_read));
    auto first = co_await std::move(first_timed);
    // There are two layers to check, the outer result of the timed wait and the inner result of
    // the read. Either one being empty ends in the same error line.
    if (!first || !*first) {
        out.line(error_line("handshake", "no first frame"));
        co_return 1;
    }
    auto handshake =
        handshake_as_responder(channel, std::move(**first), context_for(config.identity));
    auto outcome = co_await std::move(handshake);
    if (!outcome) {
        out.line(error_line("handshake", outcome.error().to_string()));
        co_return 1;
    }

    auto hub = transfer_hub::HubShared::create(config.inbox);
    auto session = session::TransferSession::create(
        crypto::device_id_from_key(config.identity.peer_public_key), true);
    session->set_phase(session::TransferPhase::Transferring);
    hub->register_session(session);
    // Declared after the session, so on every co_return it is destroyed first and its thread has
    // stopped before the session, hub and channel locals go away.
    ProgressPrinter printer(config.progress, session, out);
    // Start time and completed bytes belong to the whole connection, not to one file. After files
    // of 1000 and 500 bytes, a third file reports progress from a base of 1500, measured against
    // the same start.
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t completed = 0;
    std::uint32_t files = 0;
    for (;;) {
        auto read = read_offer(channel);
        auto offer = co_await std::move(read);
        if (!offer) {
            // The sender closing the connection ends the batch.
            const auto* session_error = offer.error().session_error();
            const auto* io = session_error ? session_error->io_error() : nullptr;
            // A clean end of stream ends the batch even before the first file. Other I/O errors do
            // so only once a file has arrived; before that, and for errors that aren't I/O errors,
            // the listener reports the failure and exits with 1.
            if (io && (io->kind == session::IoError::Kind::Eof || files > 0)) {
                break;
            }
            out.line(error_line("offer", offer.error().to_string()));
            co_return 1;
        }
        // The name was chosen by the peer, so it goes through safe_relative_name before it is used
        // to pick a target path. The output shows this cleaned name, while path= shows where the
        // file ended up.
        const auto name = tcp_transfer::safe_relative_name(offer->name);
        const auto target = tcp_transfer::unique_target_path(config.inbox, name);
        ReceiveStats stats;
        ReceiveOptions options;
        // The options keep a pointer to stats, which is new for each file and must stay alive
        // until receive_file has finished.
        options.stats = &stats;
        options.inbox = config.inbox;
        tcp_transfer::InboundProgress progress{completed, 0, session, hub, start};
        auto receive = receive_file(channel, outcome->session_key, *offer, target, progress,
                                    session->pause_flag(), session->cancel_flag(), options);
        auto received = co_await std::move(receive);
        // Built before the result is checked, so a failed receive reports its counters too. The
        // bytes field is the size the offer announced, not a count of bytes written.
        const std::string head = "received name=" + name + " bytes=" + std::to_string(offer->size) +
                                 " data_frames=" + std::to_string(stats.data_frames) +
                                 " chunks_held=" + std::to_string(stats.chunks_held) +
                                 " saves=" + std::to_string(stats.periodic_saves) +
                                 " ack_holds=" + std::to_string(stats.ack_holds);
        if (!received) {
            out.line(error_line(head, received.error().to_string()));
            co_return 1;
        }
        out.line(head + " path=" + received->string() + " result=ok");
        completed += offer->size;
        ++files;
    }
    out.line("done files=" + std::to_string(files));
    co_return 0;
}

asio::awaitable<int> dial(const ConnectConfig& config, Output& out) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    std::error_code ec;
    // make_address parses numeric addresses only and resolves no names, so a host of "localhost"
    // ends in a connect error. The endpoint is built before ec is checked but isn't used if
    // parsing failed.
    const tcp::endpoint endpoint(asio::ip::make_address(config.host, ec), config.port);
    if (ec) {
        out.line(error_line("connect", ec.message()));
        co_return 1;
    }
    auto connect = socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(connect);
    if (ec) {
        out.line(error_line("connect", ec.message()));
        co_return 1;
    }
    socket.set_option(tcp::no_delay(true), ec);
    frame::FramedChannel channel(std::make_unique<session::TcpStream>(std::move(socket)),
                                 crypto::random_u64());
    auto handshake = handshake_as_initiator(channel, context_for(config.identity));
    auto outcome = co_await std::move(handshake);
    if (!outcome) {
        out.line(error_line("handshake", outcome.error().to_string()));
        co_return 1;
    }

    // The batch total is added up before the first send so that each file's progress can be set
    // against the whole. With files of 1000 and 500 bytes, the second starts at sent 1000 of total
    // 1500.
    std::uint64_t total = 0;
    for (const auto& path : config.files) {
        std::error_code size_ec;
        total += fs::file_size(path, size_ec);
    }
    auto hub = transfer_hub::HubShared::create(fs::temp_directory_path());
    auto session = session::TransferSession::create(
        crypto::device_id_from_key(config.identity.peer_public_key), false);
    session->set_phase(session::TransferPhase::Preparing);
    hub->register_session(session);
    ProgressPrinter printer(config.progress, session, out);
    // Created once outside the loop, so all files of the batch share one flag.
    auto started = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    for (const auto& path : config.files) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The size comes from the open descriptor, so it describes the very file that will be
        // read, even if the path is replaced meanwhile.
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            out.line(error_line("sent name=" + path.filename().string(), "cannot open"));
            // The descriptor is valid here only when fstat was the call that failed.
            if (fd >= 0) {
                ::close(fd);
            }
            co_return 1;
        }
        OutgoingFile file;
        // Closing the descriptor stays the job of this loop, which does it right after send_file
        // returns and before looking at the result, so both outcomes release it.
        file.fd = fd;
        file.name = path.filename().string();
        file.size = static_cast<std::uint64_t>(st.st_size);
        crypto::random_bytes(file.file_id);
        SendStats stats;
        SendOptions options;
        options.stats = &stats;
        FileSendProgress progress{sent, total, started, session, hub, start};
        // Copied now because file is moved into send_file, while the output line is written
        // afterwards.
        const std::string name = file.name;
        const std::uint64_t size = file.size;
        auto send = send_file(1s, progress, channel, outcome->session_key, std::move(file),
                              session->pause_flag(), session->cancel_flag(), options);
        auto result = co_await std::move(send);
        ::close(fd);
        const std::string head = "sent name=" + name + " bytes=" + std::to_string(size) +
                                 " data_frames=" + std::to_string(stats.data_frames);
        if (!result) {
            out.line(error_line(head, result.error().to_string()));
            co_return 1;
        }
        out.line(head + " result=ok");
        sent += size;
    }
    // Closing is the only end-of-batch signal: the listener, waiting for another offer, sees the
    // end of the stream and leaves its loop.
    channel.close();
    out.line("done files=" + std::to_string(config.files.size()));
    co_return 0;
}

// Leaves port untouched when it returns false. Text without a leading number, or too large for
// unsigned long, makes stoul throw and is turned into false; "70000" parses but fails the range
// check. 0 is accepted, which the listener needs for "any free port".
bool parse_port(const std::string& text, std::uint16_t& port) {
    try {
        const unsigned long value = std::stoul(text);
        if (value > 65535) {
            return false;
        }
        port = static_cast<std::uint16_t>(value);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

int run_listener(const ListenConfig& config, std::ostream& out_stream) {
    Output out(out_stream);
    asio::io_context io;
    std::error_code ec;
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), config.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Lets a new listener bind a port on which old connections still linger. The bind that
        // follows overwrites ec, so bind alone decides whether setup goes on.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        out.line(error_line("listen", ec.message()));
        return 1;
    }
    // Asks the socket rather than the config, since port 0 makes the system choose. The line comes
    // after listen, so whoever reads it can connect at once; the backlog holds the connection
    // until serve accepts it.
    out.line("port=" + std::to_string(acceptor.local_endpoint().port()));
    int exit_code = 1;
    // The handler and the coroutine hold references to locals and to config. That works because
    // io.run() blocks in this same function until the coroutine is done. An escaped exception
    // counts as exit code 1.
    asio::co_spawn(io, serve(acceptor, config, out),
                   [&](std::exception_ptr e, int code) { exit_code = e ? 1 : code; });
    io.run();
    return exit_code;
}

int run_connector(const ConnectConfig& config, std::ostream& out_stream) {
    Output out(out_stream);
    asio::io_context io;
    int exit_code = 1;
    asio::co_spawn(io, dial(config, out),
                   [&](std::exception_ptr e, int code) { exit_code = e ? 1 : code; });
    io.run();
    return exit_code;
}

int run_from_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::optional<std::uint16_t> listen_port;
    std::optional<std::string> connect_to;
    fs::path inbox;
    std::vector<fs::path> files;
    std::optional<crypto::Key32> seed;
    std::optional<crypto::Key32> peer_key;
    bool progress = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        // An option that needs a value but comes last matches no branch and is reported as an
        // unknown argument.
        const bool has_value = i + 1 < args.size();
        if (arg == "--progress") {
            progress = true;
        } else if (arg == "--listen" && has_value) {
            std::uint16_t port = 0;
            if (!parse_port(args[++i], port)) {
                err << "bad port\n";
                return 2;
            }
            listen_port = port;
        } else if (arg == "--connect" && has_value) {
            connect_to = args[++i];
        } else if (arg == "--inbox" && has_value) {
            inbox = args[++i];
        } else if (arg == "--file" && has_value) {
            files.emplace_back(args[++i]);
        } else if (arg == "--seed" && has_value) {
            // A key that doesn't parse leaves the optional empty and so ends in the usage message
            // below.
            seed = crypto::parse_key_hex(args[++i]);
        } else if (arg == "--peer-key" && has_value) {
            peer_key = crypto::parse_key_hex(args[++i]);
        } else {
            err << "unknown argument: " << arg << "\n";
            return 2;
        }
    }
    // Equal has_value results mean that both ends or neither were asked for; exactly one is
    // required.
    if (!seed || !peer_key || listen_port.has_value() == connect_to.has_value()) {
        err << "usage: --listen PORT --inbox DIR | --connect HOST:PORT --file PATH...,"
               " with --seed HEX --peer-key HEX [--progress]\n";
        return 2;
    }
    const Identity identity{*seed, *peer_key};
    if (listen_port) {
        if (inbox.empty()) {
            err << "--listen needs --inbox\n";
            return 2;
        }
        return run_listener({*listen_port, inbox, identity, progress}, out);
    }
    // The last colon separates the port, so a host may contain colons itself: "::1:9000" gives
    // host "::1" and port 9000.
    const auto colon = connect_to->rfind(':');
    std::uint16_t port = 0;
    // The npos test must come first: npos + 1 wraps to 0, and the whole text would be parsed as a
    // port.
    if (colon == std::string::npos || !parse_port(connect_to->substr(colon + 1), port) ||
        files.empty()) {
        err << "--connect needs HOST:PORT and at least one --file\n";
        return 2;
    }
    return run_connector({connect_to->substr(0, colon), port, files, identity, progress}, out);
}

}  // namespace crvn::tcp_transfer::harness
