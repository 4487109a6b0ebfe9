/*
 * Pairs two devices that join the same session and copies bytes between them until both directions
 * end or the relay closes the pipe. Each accepted connection gets a serve() coroutine that reads
 * requests one by one: allocate creates a session, join ties the connection to a role, and pipe
 * hands over to open_pipe(), where the first end parks and the second starts two pump()
 * coroutines. The caps and tallies live in one State without a lock, so everything that changes
 * them must run on a single loop thread, with no co_await between a cap check and the count it
 * guards.
 */
#include "relay_server.h"

#include <crvn/common/with_timeout.h>
#include <crvn/relay_client/message.h>
#include <crvn/session/stream.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "relay_parts.h"

namespace crvn::relay_server {

using namespace parts;

// Held by shared_ptr because the coroutines outlast the call that started them: each long-running
// one keeps a `self` copy, so State stays alive after RelayServer is gone until the last of them
// returns.
struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
    State(asio::io_context& io, tcp::endpoint listen, ServerConfig cfg)
        : acceptor(io, listen), sweeper(io), config(std::move(cfg)) {
        // The main credential gets index 0 and the others follow in their given order. These
        // indexes are what Conn, Session and sessions_of_credential store, so the vector must not
        // be reordered while the server runs.
        credential_digests.push_back(digest_of(config.credential));
        for (const auto& more : config.more_credentials) {
            credential_digests.push_back(digest_of(more));
        }
    }

    tcp::acceptor acceptor;
    asio::steady_timer sweeper;
    ServerConfig config;
    std::map<std::string, Session> sessions;
    // Weak, so this list does not keep a finished connection alive; sweep() removes the expired
    // entries.
    std::vector<std::weak_ptr<Conn>> open;  // for stop()
    bool stopped = false;
    std::vector<Digest> credential_digests;
    // Loop thread only.
    Tally unauthenticated_from;
    Tally connections_from;
    Tally sessions_from;
    // Open pipes per source network, each pipe counted once under each
    // network of its two ends.
    Tally pipes_from;
    // Keyed by the index into credential_digests. An entry is erased when its count reaches zero,
    // so a missing key means no sessions.
    std::unordered_map<std::size_t, std::size_t> sessions_of_credential;
    std::atomic<std::size_t> n_unauthenticated{0};
    // A list because each Conn keeps the iterator of its own entry: erasing one from the middle
    // leaves the iterators of the others valid.
    std::list<std::weak_ptr<Conn>> unproved;  // oldest first
    // open_pipe() adds an entry and is the one place that removes it. A pipe that was told to give
    // way stays listed, with `counted` false, until its coroutines have wound down.
    std::list<std::shared_ptr<PipeInfo>> pipes;

    // Copies of the loop's counts as atomics, so that stats() need not touch the containers.
    // n_sessions is stored again from sessions.size() after each change to the map.
    std::atomic<std::size_t> n_sessions{0};
    std::atomic<std::size_t> n_connections{0};
    std::atomic<std::size_t> n_pipes{0};
    std::atomic<std::uint64_t> bytes_piped{0};
    std::atomic<std::uint64_t> refused{0};

    // The credential the proof is, compared in constant time: digests of one
    // length, every credential looked at, so neither the length nor which
    // one matched shows in the time taken.
    std::optional<std::size_t> credential_of(const std::string& proof) const {
        const Digest given = digest_of(proof);
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < credential_digests.size(); ++i) {
            const bool same =
                CRYPTO_memcmp(given.data(), credential_digests[i].data(), given.size()) == 0;
            // Keeps the first match but goes on looping. If the same credential was configured
            // twice, the lower index wins and both share one session cap.
            if (same && !found) {
                found = i;
            }
        }
        return found;
    }

    // Takes a session out together with its two owner counts; erasing from the map directly would
    // leave its owner charged for good. Returns the next iterator so sweep() can erase while it
    // walks. The caller refreshes n_sessions.
    std::map<std::string, Session>::iterator erase_session(
        std::map<std::string, Session>::iterator it) {
        sessions_from.remove(it->second.owner_address);
        if (auto owner = sessions_of_credential.find(it->second.owner_credential);
            owner != sessions_of_credential.end() && --owner->second == 0) {
            sessions_of_credential.erase(owner);
        }
        return sessions.erase(it);
    }

    void enter_unproved(const std::shared_ptr<Conn>& conn) {
        ++n_unauthenticated;
        unauthenticated_from.add(conn->address);
        conn->unproved = true;
        conn->unproved_at = unproved.insert(unproved.end(), conn);
    }
    // Does nothing the second time, which matters because a connection can lose its place in
    // drop_an_unproved() and still reach the destructor of Count in serve(). Without the flag the
    // counts would drop twice and a stale iterator would be erased.
    void leave_unproved(Conn& conn) {
        if (!conn.unproved) {
            return;
        }
        conn.unproved = false;
        unproved.erase(conn.unproved_at);
        --n_unauthenticated;
        unauthenticated_from.remove(conn.address);
    }
    // All places without a proof are taken: the oldest of the network that
    // holds the most gives way. False when there is none to drop.
    bool drop_an_unproved() {
        const std::string* busiest = nullptr;
        std::size_t most = 0;
        for (const auto& [network, n] : unauthenticated_from.counts) {
            if (n > most) {
                most = n;
                busiest = &network;
            }
        }
        if (!busiest) {
            return false;
        }
        // A copy, since leave_unproved() may bring this network's count to zero and erase the very
        // key `busiest` points to.
        const std::string network = *busiest;
        for (auto& weak : unproved) {
            auto victim = weak.lock();
            if (victim && victim->address == network) {
                // This erases the list entry the loop stands on, which is fine only because the
                // function returns before the loop advances. Closing the stream makes the victim's
                // pending read fail, so its own serve() ends by itself.
                leave_unproved(*victim);
                victim->stream.close();
                return true;
            }
        }
        return false;
    }

    // A session nobody is attached to gives way: of the network holding the
    // most such sessions (of `credential`, when given), the oldest.
    bool drop_an_idle_session(std::optional<std::size_t> credential) {
        std::unordered_map<std::string, std::size_t> idle_of;
        // A session that was just allocated counts as idle too, until somebody joins it. Parked
        // devices keep theirs through live(), and a running pipe does so through `piping`, because
        // its slots have been emptied.
        auto idle = [&](const Session& s) {
            return !s.piping && !live(s.initiator) && !live(s.responder) &&
                   (!credential || s.owner_credential == *credential);
        };
        for (const auto& [id, s] : sessions) {
            if (idle(s)) {
                ++idle_of[s.owner_address];
            }
        }
        auto victim = sessions.end();
        std::size_t most = 0;
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if (!idle(it->second)) {
                continue;
            }
            const std::size_t n = idle_of[it->second.owner_address];
            // Every idle session has n of at least 1 and `most` starts at 0, so the first one is
            // taken by `n > most` and `victim` is not the end iterator when the tie is compared.
            // With networks holding 3 and 1 idle sessions, the oldest of the 3 goes.
            if (n > most || (n == most && it->second.last_active < victim->second.last_active)) {
                most = n;
                victim = it;
            }
        }
        if (victim == sessions.end()) {
            return false;
        }
        erase_session(victim);
        n_sessions.store(sessions.size(), std::memory_order_relaxed);
        return true;
    }

    // Must match the removal in close_pipe(): when both ends share a network the pipe adds one to
    // it, not two.
    void count_pipe(const PipeInfo& pipe) {
        n_pipes.fetch_add(1, std::memory_order_relaxed);
        pipes_from.add(pipe.network_a);
        if (pipe.network_b != pipe.network_a) {
            pipes_from.add(pipe.network_b);
        }
    }
    // The pipes held by the busier of two networks.
    std::size_t pipe_share(const std::string& a, const std::string& b) const {
        return std::max(pipes_from.of(a), pipes_from.of(b));
    }

    // May run twice for one pipe, first when it gives way or is swept and again when open_pipe()
    // finishes. `counted` makes the numbers drop once; the place is free immediately, though the
    // pumps still have to notice their closed sockets.
    void close_pipe(PipeInfo& pipe) {
        if (pipe.counted) {
            pipe.counted = false;
            n_pipes.fetch_sub(1, std::memory_order_relaxed);
            pipes_from.remove(pipe.network_a);
            if (pipe.network_b != pipe.network_a) {
                pipes_from.remove(pipe.network_b);
            }
        }
        for (auto* end : {&pipe.a, &pipe.b}) {
            if (auto conn = end->lock()) {
                conn->stream.close();
            }
        }
    }
    // Every pipe is in use and a pipe between networks `a` and `b` is asked
    // for: one gives way, as the networks' shares say. A pipe of a network
    // that holds at least two more than the newcomer's does gives way however
    // busy it is (the swap leaves that network still holding as many); one of
    // a network holding about as many gives way once it has been silent long
    // enough; one of a network holding fewer never does, so one holder of
    // many networks' addresses can neither fill the relay nor cut the pipes
    // of the others by keeping its own alive. Of those that may, the one
    // whose network holds the most, then the one silent longest. False when
    // none may.
    bool drop_a_pipe_for(const std::string& a, const std::string& b, Clock::time_point now) {
        const std::size_t newcomer = pipe_share(a, b);
        PipeInfo* victim = nullptr;
        std::size_t victim_share = 0;
        for (const auto& pipe : pipes) {
            if (!pipe->counted) {
                continue;
            }
            const std::size_t share = pipe_share(pipe->network_a, pipe->network_b);
            // With a newcomer share of 1, a pipe of share 3 may go even while busy, leaving 2
            // against 2 after the swap. A pipe of share 2 may go only once it has been silent for
            // pipe_yield_idle.
            const bool over_share = share >= newcomer + 2;
            const bool silent = now - pipe->last_byte >= config.pipe_yield_idle;
            if (share < newcomer || (!over_share && !silent)) {
                continue;
            }
            if (!victim || share > victim_share ||
                (share == victim_share && pipe->last_byte < victim->last_byte)) {
                victim = pipe.get();
                victim_share = share;
            }
        }
        if (!victim) {
            return false;
        }
        close_pipe(*victim);
        return true;
    }

    asio::awaitable<bool> reply(Conn& conn, json message) {
        auto sent = co_await relay_client::send_message(conn.stream, message);
        co_return sent.has_value();
    }

    // Counts the refusal before sending it, so it shows in the stats even if the other side has
    // already gone. It does not close the connection; callers do that.
    asio::awaitable<bool> refuse(Conn& conn, std::string why) {
        refused.fetch_add(1, std::memory_order_relaxed);
        json message = {{"ok", false}, {"error", std::move(why)}};
        co_return co_await reply(conn, std::move(message));
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            std::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (stopped || ec == asio::error::operation_aborted) {
                    co_return;
                }
                continue;  // e.g. out of descriptors for a moment
            }
            std::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            keep_alive(socket, config);
            // When the remote address cannot be read, the network is an empty string, and all such
            // connections share one tally key and its caps.
            const auto remote = socket.remote_endpoint(ec);
            std::string from = ec ? std::string() : network_of(remote.address());
            auto conn = std::make_shared<Conn>(std::move(socket), std::move(from));
            asio::co_spawn(acceptor.get_executor(), serve(conn), asio::detached);
        }
    }

    asio::awaitable<void> sweep_loop() {
        auto self = shared_from_this();
        while (!stopped) {
            sweeper.expires_after(config.sweep_every);
            std::error_code ec;
            co_await sweeper.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // stop() cancels the timer, so the wait also returns early then; the flag tells that
            // apart from a normal tick.
            if (stopped) {
                co_return;
            }
            sweep(Clock::now());
        }
    }

    void sweep(Clock::time_point now) {
        for (auto it = sessions.begin(); it != sessions.end();) {
            const Session& s = it->second;
            const bool attached = s.piping || live(s.initiator) || live(s.responder);
            // The idle time counts from last_active, which is set at allocation, at a join, and
            // when a parked wait or a pipe ends. A session with an open connection in a role is
            // kept however old that time is.
            if (!attached && now - s.last_active > config.session_idle) {
                it = erase_session(it);
            } else {
                ++it;
            }
        }
        n_sessions.store(sessions.size(), std::memory_order_relaxed);
        std::erase_if(open, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
        for (const auto& pipe : pipes) {
            // close_pipe() leaves the `pipes` list alone, so this walk stays valid; the entry goes
            // when open_pipe() resumes.
            if (pipe->counted && now - pipe->last_byte > config.pipe_idle) {
                close_pipe(*pipe);
            }
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
        auto self = shared_from_this();
        // Until its first valid request a connection counts only here, for a
        // few seconds at most: it holds no place among the connections of
        // the devices that did show a proof.
        const bool address_full =
            unauthenticated_from.of(conn->address) >= config.max_unauthenticated_per_address;
        // The address check comes first so that a network at its own limit is refused without
        // pushing out anyone else. A place is taken from another connection only when the total is
        // full and this network still has room.
        if (address_full ||
            (n_unauthenticated >= config.max_unauthenticated && !drop_an_unproved())) {
            co_await refuse(*conn, std::string(address_full ? kAddressLimit : kConnectionLimit));
            conn->stream.close();
            co_return;
        }
        enter_unproved(conn);
        open.push_back(conn);
        // Gives back the right count on every way out of serve(), including the early return after
        // a pipe. It is created after the refusal above, which has taken no place to give back.
        struct Count {
            State& s;
            Conn& conn;
            bool authenticated = false;
            ~Count() {
                if (authenticated) {
                    s.n_connections.fetch_sub(1, std::memory_order_relaxed);
                    s.connections_from.remove(conn.address);
                } else {
                    s.leave_unproved(conn);
                }
            }
        } count{*this, *conn};

        std::string joined_session;
        bool joined_initiator = false;
        while (!stopped) {
            // Each request gets a fresh time limit. Before a valid proof both the wait and the
            // body size use the limits meant for unproved connections; after it the limits for
            // control messages apply.
            auto message = co_await recv_bounded(
                conn->stream, conn->credential ? config.control_wait : config.auth_wait,
                conn->credential ? relay_client::kMaxMessageLen : config.max_first_message);
            if (!message) {
                // An Io error means the stream failed or was closed, so there is nobody to answer.
                // A timeout or a malformed or oversized message still gets a reason before the
                // close.
                if (message.error().kind != relay_client::RelayError::Kind::Io) {
                    co_await refuse(*conn, message.error().to_string());
                }
                break;
            }
            const std::string op = member(*message, "op");
            // Checked on each request, not just the first. The index stored at the first valid
            // request stays the one that sessions are charged to, even if a later request shows
            // another accepted credential.
            const auto credential = credential_of(member(*message, "proof"));
            if (!credential) {
                co_await refuse(*conn, std::string(kBadProof));
                break;
            }
            if (!conn->credential) {
                if (n_connections.load(std::memory_order_relaxed) >= config.max_connections ||
                    connections_from.of(conn->address) >= config.max_connections_per_address) {
                    co_await refuse(*conn,
                                    std::string(n_connections.load() >= config.max_connections
                                                    ? kConnectionLimit
                                                    : kAddressLimit));
                    break;
                }
                if (!conn->unproved) {
                    break;  // gave its place away while its request was read
                }
                // Moves the connection from one set of counts to the other in one go, so it is
                // never in both. Setting `authenticated` tells Count which set to lower at the
                // end.
                leave_unproved(*conn);
                n_connections.fetch_add(1, std::memory_order_relaxed);
                connections_from.add(conn->address);
                count.authenticated = true;
                conn->credential = *credential;
            }
            if (op == "allocate") {
                const char* full = nullptr;
                auto of_credential = [&] {
                    const auto it = sessions_of_credential.find(*conn->credential);
                    return it == sessions_of_credential.end() ? std::size_t{0} : it->second;
                };
                // At the address cap nothing gives way. At the credential cap an idle session of
                // that same credential may be dropped, and the chain then goes on to the total,
                // which that drop has already lowered by one. With a total cap of 100 and 100
                // sessions, one such drop leaves 99 and no second session is lost.
                if (sessions_from.of(conn->address) >= config.max_sessions_per_address) {
                    full = kAddressSessionLimit;
                } else if (of_credential() >= config.max_sessions_per_credential &&
                           !drop_an_idle_session(*conn->credential)) {
                    full = kCredentialSessionLimit;
                } else if (sessions.size() >= config.max_sessions &&
                           !drop_an_idle_session(std::nullopt)) {
                    full = kSessionLimit;
                }
                if (full) {
                    co_await refuse(*conn, std::string(full));
                    break;
                }
                std::string id = new_session_id();
                // The reference is used up before the reply below suspends. After a co_await the
                // session may have been erased, so code that needs it again has to look it up by
                // id.
                Session& made = sessions[id];
                made.last_active = Clock::now();
                made.owner_address = conn->address;
                made.owner_credential = *conn->credential;
                sessions_from.add(conn->address);
                ++sessions_of_credential[*conn->credential];
                n_sessions.store(sessions.size(), std::memory_order_relaxed);
                json ok = {{"ok", true}, {"sessionId", id}};
                if (!co_await reply(*conn, std::move(ok))) {
                    break;
                }
            } else if (op == "join") {
                const std::string id = member(*message, "sessionId");
                const std::string role = member(*message, "role");
                auto it = sessions.find(id);
                if (it == sessions.end()) {
                    co_await refuse(*conn, std::string(kSessionNotFound));
                    break;
                }
                if (role != "initiator" && role != "responder") {
                    co_await refuse(*conn, std::string("invalid role"));
                    break;
                }
                // While a pipe runs both slots are empty, so without this check a third connection
                // could take a role in a session that is in use.
                if (it->second.piping) {
                    co_await refuse(*conn, std::string("session busy: pipe in use"));
                    break;
                }
                Slot& slot = role == "initiator" ? it->second.initiator : it->second.responder;
                // A role belongs to the connection that joined it for as long
                // as that connection lasts; a device that lost it joins again
                // once the relay has seen it go.
                if (auto held = slot.conn.lock();
                    held && held != conn && held->stream.socket().is_open()) {
                    co_await refuse(*conn, std::string(kRoleTaken));
                    break;
                }
                // Joining again on the same connection lands here as well: it replaces the
                // candidates and clears wants_pipe.
                slot = Slot{conn, relay_client::string_elements(*message, "candidates"), false};
                it->second.last_active = Clock::now();
                joined_session = id;
                joined_initiator = role == "initiator";
                json ok = {{"ok", true}};
                if (!co_await reply(*conn, std::move(ok))) {
                    break;
                }
            } else if (op == "pipe") {
                const std::string id = member(*message, "sessionId");
                auto it = sessions.find(id);
                if (it == sessions.end()) {
                    co_await refuse(*conn, std::string(kSessionNotFound));
                    break;
                }
                // Only the session of this connection's latest join counts, since joined_session
                // is overwritten each time.
                if (id != joined_session) {
                    co_await refuse(*conn, std::string("join the session first"));
                    break;
                }
                co_await open_pipe(conn, id, joined_initiator);
                // No close here, because open_pipe() has closed the connection or seen its pipe
                // end by the time it returns. Once a pipe was asked for, this loop reads no
                // further requests.
                co_return;
            } else {
                co_await refuse(*conn, std::string("unknown op"));
                break;
            }
        }
        conn->stream.close();
    }

    asio::awaitable<void> open_pipe(std::shared_ptr<Conn> conn, std::string id, bool initiator) {
        {
            // The give-way weighs the networks of both ends; the other one's
            // is known once it has joined.
            const Session& asked = sessions.find(id)->second;
            // An end that has not joined yet has no known network, so this end's own stands in for
            // it and the share is then judged by one network alone.
            const auto joined = (initiator ? asked.responder : asked.initiator).conn.lock();
            const std::string& other_network = joined ? joined->address : conn->address;
            if (n_pipes.load(std::memory_order_relaxed) >= config.max_pipes &&
                !drop_a_pipe_for(conn->address, other_network, Clock::now())) {
                co_await refuse(*conn, std::string(kPipeLimit));
                conn->stream.close();
                co_return;
            }
        }
        auto it = sessions.find(id);
        Session& s = it->second;
        Slot& mine = initiator ? s.initiator : s.responder;
        Slot& other = initiator ? s.responder : s.initiator;
        // The role may have passed on or its slot been emptied since the join. Going on would let
        // this connection open a pipe in place of the one that now holds the role.
        if (mine.conn.lock() != conn) {
            co_await refuse(*conn, std::string("replaced by a newer join"));
            conn->stream.close();
            co_return;
        }
        auto peer = other.conn.lock();
        // Whichever end asks first parks here, and the second finds wants_pipe set and does the
        // opening. If the initiator asks first it waits, and the responder's request runs the rest
        // of this function for both.
        if (!(peer && other.wants_pipe && peer->stream.socket().is_open())) {
            using namespace asio::experimental::awaitable_operators;
            mine.wants_pipe = true;
            conn->wake.expires_after(config.control_wait);
            std::error_code ec;
            std::error_code gone_ec;
            // Parked, the device must stay silent: the connection becoming
            // readable means it went away (or broke the protocol), and its
            // role is free at once for its next join.
            auto parked = co_await (
                conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                conn->stream.socket().async_wait(
                    tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, gone_ec)));
            // Index 1 is the socket becoming readable before the timer was done. Setting an error
            // here keeps the timeout refusal below from being sent, since `ec` is clear only when
            // the wait really ran out.
            if (parked.index() == 1 && !conn->paired) {
                ec = asio::error::eof;
            }
            if (!conn->paired) {
                // Timed out, replaced or stopped: the slot is free again.
                auto again = sessions.find(id);
                if (again != sessions.end()) {
                    Slot& slot = initiator ? again->second.initiator : again->second.responder;
                    // Cleared only if this connection still holds the slot, so a newer join is not
                    // wiped out.
                    if (slot.conn.lock() == conn) {
                        slot = Slot{};
                    }
                    again->second.last_active = Clock::now();
                }
                if (!ec && conn->stream.socket().is_open()) {
                    co_await refuse(*conn, std::string("pipe wait timed out"));
                }
                conn->stream.close();
            }
            // The partner's coroutine runs the pipe; this connection stays
            // counted until it ends.
            auto done = conn->pipe_done;
            if (done) {
                co_await done->wait();
            }
            co_return;
        }
        const json ready = {{"ok", true}, {"status", "pipe"}};
        // Each side is told the other's candidates. Both messages are built before the slots are
        // emptied below, which would otherwise lose them.
        const json to_me = {{"op", "peers"}, {"peerCandidates", other.candidates}};
        const json to_peer = {{"op", "peers"}, {"peerCandidates", mine.candidates}};
        auto done = std::make_shared<PipeEnd>(conn->wake.get_executor());
        peer->pipe_done = done;
        // Set before the timer is cancelled, together with pipe_done: the parked coroutine wakes
        // from the cancel and reads both to tell a pairing from a stop or a timeout.
        peer->paired = true;
        peer->wake.cancel();
        // From here on `piping` is what keeps the session from being swept or dropped, as the
        // slots no longer point to a live connection.
        s.piping = true;
        mine = Slot{};
        other = Slot{};
        auto info = std::make_shared<PipeInfo>(
            PipeInfo{conn, peer, Clock::now(), conn->address, peer->address});
        // No co_await lies between the cap check at the top and this count, so two pipes cannot
        // both take the last free place.
        count_pipe(*info);
        const auto listed = pipes.insert(pipes.end(), info);
        // The first failed send skips the rest, and no pump starts unless both ends got both
        // messages. Bytes from the other device can thus not arrive ahead of a reply.
        bool ok = co_await reply(*conn, ready);
        ok = ok && co_await reply(*conn, to_me);
        ok = ok && co_await reply(*peer, ready);
        ok = ok && co_await reply(*peer, to_peer);
        if (ok) {
            // Two directions are running: the first pump to end brings this to 1 and the second to
            // 0, which fires `done`. A device that has finished sending can so still receive.
            auto running = std::make_shared<int>(2);
            asio::co_spawn(conn->wake.get_executor(), pump(conn, peer, running, done, info),
                           asio::detached);
            asio::co_spawn(conn->wake.get_executor(), pump(peer, conn, running, done, info),
                           asio::detached);
            co_await done->wait();
        } else {
            // The partner's coroutine waits on `done`; without this it would stay parked after a
            // failed start.
            done->finish();
        }
        close_pipe(*info);
        pipes.erase(listed);
        // Looked up again because the earlier reference was taken before the waits. Once `piping`
        // is false the two devices can join this session anew, and the idle time starts over.
        if (auto again = sessions.find(id); again != sessions.end()) {
            again->second.piping = false;
            again->second.last_active = Clock::now();
        }
    }

    // One direction of a pipe: one buffer, read then write, so a slow reader
    // holds back its writer instead of filling memory.
    asio::awaitable<void> pump(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to,
                               std::shared_ptr<int> running, std::shared_ptr<PipeEnd> done,
                               std::shared_ptr<PipeInfo> info) {
        auto self = shared_from_this();
        std::vector<std::uint8_t> buf(config.pipe_buffer);
        bool clean_end = false;
        for (;;) {
            std::error_code ec;
            const std::size_t n = co_await from->stream.socket().async_read_some(
                asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                clean_end = ec == asio::error::eof;
                break;
            }
            // Writes all n bytes before the next read, so each direction holds at most one buffer
            // of pipe_buffer bytes and a pipe holds two.
            co_await asio::async_write(to->stream.socket(), asio::buffer(buf.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                break;
            }
            bytes_piped.fetch_add(n, std::memory_order_relaxed);
            // Both directions share this time, so traffic one way is enough to keep the pipe from
            // counting as silent.
            info->last_byte = Clock::now();
        }
        std::error_code ignored;
        if (clean_end) {
            // Pass the half-close on; the other direction may still be talking.
            to->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        } else {
            // Closing both ends makes the other pump's pending read or write fail too, so it also
            // finishes and `running` can reach 0.
            from->stream.close();
            to->stream.close();
        }
        if (--*running == 0) {
            done->finish();
        }
    }
};

std::optional<std::string> start_warning(const ServerConfig& config) {
    if (!config.credential.empty()) {
        return std::nullopt;
    }
    return std::string(
        "warning: no credential set (CRVN_RELAY_CREDENTIAL or --credential-file): this relay "
        "serves anyone who sends no proof");
}

// Lets the kernel notice a device that vanished without closing its connection, which a parked or
// silent socket would not show. The idle time and interval are passed on as plain counts, and the
// socket options read them as seconds. Failures are ignored; the connection then works with the
// system's settings.
void keep_alive(tcp::socket& socket, const ServerConfig& config) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    const int idle = static_cast<int>(config.keepalive_idle.count());
    const int interval = static_cast<int>(config.keepalive_interval.count());
    const int count = config.keepalive_count;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Turns an address into the key the per-network caps use. For IPv4 the last byte is zeroed, so
// hosts ending in 5 and 77 share one key; for IPv6 the last 8 of 16 bytes are. A v4-mapped IPv6
// address is unwrapped first, otherwise all of them would fall under one /64.
std::string network_of(const asio::ip::address& address) {
    asio::ip::address a = address;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    if (a.is_v4()) {
        auto bytes = a.to_v4().to_bytes();
        bytes[3] = 0;
        return asio::ip::address_v4(bytes).to_string() + "/24";
    }
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

// Opening the acceptor can throw, for instance when the port is taken, and then no server exists.
// The two loops are only queued here and begin once the io_context runs.
RelayServer::RelayServer(asio::io_context& io, tcp::endpoint listen, ServerConfig config)
    : state_(std::make_shared<State>(io, listen, std::move(config))) {
    asio::co_spawn(io, state_->accept_loop(), asio::detached);
    asio::co_spawn(io, state_->sweep_loop(), asio::detached);
}

RelayServer::~RelayServer() {
    stop();
}

// Gives the port actually bound, which differs from the requested one when that was 0. Throws once
// stop() has closed the acceptor.
tcp::endpoint RelayServer::local_endpoint() const {
    return state_->acceptor.local_endpoint();
}

// Can be called more than once, as the destructor calls it too. The flag is set before anything is
// closed, so a loop that wakes from it sees `stopped` and leaves. It does not wait: the coroutines
// finish as the loop goes on running.
void RelayServer::stop() {
    if (state_->stopped) {
        return;
    }
    state_->stopped = true;
    std::error_code ignored;
    state_->acceptor.close(ignored);
    state_->sweeper.cancel();
    for (auto& weak : state_->open) {
        if (auto conn = weak.lock()) {
            conn->stream.close();
            // A parked device waits on this timer, and cancelling it ends the wait without a
            // timeout refusal.
            conn->wake.cancel();
        }
    }
}

void RelayServer::sweep(Clock::time_point now) {
    state_->sweep(now);
}

// Sessions, connections, pipes and unauthenticated are the numbers at this moment; bytes piped and
// refused are running totals. Each is loaded on its own, so they need not belong to the same
// instant if the loop runs on another thread.
Stats RelayServer::stats() const {
    return Stats{state_->n_sessions.load(), state_->n_connections.load(),
                 state_->n_pipes.load(),    state_->bytes_piped.load(),
                 state_->refused.load(),    state_->n_unauthenticated.load()};
}

}  // namespace crvn::relay_server
