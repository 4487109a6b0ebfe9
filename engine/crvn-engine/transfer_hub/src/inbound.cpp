#include <crvn/common/log.h>
#include <crvn/common/with_timeout.h>
#include <crvn/transfer_hub/freed_memory.h>
#include <crvn/transfer_hub/hub_tasks.h>
#include <crvn/transfer_hub/inbound.h>
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/pairing_tcp.h>
#include <crvn/transfer_hub/runtime_pool.h>
#include <crvn/transfer_hub/trust_probe.h>
#include <unistd.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clock_wait.h"

namespace crvn::transfer_hub {
namespace {

using tcp_transfer::TransferError;
using Socket = asio::ip::tcp::socket;

class ListenerSource final : public AcceptSource {
  public:
    explicit ListenerSource(asio::ip::tcp::acceptor listener) : listener_(std::move(listener)) {}

    asio::awaitable<std::pair<std::error_code, Socket>> accept() override {
        std::error_code ec;
        auto op = listener_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        Socket socket = co_await std::move(op);
        co_return std::pair<std::error_code, Socket>(ec, std::move(socket));
    }

    void close() override {
        std::error_code ignored;
        listener_.close(ignored);
    }

  private:
    asio::ip::tcp::acceptor listener_;
};

// Completes once the stop signal reads true; a change back to false is no stop.
asio::awaitable<void> until_stopped(Watch<bool> stop) {
    for (;;) {
        const std::uint64_t seen = stop.version();
        if (stop.get()) {
            co_return;
        }
        auto changed = stop.changed(seen);
        const auto next = co_await std::move(changed);
        if (next.first) {
            co_return;
        }
    }
}

// The handler's result, and whether the connection got as far as an
// inbound transfer session.
struct Handled {
    InboundResult result;
    bool reached_session = false;
};

// What the listener's connection tasks share: how many have not
// authenticated, in all and per source address; which inbound sessions it
// admitted (so that two connections never both pass the busy check before
// either has registered); and a signal each task gives when it ends.
class ListenerLoad {
  public:
    // False (nothing counted) when a cap is reached: the address's own, or
    // the overall one for an address that is not a trusted peer's.
    // `pressed` tells whether half the overall cap is taken.
    bool enter(const std::string& address, bool trusted_address, const InboundTiming& limits,
               bool& pressed) {
        std::lock_guard lock(mutex_);
        auto& mine = per_address_[address];
        const bool full = mine >= limits.max_unauthenticated_per_address ||
                          (!trusted_address && others_ >= limits.max_unauthenticated);
        if (full) {
            if (mine == 0) {
                per_address_.erase(address);
            }
            return false;
        }
        ++mine;
        if (!trusted_address) {
            ++others_;
        }
        pressed = !trusted_address && 2 * others_ > limits.max_unauthenticated;
        ++running_;
        return true;
    }
    void authenticated_stage(const std::string& address, bool trusted_address) {
        std::lock_guard lock(mutex_);
        drop_unauthenticated(address, trusted_address);
    }
    bool admit(const std::string& peer_id, std::uint32_t limit) {
        std::lock_guard lock(mutex_);
        if (admitted_.size() >= limit ||
            (!peer_id.empty() &&
             std::find(admitted_.begin(), admitted_.end(), peer_id) != admitted_.end())) {
            return false;
        }
        admitted_.push_back(peer_id);
        return true;
    }
    void release(const std::string& peer_id) {
        std::lock_guard lock(mutex_);
        if (auto it = std::find(admitted_.begin(), admitted_.end(), peer_id);
            it != admitted_.end()) {
            admitted_.erase(it);
        }
    }
    void leave(const std::string& address, bool trusted_address, bool still_unauthenticated) {
        {
            std::lock_guard lock(mutex_);
            if (still_unauthenticated) {
                drop_unauthenticated(address, trusted_address);
            }
            --running_;
        }
        ended_.set(true);
    }
    // Completes once every task has ended.
    asio::awaitable<void> drained() {
        for (;;) {
            const std::uint64_t seen = ended_.version();
            {
                std::lock_guard lock(mutex_);
                if (running_ == 0) {
                    co_return;
                }
            }
            auto changed = ended_.changed(seen);
            co_await std::move(changed);
        }
    }

  private:
    void drop_unauthenticated(const std::string& address, bool trusted_address) {
        if (auto it = per_address_.find(address); it != per_address_.end() && --it->second == 0) {
            per_address_.erase(it);
        }
        if (!trusted_address) {
            --others_;
        }
    }

    std::mutex mutex_;
    // Unauthenticated connections per source address, and those of the
    // addresses that are not a trusted peer's.
    std::unordered_map<std::string, std::size_t> per_address_;
    std::size_t others_ = 0;
    std::size_t running_ = 0;
    std::vector<std::string> admitted_;
    Watch<bool> ended_{false};
};

// A connection's place in the listener's counts, given back however the
// handler ends.
struct LoadTicket {
    ListenerLoad* load = nullptr;
    std::string address;
    bool trusted_address = false;
    bool unauthenticated = true;
    std::optional<std::string> admitted;

    void authenticated() {
        if (load && unauthenticated) {
            load->authenticated_stage(address, trusted_address);
        }
        unauthenticated = false;
    }
    void release_admission() {
        if (load && admitted) {
            load->release(*admitted);
        }
        admitted.reset();
    }
};

TransferError read_error(const frame::SessionError& error) {
    if (const auto* io = error.io_error()) {
        return TransferError::session(frame::SessionError::io(with_marker_text(*io)));
    }
    return TransferError::session(error);
}

// Step 1: a waiting reverse hold claims a dialler that stays silent. True
// when the stream was handed over (or dropped because the hold had gone).
asio::awaitable<bool> offer_to_hold(Socket& socket, const asio::ip::tcp::endpoint& peer,
                                    const HubSharedPtr& shared, const InboundTiming& timing) {
    const std::string addr = peer_address_text(peer);
    // A hold serves only the device it was made for: a dialler whose address
    // belongs to another known device is never handed to it. (The delivery
    // still authenticates the stream against the hold's peer.)
    const std::string mapped = shared->peer_id_for_host(peer_ip_text(peer));
    auto serves_dialler = [&] {
        const auto hold_peer = shared->outbound_hold_peer();
        return hold_peer && (mapped.empty() || *hold_peer == mapped);
    };
    if (!serves_dialler()) {
        co_return false;
    }
    std::error_code ec;
    auto readable =
        socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    auto timed = with_timeout(timing.hold_readiness, std::move(readable));
    const bool in_time = co_await std::move(timed);
    if (in_time) {
        if (ec) {
            log::warn(kLogTarget, "inbound readable check failed",
                      {{"peer", addr}, {"error", io_error_text(ec)}});
        } else {
            log::debug(kLogTarget, "inbound has data while xfer_hold — demux as frames",
                       {{"peer", addr}});
        }
        co_return false;
    }
    if (!serves_dialler()) {
        co_return false;
    }
    auto hold = shared->take_outbound_hold();
    if (!hold) {
        co_return false;
    }
    log::info(kLogTarget, "inbound TCP claimed by outbound send hold (silent)", {{"peer", addr}});
    shared->set_last_error("xfer_hold_claimed from=" + addr);
    // Unread; a hold whose task has gone drops (closes) the stream.
    hold->stream.send(std::move(socket));
    co_return true;
}

// Steps 2 to 4 on any stream: a TCP connection or a relay pipe.
asio::awaitable<Handled> handle_frames(std::unique_ptr<session::Stream> stream,
                                       asio::ip::tcp::endpoint peer, HubSharedPtr shared,
                                       bool via_relay, InboundOptions options, LoadTicket* ticket) {
    frame::FramedChannel channel(std::move(stream), frame::kFixedSessionId);
    auto read = frame::read_frame(channel);
    auto timed = with_timeout(options.timing.first_frame, std::move(read));
    auto first = co_await std::move(timed);
    if (!first) {
        co_return Handled{std::unexpected(TransferError::protocol("inbound frame timeout"))};
    }
    if (!*first) {
        co_return Handled{std::unexpected(read_error(first->error()))};
    }
    proto::Frame frame = std::move(**first);

    switch (frame.frame_type()) {
        case proto::FrameType::TrustProbe: {
            auto answer =
                answer_trust_probe(channel, frame.payload(), shared, options.timing.reply_write);
            InboundResult result = co_await std::move(answer);
            co_return Handled{std::move(result)};
        }
        case proto::FrameType::PairingOffer: {
            auto offer = handle_pairing_offer(channel, frame.payload(), peer, shared,
                                              options.pairing, via_relay);
            InboundResult result = co_await std::move(offer);
            co_return Handled{std::move(result)};
        }
        case proto::FrameType::PairingAck:
            co_return Handled{parse_pairing_ack(frame.payload(), peer, *shared)};
        case proto::FrameType::PairingReject:
            co_return Handled{handle_pairing_reject(frame.payload(), peer, *shared)};
        default:
            break;
    }

    // A first look, which holds nothing: a hub that is busy anyway refuses
    // before any probe or handshake.
    const std::string peer_id = shared->peer_id_for_host(peer_ip_text(peer));
    if (!shared->may_accept_inbound(peer_id)) {
        log::warn(kLogTarget, "rejecting inbound: transfer busy", {{"peer", peer_id}});
        co_return Handled{std::unexpected(TransferError::protocol("busy"))};
    }
    if (!shared->has_trusted_peers.load()) {
        log::warn(kLogTarget, "rejecting inbound: no trusted peers");
        co_return Handled{std::unexpected(TransferError::untrusted())};
    }
    // The slot itself, once the peer has authenticated: from then on the
    // session's own idle limits bound it.
    InboundAdmission admit = [shared, ticket](const std::string& authenticated_id) {
        if (!shared->may_accept_inbound(authenticated_id)) {
            return false;
        }
        if (ticket && ticket->load) {
            if (!ticket->load->admit(authenticated_id, shared->effective_transfer_limit())) {
                return false;
            }
            ticket->admitted = authenticated_id;
        }
        if (ticket) {
            ticket->authenticated();
        }
        return true;
    };
    InboundSessionRunner runner =
        options.run_session
            ? std::move(options.run_session)
            : InboundSessionRunner([](frame::FramedChannel c, proto::Frame f,
                                      asio::ip::tcp::endpoint p, HubSharedPtr h,
                                      std::optional<std::string> expected, bool relay,
                                      InboundAdmission a) {
                  return run_inbound_session(std::move(c), std::move(f), std::move(p), std::move(h),
                                             std::move(expected), relay, InboundSessionTiming{},
                                             std::move(a));
              });
    std::optional<std::string> no_expected_peer;
    auto session = runner(std::move(channel), std::move(frame), peer, shared,
                          std::move(no_expected_peer), via_relay, std::move(admit));
    InboundResult result = co_await std::move(session);
    return_freed_memory(*shared);
    co_return Handled{std::move(result), true};
}

asio::awaitable<Handled> handle_connection(Socket socket, asio::ip::tcp::endpoint peer,
                                           HubSharedPtr shared, bool via_relay,
                                           InboundOptions options, LoadTicket* ticket) {
    if (shared->has_outbound_hold()) {
        auto claim = offer_to_hold(socket, peer, shared, options.timing);
        if (co_await std::move(claim)) {
            co_return Handled{};
        }
    }
    auto handled =
        handle_frames(std::make_unique<session::TcpStream>(std::move(socket)), std::move(peer),
                      std::move(shared), via_relay, std::move(options), ticket);
    Handled outcome = co_await std::move(handled);
    co_return outcome;
}

}  // namespace

std::unique_ptr<AcceptSource> listener_source(asio::ip::tcp::acceptor listener) {
    return std::make_unique<ListenerSource>(std::move(listener));
}

bool is_transient_accept_error(const std::error_code& ec) {
    if (ec.category() != std::system_category()) {
        return false;
    }
    switch (ec.value()) {
        case ECONNABORTED:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case EPERM:
            return true;
        default:
            return false;
    }
}

asio::awaitable<InboundResult> handle_inbound_connection(Socket stream,
                                                         asio::ip::tcp::endpoint peer,
                                                         HubSharedPtr shared, bool via_relay,
                                                         InboundOptions options) {
    auto handled = handle_connection(std::move(stream), std::move(peer), std::move(shared),
                                     via_relay, std::move(options), nullptr);
    auto stranded = detail::on_own_strand(std::move(handled));
    Handled outcome = co_await std::move(stranded);
    co_return std::move(outcome.result);
}

asio::awaitable<InboundResult> handle_inbound_stream(std::unique_ptr<session::Stream> stream,
                                                     asio::ip::tcp::endpoint peer,
                                                     HubSharedPtr shared, bool via_relay,
                                                     InboundOptions options) {
    auto handled = handle_frames(std::move(stream), std::move(peer), std::move(shared), via_relay,
                                 std::move(options), nullptr);
    auto stranded = detail::on_own_strand(std::move(handled));
    Handled outcome = co_await std::move(stranded);
    co_return std::move(outcome.result);
}

namespace {

// One accepted connection in a task of its own: served to the end, or cut
// short by a hub stop rather than waiting out a parked offer or a transfer.
asio::awaitable<void> serve_one(Socket socket, asio::ip::tcp::endpoint peer, Watch<bool> stop,
                                HubSharedPtr shared, InboundOptions options,
                                std::shared_ptr<ListenerLoad> load, bool trusted_address) {
    using namespace asio::experimental::awaitable_operators;
    const std::string addr = peer_address_text(peer);
    LoadTicket ticket;
    ticket.load = load.get();
    ticket.address = peer_ip_text(peer);
    ticket.trusted_address = trusted_address;
    auto handled =
        handle_connection(std::move(socket), peer, shared, false, std::move(options), &ticket);
    auto stop_during = until_stopped(stop);
    auto serving = std::move(handled) || std::move(stop_during);
    auto served = co_await std::move(serving);
    ticket.release_admission();
    if (served.index() == 0) {
        const Handled& outcome = std::get<0>(served);
        if (!outcome.result) {
            const std::string text = transfer_error_text(outcome.result.error());
            log::warn(kLogTarget, "inbound transfer failed", {{"error", text}});
            shared->set_last_error("inbound_fail from=" + addr + " err=" + text);
            // The hub's phase is left to the session: it knows whether its
            // peer authenticated (only then may it speak for the hub); a bad
            // probe or a refused dialler leaves the phase alone as well.
        }
    }
    load->leave(ticket.address, ticket.trusted_address, ticket.unauthenticated);
}

// An accepted socket moved onto the loop of `where`, so its completions
// resume its task on that task's own worker; closed when it cannot be moved.
Socket rehome(Socket socket, const asio::any_io_executor& where) {
    const auto& from = asio::query(socket.get_executor(), asio::execution::context);
    const auto& to = asio::query(where, asio::execution::context);
    if (&from == &to) {
        return socket;
    }
    std::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) {
        socket.close(ec);
        return socket;
    }
    const auto fd = socket.release(ec);
    if (ec) {
        socket.close(ec);
        return socket;
    }
    Socket moved(where);
    if (moved.assign(protocol, fd, ec); ec) {
        ::close(fd);
    }
    return moved;
}

asio::awaitable<void> serve_connections(std::unique_ptr<AcceptSource> source, Watch<bool> stop,
                                        HubSharedPtr shared, InboundOptions options,
                                        asio::any_io_executor tasks) {
    using namespace asio::experimental::awaitable_operators;
    auto backoff = options.timing.accept_backoff_first;
    auto load = std::make_shared<ListenerLoad>();
    for (;;) {
        auto accept = source->accept();
        auto stopped = until_stopped(stop);
        auto race = std::move(accept) || std::move(stopped);
        auto next = co_await std::move(race);
        if (next.index() == 1) {
            break;
        }
        std::error_code ec = std::get<0>(next).first;
        Socket socket = std::move(std::get<0>(next).second);
        if (ec) {
            const std::string text = io_error_text(ec);
            log::warn(kLogTarget, "tcp accept error", {{"error", text}});
            shared->set_last_error("listen_accept_err " + text);
            if (!is_transient_accept_error(ec)) {
                log::error(kLogTarget, "transfer listener stopped after accept error",
                           {{"error", text}});
                break;
            }
            // A shortage may pass: wait, longer each time, and listen again.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(backoff);
            std::error_code timer_ec;
            auto pause = timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
            auto stop_during = until_stopped(stop);
            auto wait = std::move(pause) || std::move(stop_during);
            auto waited = co_await std::move(wait);
            if (waited.index() == 1) {
                break;
            }
            backoff = std::min(backoff * 2, options.timing.accept_backoff_max);
            continue;
        }
        backoff = options.timing.accept_backoff_first;

        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        std::error_code peer_ec;
        const asio::ip::tcp::endpoint peer = socket.remote_endpoint(peer_ec);
        const std::string addr = peer_address_text(peer);
        // A trusted peer's address (as the engine last published it) is
        // kept clear of what every other address does.
        const std::string ip = peer_ip_text(peer);
        const std::string known = shared->peer_id_for_host(ip);
        const bool trusted_address = !known.empty() && shared->is_trusted_id(known);
        bool pressed = false;
        if (!load->enter(ip, trusted_address, options.timing, pressed)) {
            log::warn(kLogTarget, "rejecting inbound: too many unauthenticated connections",
                      {{"peer", addr}});
            socket.close(ignored);
            continue;
        }
        InboundOptions served = options;
        if (pressed) {
            served.timing.first_frame =
                std::min(served.timing.first_frame, served.timing.first_frame_pressed);
        }
        shared->set_last_error("inbound_accept from=" + addr);
        log::info(kLogTarget, "inbound TCP", {{"peer", addr}});

        // Each connection in its own task: a silent dialler, a parked pairing
        // offer or a whole transfer never keeps the next connection waiting.
        // The task and its socket live on one worker of the runtime.
        const auto where = task_executor(tasks);
        socket = rehome(std::move(socket), where);
        if (!socket.is_open()) {
            load->leave(ip, trusted_address, true);
            continue;
        }
        auto one = serve_one(std::move(socket), peer, stop, shared, std::move(served), load,
                             trusted_address);
        asio::co_spawn(where, std::move(one), asio::detached);
    }
    source->close();
    // The tasks end on the same stop; the listener's task ends after them.
    auto drained = load->drained();
    co_await std::move(drained);
}

}  // namespace

asio::awaitable<void> accept_loop(std::unique_ptr<AcceptSource> source, Watch<bool> stop,
                                  HubSharedPtr shared, InboundOptions options) {
    auto tasks = co_await asio::this_coro::executor;
    auto loop = serve_connections(std::move(source), std::move(stop), std::move(shared),
                                  std::move(options), tasks);
    auto stranded = detail::on_own_strand(std::move(loop));
    co_await std::move(stranded);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, Watch<bool> stop,
                                  HubSharedPtr shared) {
    auto loop = accept_loop(listener_source(std::move(listener)), std::move(stop),
                            std::move(shared), InboundOptions{});
    co_await std::move(loop);
}

}  // namespace crvn::transfer_hub
