#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/random.h>
#include <crvn/tcp_transfer/commits.h>
#include <crvn/tcp_transfer/held_file.h>
#include <crvn/tcp_transfer/offer.h>
#include <crvn/tcp_transfer/receiver.h>
#include <crvn/tcp_transfer/target_path.h>
#include <crvn/transfer_hub/batch.h>
#include <crvn/transfer_hub/hub_tasks.h>
#include <crvn/transfer_hub/inbound_session.h>
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/oneshot_sender.h>
#include <crvn/transfer_hub/outbound_session.h>
#include <crvn/transfer_hub/pairing_tcp.h>
#include <crvn/transfer_hub/trust_probe.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include "clock_wait.h"

namespace crvn::transfer_hub {
namespace {

using tcp_transfer::TransferError;
using tcp_transfer::TransferResult;
using Kind = TransferError::Kind;
using Clock = std::chrono::steady_clock;

struct AuthenticatedPeer {
    std::string id;
    std::optional<ProbeNonce> nonce;
    // Keeps other probes of the peer from leaving this device until the
    // handshake has used the nonce of this session's probe.
    std::optional<HandshakeProbeHold> probe_hold;
    // Paired by an answer not proved on its pipe: admitted for the handshake
    // to prove it, with the binding of that pairing.
    bool provisional = false;
};

TransferResult<AuthenticatedPeer> authenticate_relay_peer(const proto::Frame& first,
                                                          const std::string& peer_text,
                                                          HubShared& hub) {
    auto exchange = tcp_transfer::parse_key_exchange(first.payload());
    if (!exchange) {
        return std::unexpected(std::move(exchange.error()));
    }
    if (!exchange->identity_key) {
        log::warn(kLogTarget, "relay inbound rejected: peer did not present an identity key (v2)",
                  {{"event", "inbound_probe_rejected"}, {"peer", peer_text}});
        return std::unexpected(TransferError::untrusted());
    }
    const crypto::Key32& key = *exchange->identity_key;
    const std::string derived = crypto::device_id_from_key(key);
    if (!hub.is_trusted_id(derived) && !hub.provisional_binding(derived).empty()) {
        log::info(
            kLogTarget, "relay inbound peer paired provisionally; its handshake proves it",
            {{"event", "relay_inbound_provisional"}, {"peer", peer_text}, {"derived", derived}});
        return AuthenticatedPeer{derived, std::nullopt, std::nullopt, true};
    }
    if (!hub.is_trusted_id(derived)) {
        log::warn(kLogTarget, "relay inbound rejected: identity not in trust store",
                  {{"event", "inbound_probe_rejected"}, {"peer", peer_text}, {"derived", derived}});
        return std::unexpected(TransferError::untrusted());
    }
    log::info(
        kLogTarget, "relay inbound peer authenticated from KeyExchange identity key",
        {{"event", "relay_inbound_identity_derived"}, {"peer", peer_text}, {"derived", derived}});
    return AuthenticatedPeer{derived, std::nullopt, std::nullopt};
}

asio::awaitable<TransferResult<AuthenticatedPeer>> authenticate_by_probe(
    const asio::ip::tcp::endpoint& peer, const std::string& peer_text,
    const std::optional<std::string>& expected_peer_id, HubSharedPtr hub) {
    const std::string address = peer_ip_text(peer);
    std::vector<ProbeCandidate> candidates;
    if (expected_peer_id) {
        candidates.push_back({*expected_peer_id, address, peer.port()});
    } else {
        candidates = hub->probe_candidates(address);
    }
    const std::size_t probed = std::min(candidates.size(), kMaxProbeCandidates);
    for (std::size_t i = 0; i < probed; ++i) {
        const auto& candidate = candidates[i];
        // The peer's probes are held only once the peer itself has answered:
        // a dialler that merely comes from somewhere, and stalls the probe
        // sent back there, never keeps the probe the peer's own sends need.
        auto probe = probe_peer_trust(candidate.host, candidate.peer_id, candidate.port, hub);
        const ProbeOutcome outcome = co_await std::move(probe);
        // A signed answer of the peer itself: a send to it meanwhile uses it,
        // since no other probe of that peer may leave while this handshake
        // holds it.
        if (outcome.verdict != TrustVerdict::Unknown) {
            hub->set_probe_verdict(candidate.peer_id, outcome.verdict);
        }
        if (outcome.verdict == TrustVerdict::Trusted) {
            AuthenticatedPeer found{candidate.peer_id, outcome.nonce, std::nullopt};
            found.probe_hold.emplace(hub, candidate.peer_id);
            co_return found;
        }
    }
    log::warn(kLogTarget, "inbound transfer rejected: no authenticated trust probe",
              {{"event", "inbound_probe_rejected"},
               {"peer", peer_text},
               {"candidates", static_cast<std::uint64_t>(candidates.size())}});
    co_return std::unexpected(TransferError::untrusted());
}

// Completes when the peer closes the connection (or sends anything, which
// it must not while it waits for the answer to its offer).
asio::awaitable<TransferError> peer_gone(session::Stream& stream) {
    std::uint8_t byte = 0;
    auto read = stream.read_some(std::span<std::uint8_t>(&byte, 1));
    auto got = co_await std::move(read);
    if (!got) {
        co_return TransferError::io(with_marker_text(std::move(got.error())));
    }
    co_return TransferError::protocol("data before the offer was answered");
}

asio::awaitable<std::optional<bool>> receive_decision(OneShot<bool> decision) {
    auto wait = decision.recv();
    std::optional<bool> value = co_await std::move(wait);
    co_return value;
}

// The user's answer (a closed channel declines), or the error that ended the
// connection first.
asio::awaitable<TransferResult<bool>> wait_for_decision(OneShot<bool> decision,
                                                        frame::FramedChannel& channel) {
    using namespace asio::experimental::awaitable_operators;
    auto answer = receive_decision(std::move(decision));
    auto gone = peer_gone(channel.stream());
    auto race = std::move(answer) || std::move(gone);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0) {
        co_return std::get<0>(outcome).value_or(false);
    }
    co_return std::unexpected(std::move(std::get<1>(outcome)));
}

// Declines the offer on the wire: the sender's queue takes it as final.
asio::awaitable<TransferResult<void>> decline_offer(frame::FramedChannel& channel,
                                                    const proto::FileOfferBody& offer) {
    auto refuse = tcp_transfer::write_file_accept(channel, offer, false, proto::ChunkBitmap{});
    co_return co_await std::move(refuse);
}

}  // namespace

bool is_clean_end(const TransferError& error) {
    if (error.kind() == Kind::Io) {
        return true;
    }
    const auto* channel = error.session_error();
    return channel != nullptr && channel->io_error() != nullptr;
}

bool is_orderly_end(const TransferError& error) {
    const session::IoError* io = error.io_error();
    if (const auto* channel = error.session_error(); channel != nullptr) {
        io = channel->io_error();
    }
    return io != nullptr && io->kind == session::IoError::Kind::Eof;
}

bool ended_with_mark(const TransferError& error, const frame::FramedChannel& channel) {
    const auto cut = channel.unfinished_header();
    return is_orderly_end(error) && cut.size() == 1 && cut[0] == kBatchEndMark;
}

asio::awaitable<tcp_transfer::TransferResult<void>> run_inbound_session(
    frame::FramedChannel channel, proto::Frame first_frame, asio::ip::tcp::endpoint peer,
    HubSharedPtr shared, std::optional<std::string> expected_peer_id, bool via_relay) {
    auto session = run_inbound_session(std::move(channel), std::move(first_frame), std::move(peer),
                                       std::move(shared), std::move(expected_peer_id), via_relay,
                                       InboundSessionTiming{});
    TransferResult<void> result = co_await std::move(session);
    co_return result;
}

asio::awaitable<tcp_transfer::TransferResult<void>> run_inbound_session(
    frame::FramedChannel channel, proto::Frame first_frame, asio::ip::tcp::endpoint peer,
    HubSharedPtr hub, std::optional<std::string> expected_peer_id, bool via_relay,
    InboundSessionTiming timing, InboundAdmission admit) {
    const std::string peer_text = peer_address_text(peer);
    const std::string address = peer_ip_text(peer);
    const platform::Clock& clock = hub->clock();

    // Nothing of the hub's own state (its phase, the primary session's
    // lists) changes for a peer that has not authenticated itself: a stray or
    // hostile connection must not touch what another transfer shows.

    // Who the peer is.
    std::optional<AuthenticatedPeer> authenticated;
    if (via_relay) {
        auto found = authenticate_relay_peer(first_frame, peer_text, *hub);
        if (!found) {
            co_return std::unexpected(std::move(found.error()));
        }
        authenticated.emplace(std::move(*found));
    } else {
        auto probe = authenticate_by_probe(peer, peer_text, expected_peer_id, hub);
        auto found = co_await std::move(probe);
        if (!found) {
            co_return std::unexpected(std::move(found.error()));
        }
        authenticated.emplace(std::move(*found));
    }
    const std::string peer_id = authenticated->id;

    // Its binding.
    auto identity = hub->local_identity();
    if (!identity) {
        co_return std::unexpected(TransferError::protocol("identity unavailable"));
    }
    crypto::Bytes binding =
        authenticated->provisional ? hub->provisional_binding(peer_id) : hub->sas_binding(peer_id);
    log::info(kLogTarget, "selected peer binding for inbound authentication",
              {{"event", "transfer_auth_binding_selected"},
               {"peer", peer_text},
               {"resolved_id", peer_id},
               {"explicit_peer_id", expected_peer_id.has_value()},
               {"sas_binding_present", !binding.empty()}});
    if (binding.empty()) {
        log::warn(
            kLogTarget, "inbound transfer rejected: peer has no SAS binding (legacy trust row)",
            {{"event", "transfer_rebind_required"}, {"peer", peer_text}, {"resolved_id", peer_id}});
        co_return std::unexpected(TransferError::rebind_required());
    }

    // The handshake, with this session's own probe nonce, used once.
    tcp_transfer::HandshakeContext context;
    if (authenticated->nonce) {
        auto nonce = std::make_shared<std::optional<ProbeNonce>>(authenticated->nonce);
        context.probe_nonce_source = [nonce]() { return std::exchange(*nonce, std::nullopt); };
    }
    context.expected_peer_id = peer_id;
    context.sas_binding = std::move(binding);
    context.identity_key = std::make_shared<const crypto::IdentityKey>(std::move(*identity));
    context.recorded_identity_key = hub->trusted_identity_key(peer_id);
    // A provisional device is proved by its signature alone: the SAS tag
    // mode proves only the code, which every holder of the QR text has.
    context.downgrade_allowed = !authenticated->provisional;
    context.timeouts = timing.handshake;
    auto handshake =
        tcp_transfer::handshake_as_responder(channel, std::move(first_frame), std::move(context));
    auto keys = co_await std::move(handshake);
    authenticated->probe_hold.reset();
    if (!keys) {
        co_return std::unexpected(std::move(keys.error()));
    }
    if (authenticated->provisional && keys->mode == tcp_transfer::AuthMode::Sigma) {
        // Key and pairing code both proved: the engine may now trust it. This
        // batch still waits for the user, as every batch does.
        log::info(kLogTarget, "provisional pairing proved by a session handshake",
                  {{"event", "provisional_pairing_proved"}, {"peer", peer_id}});
        hub->note_provisional_proved(peer_id);
    }
    // A slot is taken only now: connections that never authenticate (idle,
    // stalled in the probe or the handshake) keep no trusted peer out.
    if (admit && !admit(peer_id)) {
        log::warn(kLogTarget, "rejecting inbound: transfer busy", {{"peer", peer_id}});
        co_return std::unexpected(TransferError::protocol("busy"));
    }

    // The first offer. Until it comes there is no batch here: a sender that
    // goes before offering (canceled while its disk held it up, or cut off)
    // leaves the hub showing the batch before, not a failure of it.
    auto read_first = tcp_transfer::read_offer(channel);
    auto timed_first = detail::until_deadline(clock, clock.now_steady() + timing.first_offer,
                                              timing.clock_poll, std::move(read_first));
    auto first_offer = co_await std::move(timed_first);
    if (!first_offer) {
        co_return std::unexpected(TransferError::idle_timeout());
    }
    if (!*first_offer) {
        co_return std::unexpected(std::move(first_offer->error()));
    }
    const proto::FileOfferBody offer = std::move(**first_offer);
    if (keys->mode == tcp_transfer::AuthMode::Sigma && keys->peer_identity_key) {
        hub->record_observed_identity(peer_id, *keys->peer_identity_key);
    }

    // This batch's own figures; nothing an earlier batch left in the hub
    // flows into them.
    const OfferTag tag = parse_offer_tag(offer.offer_tag);
    const auto& header = tag.header;
    const std::uint32_t file_count = header ? std::max<std::uint32_t>(header->file_count, 1) : 1;
    const std::uint64_t announced_total =
        header && header->total_bytes != 0 ? header->total_bytes : offer.size;

    // The same batch again from a sender whose batch this device canceled:
    // the sender only lost its connection, so it tries again; declining ends
    // the batch there for good, and the user is not asked a second time. The
    // hub goes on showing that batch's end: no batch of its own begins here.
    const std::string batch_key =
        canceled_receive_key(offer.name, offer.size, file_count, announced_total);
    if (hub->receive_canceled_recently(peer_id, batch_key)) {
        log::info(kLogTarget, "inbound offer of a batch canceled here declined",
                  {{"event", "receive_canceled_offer_declined"},
                   {"peer", peer_id},
                   {"name", offer.name},
                   {"size", offer.size}});
        auto decline = decline_offer(channel, offer);
        co_return co_await std::move(decline);
    }

    // A batch: from here on this session speaks for the hub.
    hub->clear_session_lists();
    hub->set_phase(TransferPhase::Preparing);
    hub->file_count.store(file_count, std::memory_order_relaxed);
    hub->total_bytes.store(announced_total, std::memory_order_relaxed);
    hub->bytes_done.store(0, std::memory_order_relaxed);

    const std::string offer_id = crypto::random_uuid_v4();
    auto session = TransferSession::create(peer_id, true, clock);
    session->set_phase(TransferPhase::Preparing);
    session->set_peer_label(address);
    session->file_count.store(file_count, std::memory_order_relaxed);
    session->bytes_total.store(std::max(announced_total, offer.size), std::memory_order_relaxed);
    SessionRegistration registration(hub, session);

    auto [decision_tx, decision_rx] = OneShotSender<bool>::make();
    PendingOffer pending;
    pending.offer_id = offer_id;
    pending.name = offer.name;
    pending.peer_host = address;
    pending.peer_id = peer_id;
    pending.size = offer.size;
    pending.session = session;
    pending.decision = std::move(decision_tx);
    PendingOfferRegistration offer_registration(hub, std::move(pending));
    log::info(kLogTarget, "inbound offer pending (P-09)",
              {{"offer_id", offer_id}, {"name", offer.name}, {"size", offer.size}});
    hub->set_last_error("inbound_offer_pending name=" + offer.name +
                        " size=" + std::to_string(offer.size) + " from=" + address);

    // The user's decision.
    auto decide = wait_for_decision(decision_rx, channel);
    auto decision = co_await std::move(decide);
    offer_registration.remove();
    if (!decision) {
        session->set_phase(TransferPhase::Failed);
        hub->apply_session_state(*session);
        registration.finish();
        co_return std::unexpected(std::move(decision.error()));
    }
    if (!*decision) {
        auto decline = decline_offer(channel, offer);
        auto declined = co_await std::move(decline);
        if (!declined) {
            co_return declined;
        }
        session->set_phase(TransferPhase::Canceled);
        registration.finish();
        hub->set_phase(TransferPhase::Canceled);
        co_return TransferResult<void>{};
    }

    // Acceptance: every file of the batch into the inbox.
    session->set_phase(TransferPhase::Transferring);
    hub->apply_session_state(*session);
    std::filesystem::path inbox = hub->inbox_dir();
    if (inbox.empty()) {
        inbox = ".";
    }
    std::error_code ignored;
    std::filesystem::create_directories(inbox, ignored);

    const auto start = clock.now_steady();
    const std::uint64_t expected_total =
        std::max(session->bytes_total.load(std::memory_order_relaxed), offer.size);
    std::uint64_t completed = 0;
    session->pause_flag()->store(false);
    session->cancel_flag()->store(false);
    const std::optional<std::uint64_t> batch_count = tag.announced_count;
    std::uint64_t file_index = 1;
    auto& counters = hub->transfer_counters();
    // The hub's threads, held while the batch runs (none without a started
    // hub: the session then starts its own).
    const std::shared_ptr<HubWorkers> workers = hub->workers();
    std::optional<tcp_transfer::TransferWorkers> own_workers;
    tcp_transfer::TransferWorkers& transfer_workers =
        workers ? workers->transfer : own_workers.emplace();

    auto fail_batch = [&](TransferError error) -> TransferResult<void> {
        // Canceled here (the hub marked the session and raised its flag): the
        // batch ends canceled, and its sender's next offer of it is declined.
        if (session->batch_canceled() || session->cancel_flag()->load() ||
            session->phase() == TransferPhase::Canceled) {
            session->set_phase(TransferPhase::Canceled);
            hub->note_canceled_receive(peer_id, batch_key);
        } else {
            session->set_phase(TransferPhase::Failed);
        }
        hub->apply_session_state(*session);
        registration.finish();
        return std::unexpected(std::move(error));
    };
    // Canceled since the user accepted: the clear of the flag above must not
    // let the batch in after it.
    if (session->batch_canceled()) {
        co_return fail_batch(TransferError::canceled());
    }

    // Each received file up to the bitmap-save interval is committed
    // (flushed, checked, moved into place, its folder flushed) by these while
    // the next one arrives; its path is listed from the file's start, but it
    // counts as received, and stays listed once the batch has ended, only once
    // it is committed.
    const auto executor = co_await asio::this_coro::executor;
    auto made_commits = tcp_transfer::FileCommits::create(executor, transfer_workers);
    if (!made_commits) {
        co_return fail_batch(TransferError::io(session::IoError::from_code(made_commits.error())));
    }
    tcp_transfer::FileCommits& commits = **made_commits;
    // Bytes of the files received in full, committed or not.
    std::uint64_t received_bytes = 0;
    // Files received in full: a batch of empty files has received some, and
    // its sender counts them delivered, though no byte came.
    std::uint64_t received_files = 0;
    // The first file that could not be committed ends the batch.
    std::optional<TransferError> commit_failure;
    // What each file under way was offered as, so that a landed one is
    // remembered for a retry should the batch fail.
    std::map<std::filesystem::path, std::pair<std::string, proto::Digest>> offered_as;
    LandedFiles& remembered = hub->landed_files();
    auto land = [&](const std::filesystem::path& planned, std::uint64_t size,
                    const std::filesystem::path& landed) {
        counters.files_received.fetch_add(1, std::memory_order_relaxed);
        completed += size;
        if (auto it = offered_as.find(planned); it != offered_as.end()) {
            remembered.remember(peer_id, it->second.first, landed, size, it->second.second);
            offered_as.erase(it);
        }
        // Where the data really went: a file that appeared at the target
        // meanwhile sends it to a numbered name beside it.
        session->set_current_path(landed);
        session->deliver_path(planned, landed);
        hub->sync_primary_session(session);
    };
    auto settle_commits = [&] {
        for (auto& outcome : commits.take_outcomes()) {
            if (!outcome.landed) {
                if (!commit_failure) {
                    commit_failure = std::move(outcome.landed.error());
                }
                continue;
            }
            land(outcome.target, outcome.size, *outcome.landed);
        }
    };

    // A file this peer's failed batch landed and that is still here as it
    // landed is confirmed where it is: no byte moves and no second copy is
    // made. Otherwise the file goes to a free name.
    std::optional<std::filesystem::path> held_at;
    auto place = [&](const proto::FileOfferBody& file, const std::string& name) {
        held_at = remembered.take(peer_id, name, file.size, file.sha256);
        if (held_at) {
            return *held_at;
        }
        auto path = tcp_transfer::unique_target_path(inbox, name);
        offered_as[path] = {name, file.sha256};
        return path;
    };

    proto::FileOfferBody current = offer;
    std::string safe_name = tcp_transfer::safe_relative_name(current.name);
    std::filesystem::path target = place(current, safe_name);
    session->set_current_path(target);
    session->begin_path(target);
    session->push_name(safe_name);
    hub->apply_session_state(*session);

    for (;;) {
        // A large file's own receive flushes it while it reads it back, and
        // commits it: the smaller ones before it land first.
        const bool handed_over = current.size <= tcp_transfer::kBitmapSaveInterval;
        // The sender counts the batch as delivered on the last file's final
        // Ack: every earlier file is committed before that file is taken,
        // and its own final Ack waits for its data and bitmap on the device.
        // A batch without a count may end after any file.
        const bool last = !batch_count || file_index >= *batch_count;
        if (!handed_over || last) {
            auto drain = commits.drain();
            co_await std::move(drain);
            settle_commits();
            if (commit_failure) {
                co_return fail_batch(std::move(*commit_failure));
            }
        }
        tcp_transfer::InboundProgress progress;
        progress.base = received_bytes;
        progress.total = std::max(expected_total, received_bytes + current.size);
        progress.session = session;
        progress.sink = hub;
        progress.start = start;
        if (held_at) {
            auto confirm = tcp_transfer::confirm_held_file(channel, current);
            auto confirmed = co_await std::move(confirm);
            if (!confirmed) {
                auto drain = commits.drain();
                co_await std::move(drain);
                settle_commits();
                co_return fail_batch(commit_failure ? std::move(*commit_failure)
                                                    : std::move(confirmed.error()));
            }
            log::info(kLogTarget, "inbound file already held from an earlier attempt",
                      {{"path", held_at->string()}, {"size", current.size}});
            counters.files_already_held.fetch_add(1, std::memory_order_relaxed);
            received_bytes += current.size;
            ++received_files;
            land(*held_at, current.size, *held_at);
            // Remembered again, should this attempt fail as well.
            remembered.remember(peer_id, safe_name, *held_at, current.size, current.sha256);
            tcp_transfer::report_inbound_progress(progress, current.size, current.size);
        } else {
            tcp_transfer::ReceiveStats stats;
            tcp_transfer::ReceiveOptions options;
            options.inbox = inbox;
            options.stats = &stats;
            options.workers = &transfer_workers;
            options.commits = handed_over ? &commits : nullptr;
            options.durable_final_ack = !handed_over || last;
            auto receive = tcp_transfer::receive_file(channel, keys->session_key, current, target,
                                                      std::move(progress), session->pause_flag(),
                                                      session->cancel_flag(), options);
            auto received = co_await std::move(receive);
            counters.data_frames_received.fetch_add(stats.data_frames, std::memory_order_relaxed);
            counters.chunks_resumed.fetch_add(stats.chunks_held, std::memory_order_relaxed);
            const auto held = static_cast<std::uint64_t>(stats.longest_hold.count());
            auto longest = counters.longest_ack_hold_ns.load(std::memory_order_relaxed);
            while (held > longest && !counters.longest_ack_hold_ns.compare_exchange_weak(
                                         longest, held, std::memory_order_relaxed)) {
            }
            if (!received) {
                // The files before it still land; the first failure is reported.
                auto drain = commits.drain();
                co_await std::move(drain);
                settle_commits();
                co_return fail_batch(commit_failure ? std::move(*commit_failure)
                                                    : std::move(received.error()));
            }
            received_bytes += current.size;
            ++received_files;
            if (!handed_over) {
                land(target, current.size, *received);
            }
        }
        settle_commits();
        if (commit_failure) {
            auto drain = commits.drain();
            co_await std::move(drain);
            settle_commits();
            co_return fail_batch(std::move(*commit_failure));
        }

        const bool more_announced = batch_count && file_index < *batch_count;
        const auto limit = more_announced ? timing.next_offer_announced : timing.next_offer_last;
        auto read_next = tcp_transfer::read_offer(channel);
        auto timed_next = detail::until_deadline(clock, clock.now_steady() + limit,
                                                 timing.clock_poll, std::move(read_next));
        auto next = co_await std::move(timed_next);
        if (!next) {
            break;  // no further offer in time: the batch is complete
        }
        if (!*next) {
            const TransferError& error = next->error();
            // The peer closing the connection ends the batch once every
            // announced file is here. Before that, only a sender that ended
            // in order has ended it: it tried every item and skipped those
            // it could not read. A reset is a cancel or a lost sender. A
            // relay ends both alike, so there the sender's end mark, the
            // last byte before its end, says it ended in order.
            const bool ended_short =
                more_announced && received_files > 0 &&
                (via_relay ? ended_with_mark(error, channel) : is_orderly_end(error));
            if (is_clean_end(error) && received_files > 0 && (!more_announced || ended_short)) {
                log::info(kLogTarget, "inbound peer closed after file(s) — batch complete",
                          {{"error", transfer_error_text(error)}});
                if (ended_short) {
                    // What the sender skipped, as it counts them.
                    const std::uint64_t missing = *batch_count - file_index;
                    session->failed_files.store(
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(missing, UINT32_MAX)),
                        std::memory_order_relaxed);
                    log::warn(kLogTarget, "inbound batch ended with files skipped by its sender",
                              {{"received", received_files}, {"skipped", missing}});
                }
                break;
            }
            auto drain = commits.drain();
            co_await std::move(drain);
            settle_commits();
            co_return fail_batch(commit_failure ? std::move(*commit_failure)
                                                : TransferError(error));
        }
        current = std::move(**next);
        file_index = file_index == UINT64_MAX ? file_index : file_index + 1;
        safe_name = tcp_transfer::safe_relative_name(current.name);
        session->push_name(safe_name);
        hub->sync_primary_session(session);
        target = place(current, safe_name);
        if (!held_at && commits.holds(target)) {
            // The same name again before the first one has moved into place:
            // its move comes first, so the name is numbered as it would be.
            auto drain = commits.drain();
            co_await std::move(drain);
            settle_commits();
            if (commit_failure) {
                co_return fail_batch(std::move(*commit_failure));
            }
            offered_as.erase(target);
            target = place(current, safe_name);
        }
        session->begin_path(target);
        hub->sync_primary_session(session);
    }

    auto drain = commits.drain();
    co_await std::move(drain);
    settle_commits();
    if (commit_failure) {
        co_return fail_batch(std::move(*commit_failure));
    }
    // The batch is whole here: its sender sends none of it again.
    remembered.forget_peer(peer_id);
    const std::uint64_t final_bytes = std::max(expected_total, completed);
    session->record_throughput(final_bytes, final_bytes, start);
    session->set_phase(TransferPhase::Completed);
    hub->apply_session_state(*session);
    registration.finish();
    log::info(kLogTarget, "inbound batch complete",
              {{"files", session->file_count.load(std::memory_order_relaxed)}});
    channel.close();
    co_return TransferResult<void>{};
}

}  // namespace crvn::transfer_hub
