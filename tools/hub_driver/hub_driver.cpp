// crvn_hub_driver: one device as a process, for scenario tests and
// benchmarks across network namespaces. It plays the engine's part over the
// hub's API: its own identity, trust rows in trust.json, task records in
// tasks.json, an inbox under its data folder, and a hub listening on the
// given address. It takes one command per line on stdin and prints what
// changes, one machine-readable line each:
//
//   ready id=ID pubkey=HEX port=P
//   hub phase=NAME | session id=S dir=in|out peer=P phase=NAME
//   session_end id=S phase=NAME done=N total=N
//   offer id=O peer=P size=N name=N | offer_gone id=O
//   pack to=P files=N bytes=N name=TEXT | pack none
//   verdict PEER trusted|untrusted|unknown | receive_pending 0|1
//   pairing_offer from=ID | pairing_ack from=ID | pairing_reject from=ID
//   pairing_text dropped: REASON (an answer the pairing machine refused)
//   diag TEXT | log LINE | stats ... | ok CMD | err CMD TEXT
//
// Commands:
//   trust ID PUBKEY BINDING|-     add (or update) a trust row; "-" for no binding
//   revoke ID                     mark the row revoked
//   peer ID HOST PORT             the peer list entry for a device
//   probe ID HOST PORT            ask the hub for a trust verdict
//   send ID HOST PORT FILE...     queue a batch
//   accept | reject               the first pending offer
//   cancel | pause | resume       every session
//   pull HOST PORT ID             dial a sender that holds a batch for us
//   pair HOST PORT ID SAS         offer pairing over TCP
//   pair_confirm | pair_decline   answer the parked inbound pairing offer
//   pair_cancel                   give up the pairing this device offered
//   ack HOST PORT FROM TO SAS     send a pairing acknowledgement frame as given
//   limit N                       the hub's transfer limit
//   stop | start                  stop the hub, start it again (same port)
//   stats | quit
//   heap                          what the allocator holds: "heap arenas=N in_use=B
//                                 free=B free_main=B free_threads=B mmapped=B"

#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/crypto/keys.h>
#include <crvn/discovery/discovered_peer.h>
#include <crvn/discovery/pairing_tcp.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/pairing/pairing_machine.h>
#include <crvn/platform/clock.h>
#include <crvn/store/task_store.h>
#include <crvn/store/trust_store.h>
#include <crvn/transfer_hub/hub_thread.h>
#include <crvn/transfer_hub/outbound_session.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace hub = crvn::transfer_hub;
using crvn::session::phase_name;

std::mutex out_mutex;

void emit(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << '\n' << std::flush;
}

class LineSink final : public crvn::log::Sink {
  public:
    void write(const crvn::log::Record& record) override {
        emit("log " + crvn::log::format(record));
    }
};

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

std::optional<std::uint16_t> port_of(const std::string& text) {
    try {
        const unsigned long v = std::stoul(text);
        if (v <= 65535) {
            return static_cast<std::uint16_t>(v);
        }
    } catch (...) {
    }
    return std::nullopt;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif
#else
constexpr bool kGlibcHeap = true;
#endif

long long xml_size(const std::string& line) {
    const auto at = line.find("size=\"");
    return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + 6);
}

// The allocator's own account, from malloc_info: bytes its arenas have from
// the system, what of that lies free in its bins (main arena and the
// per-thread ones apart; in_use is the rest, each arena's top included), and
// the blocks it mapped one by one. Benchmarks set
// it beside the resident figures to tell live memory from memory held free.
std::string heap_line() {
    // Under a sanitizer the heap is not glibc's: malloc_info would walk
    // arenas never set up.
    if constexpr (!kGlibcHeap) {
        return "heap unavailable";
    }
    char* text = nullptr;
    std::size_t length = 0;
    FILE* out = ::open_memstream(&text, &length);
    if (out == nullptr) {
        return "heap unavailable";
    }
    ::malloc_info(0, out);
    std::fclose(out);
    std::istringstream in(std::string(text, length));
    std::free(text);
    long long system = 0, free_main = 0, free_threads = 0, mmapped = 0;
    int arenas = 0;
    int heap = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.find("<heap nr=") != std::string::npos) {
            heap = std::atoi(line.c_str() + line.find("nr=\"") + 4);
            ++arenas;
        } else if (line.find("</heap>") != std::string::npos) {
            heap = -1;
        } else if (heap >= 0 && (line.find("<total type=\"fast\"") != std::string::npos ||
                                 line.find("<total type=\"rest\"") != std::string::npos)) {
            (heap == 0 ? free_main : free_threads) += xml_size(line);
        } else if (heap >= 0 && line.find("<system type=\"current\"") != std::string::npos) {
            system += xml_size(line);
        } else if (heap < 0 && line.find("<total type=\"mmap\"") != std::string::npos) {
            mmapped = xml_size(line);
        }
    }
    const long long free_bytes = free_main + free_threads;
    return "heap arenas=" + std::to_string(arenas) +
           " in_use=" + std::to_string(system - free_bytes + mmapped) +
           " free=" + std::to_string(free_bytes) + " free_main=" + std::to_string(free_main) +
           " free_threads=" + std::to_string(free_threads) + " mmapped=" + std::to_string(mmapped);
}

struct Device {
    std::shared_ptr<crvn::crypto::IdentityKey> key;
    std::string id;
    std::string name;
    fs::path data;
    hub::HubSharedPtr shared;
    crvn::trust_store::TrustStore trust;
    std::vector<crvn::discovery::DiscoveredPeer> peers;
    std::optional<hub::HubHandle> handle;
    std::string bind_address = "0.0.0.0";
    std::uint16_t port = 0;
    std::optional<hub::InboundPairingOffer> parked_pairing;
    // The engine's judge of the answers to this device's offer (under
    // probes_mutex). The driver proves nothing: an answer the machine takes
    // is reported as the acknowledgement.
    crvn::pairing::PairingMachine pairing{crvn::platform::system_clock()};
    std::mutex probes_mutex;
    std::set<std::string> probes;

    // What the engine does after every change of its trust or peer list.
    void sync_hub_state() {
        const auto& rows = trust.records();
        shared->has_trusted_peers.store(!rows.empty());
        shared->set_trusted_ids(rows);
        shared->set_local_device_id(id);
        shared->set_sas_bindings(rows);
        shared->set_trusted_identity_keys(rows, rows);
        shared->set_peer_map(peers);
        shared->set_peer_endpoints(peers);
    }

    std::string start() {
        hub::HubOptions options;
        options.bind_address = bind_address;
        auto started = hub::start_hub(port, shared, options);
        if (!started) {
            return started.error();
        }
        handle.emplace(std::move(*started));
        port = shared->bound_port.load();
        return {};
    }
};

// Prints what changed in the hub since the last look.
class Watcher {
  public:
    explicit Watcher(Device& device) : device_(device), thread_([this] { run(); }) {}
    ~Watcher() {
        stop_.store(true);
        thread_.join();
    }

  private:
    struct Tracked {
        hub::SessionPtr session;
        crvn::session::TransferPhase phase;
    };

    void run() {
        while (!stop_.load()) {
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        look();
    }

    void look() {
        auto& shared = *device_.shared;
        const auto phase = shared.phase();
        if (!hub_phase_ || *hub_phase_ != phase) {
            hub_phase_ = phase;
            emit("hub phase=" + std::string(phase_name(phase)));
        }

        std::set<std::string> present;
        for (const auto& session : shared.find_sessions(std::nullopt)) {
            present.insert(session->id());
            const auto now = session->phase();
            auto it = sessions_.find(session->id());
            if (it == sessions_.end() || it->second.phase != now) {
                emit("session id=" + session->id() + " dir=" + (session->inbound() ? "in" : "out") +
                     " peer=" + session->peer_id() + " phase=" + std::string(phase_name(now)));
                sessions_[session->id()] = {session, now};
            }
        }
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (present.count(it->first)) {
                ++it;
                continue;
            }
            // The record outlives the registry entry: its last phase is final.
            const auto& s = *it->second.session;
            if (s.phase() != it->second.phase) {
                emit("session id=" + s.id() + " dir=" + (s.inbound() ? "in" : "out") +
                     " peer=" + s.peer_id() + " phase=" + std::string(phase_name(s.phase())));
            }
            emit("session_end id=" + s.id() + " phase=" + std::string(phase_name(s.phase())) +
                 " done=" + std::to_string(s.bytes_done.load()) +
                 " total=" + std::to_string(s.bytes_total.load()));
            it = sessions_.erase(it);
        }

        std::set<std::string> offers_now;
        for (const auto& offer : shared.pending_offers()) {
            offers_now.insert(offer.offer_id);
            if (!offers_.count(offer.offer_id)) {
                emit("offer id=" + offer.offer_id + " peer=" + offer.peer_id +
                     " size=" + std::to_string(offer.size) + " name=" + offer.name);
            }
        }
        for (const auto& id : offers_) {
            if (!offers_now.count(id)) {
                emit("offer_gone id=" + id);
            }
        }
        offers_ = std::move(offers_now);

        const auto pack = shared.outbound_xfer_pack();
        if (pack != pack_) {
            emit(pack ? "pack to=" + pack->to + " files=" + std::to_string(pack->files) +
                            " bytes=" + std::to_string(pack->bytes) + " name=" + pack->name
                      : std::string("pack none"));
            pack_ = pack;
        }
        const auto diag = shared.last_error();
        if (diag != diag_) {
            diag_ = diag;
            emit("diag " + diag);
        }
        const bool pending = shared.receive_pending.load();
        if (pending != receive_pending_) {
            receive_pending_ = pending;
            emit(std::string("receive_pending ") + (pending ? "1" : "0"));
        }
        if (auto ack = shared.take_pairing_ack()) {
            emit("pairing_ack from=" + *ack);
        }
        for (const auto& text : shared.take_pairing_texts()) {
            std::lock_guard lock(device_.probes_mutex);
            auto& machine = device_.pairing;
            machine.set_local_id(device_.id);
            using crvn::pairing::AnswerVerdict;
            switch (const auto verdict = machine.take(text)) {
                case AnswerVerdict::Queued:
                    if (const auto answer = machine.next_to_prove()) {
                        (void)machine.proof_result(answer->from_id, true);
                        emit("pairing_ack from=" + answer->from_id);
                    }
                    break;
                case AnswerVerdict::Ended:
                    emit("pairing_reject from=" + machine.rejected_by().value_or(""));
                    break;
                default:
                    emit("pairing_text dropped: " + std::string(crvn::pairing::to_string(verdict)));
                    break;
            }
        }
        if (auto offer = shared.take_inbound_pairing_offer()) {
            // Parked before it is announced: a test answers as soon as it reads the line.
            {
                std::lock_guard lock(device_.probes_mutex);
                device_.parked_pairing = *offer;
            }
            emit("pairing_offer from=" + offer->from_id + " name=" + offer->name);
        }
        std::lock_guard lock(device_.probes_mutex);
        for (auto it = device_.probes.begin(); it != device_.probes.end();) {
            if (shared.probe_in_flight(*it)) {
                ++it;
                continue;
            }
            emit("verdict " + *it + " " +
                 std::string(hub::to_string(shared.cached_probe_verdict(*it))));
            it = device_.probes.erase(it);
        }
    }

    Device& device_;
    std::atomic<bool> stop_{false};
    std::optional<crvn::session::TransferPhase> hub_phase_;
    std::map<std::string, Tracked> sessions_;
    std::set<std::string> offers_;
    std::optional<hub::OutboundXferPack> pack_;
    std::string diag_;
    bool receive_pending_ = false;
    std::thread thread_;
};

std::string handle(Device& d, const std::vector<std::string>& w) {
    const std::string& cmd = w[0];
    auto need = [&](std::size_t n) { return w.size() >= n; };
    auto posted = [](const hub::HubResult& r) { return r ? std::string() : r.error(); };
    if (cmd == "trust" && need(4)) {
        const auto key = crvn::crypto::parse_key_hex(w[2]);
        if (!key) {
            return "bad key";
        }
        const std::string suffix = crvn::crypto::short_fingerprint(*key).substr(0, 8);
        d.trust.upsert(w[1], "peer-" + w[1].substr(0, 8), suffix,
                       w[3] == "-" ? std::optional<std::string_view>()
                                   : std::optional<std::string_view>(w[3]));
        for (auto& row : d.trust.records()) {
            if (row.id == w[1]) {
                row.identity_pubkey = crvn::crypto::public_key_hex(*key);
                row.sas_binding = w[3] == "-" ? std::string() : w[3];
            }
        }
        d.trust.save();
        d.sync_hub_state();
        return {};
    }
    if (cmd == "revoke" && need(2)) {
        if (!d.trust.revoke(w[1])) {
            return "no such row";
        }
        d.trust.save();
        d.sync_hub_state();
        return {};
    }
    if (cmd == "peer" && need(4)) {
        const auto port = port_of(w[3]);
        if (!port) {
            return "bad port";
        }
        std::erase_if(d.peers, [&](const auto& p) { return p.id == w[1]; });
        d.peers.push_back({w[1], "peer", w[2], "abcd", "linux", *port});
        d.sync_hub_state();
        return {};
    }
    if (!d.handle && cmd != "start" && cmd != "stats" && cmd != "ack") {
        return "hub stopped";
    }
    if (cmd == "probe" && need(4)) {
        const auto port = port_of(w[3]);
        if (!port) {
            return "bad port";
        }
        // Asked and marked in flight under the watcher's lock: a watcher
        // looking in between would report the verdict before the probe ran.
        std::lock_guard lock(d.probes_mutex);
        d.probes.insert(w[1]);
        return posted(d.handle->request_trust_probe(w[2], *port, w[1]));
    }
    if (cmd == "send" && need(5)) {
        const auto port = port_of(w[3]);
        if (!port) {
            return "bad port";
        }
        std::vector<hub::SendFileItem> items;
        for (std::size_t i = 4; i < w.size(); ++i) {
            items.push_back({w[i], fs::path(w[i]).filename().string()});
        }
        return posted(d.handle->enqueue_send(w[2], *port, std::move(items), w[1]));
    }
    if (cmd == "accept") {
        return posted(d.handle->accept_offer(std::nullopt));
    }
    if (cmd == "reject") {
        return posted(d.handle->reject_offer(std::nullopt));
    }
    if (cmd == "cancel") {
        d.shared->cancel_sessions(std::nullopt);
        return {};
    }
    if (cmd == "pause") {
        return d.shared->pause_sessions(std::nullopt) ? "" : "nothing to pause";
    }
    if (cmd == "resume") {
        return d.shared->resume_sessions(std::nullopt) ? "" : "nothing to resume";
    }
    if (cmd == "pull" && need(4)) {
        const auto port = port_of(w[2]);
        if (!port) {
            return "bad port";
        }
        return posted(d.handle->request_pull_receive(w[1], *port, w[3]));
    }
    if (cmd == "pair" && need(5)) {
        const auto port = port_of(w[2]);
        if (!port) {
            return "bad port";
        }
        const auto offer =
            crvn::discovery::PairingOfferText::make(d.id, d.name, w[3], w[4], d.port).to_text();
        hub::OfferGatePtr gate;
        {
            std::lock_guard lock(d.probes_mutex);
            d.pairing.begin_offer(crvn::pairing::OfferTarget{
                w[3], crvn::transfer_hub::canonical_ip_text(w[1]).value_or(w[1]), *port, w[4],
                crvn::pairing::OfferRoute::Lan});
            gate = d.pairing.gate();
        }
        return posted(d.handle->begin_pairing(w[1], *port, w[3], offer, std::move(gate)));
    }
    if (cmd == "pair_cancel") {
        {
            std::lock_guard lock(d.probes_mutex);
            d.pairing.end_offer();
        }
        d.handle->cancel_pairing();
        return {};
    }
    if (cmd == "pair_confirm" || cmd == "pair_decline") {
        std::optional<hub::InboundPairingOffer> offer;
        {
            std::lock_guard lock(d.probes_mutex);
            offer = std::exchange(d.parked_pairing, std::nullopt);
        }
        if (!offer) {
            return "no pairing offer";
        }
        const bool confirm = cmd == "pair_confirm";
        d.shared->resolve_pairing_decision(confirm);
        if (!confirm) {
            // The engine tells the offering device, as discovery does.
            crvn::discovery::send_pairing_reject_tcp(offer->host, offer->port, d.id,
                                                     offer->from_id);
        }
        return {};
    }
    if (cmd == "ack" && need(6)) {
        const auto port = port_of(w[2]);
        if (!port) {
            return "bad port";
        }
        return crvn::discovery::send_pairing_ack_tcp(w[1], *port, w[3], w[4], w[5])
                   ? ""
                   : "ack not sent";
    }
    if (cmd == "limit" && need(2)) {
        d.shared->transfer_limit.store(static_cast<std::uint32_t>(std::stoul(w[1])));
        return {};
    }
    if (cmd == "stop") {
        d.handle->shutdown();
        d.handle.reset();
        return {};
    }
    if (cmd == "start") {
        if (d.handle) {
            return "already running";
        }
        return d.start();
    }
    if (cmd == "stats") {
        const auto& c = d.shared->transfer_counters();
        emit("stats data_sent=" + std::to_string(c.data_frames_sent.load()) +
             " data_received=" + std::to_string(c.data_frames_received.load()) +
             " chunks_resumed=" + std::to_string(c.chunks_resumed.load()) +
             " files_sent=" + std::to_string(c.files_sent.load()) +
             " files_received=" + std::to_string(c.files_received.load()) +
             " busy=" + std::to_string(d.shared->busy_count()) +
             " sessions=" + std::to_string(d.shared->find_sessions(std::nullopt).size()) +
             " queued=" + std::to_string(d.shared->queued_batches().size()) +
             " bytes_done=" + std::to_string(d.shared->bytes_done.load()));
        return {};
    }
    if (cmd == "heap") {
        emit(heap_line());
        return {};
    }
    return "unknown command";
}

int usage() {
    std::cerr << "usage: crvn_hub_driver --seed HEX64 --data DIR [--port P] [--bind ADDR] "
                 "[--name NAME] [--quiet]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Device d;
    std::optional<crvn::crypto::Key32> seed;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--seed" && has_value) {
            seed = crvn::crypto::parse_key_hex(argv[++i]);
        } else if (arg == "--data" && has_value) {
            d.data = argv[++i];
        } else if (arg == "--port" && has_value) {
            const auto port = port_of(argv[++i]);
            if (!port) {
                return usage();
            }
            d.port = *port;
        } else if (arg == "--bind" && has_value) {
            d.bind_address = argv[++i];
        } else if (arg == "--name" && has_value) {
            d.name = argv[++i];
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            return usage();
        }
    }
    if (!seed || d.data.empty()) {
        return usage();
    }
    if (!quiet) {
        crvn::log::set_sink(std::make_shared<LineSink>());
    } else {
        crvn::log::set_max_level(crvn::log::Level::Error);
    }

    d.key =
        std::make_shared<crvn::crypto::IdentityKey>(crvn::crypto::identity_key_from_seed(*seed));
    d.id = crvn::crypto::device_id_from_key(d.key->public_key());
    if (d.name.empty()) {
        d.name = "driver-" + d.id.substr(0, 8);
    }
    std::error_code ec;
    fs::create_directories(d.data, ec);
    d.shared = hub::HubShared::create(d.data / "inbox");
    d.shared->set_local_identity(*d.key);
    d.trust.set_path(d.data / "trust.json");
    d.trust.load();
    d.shared->task_store()->with([&](crvn::task_store::TaskStore& store) {
        store.set_path(d.data / "tasks.json");
        store.load();
        store.prune_and_save();
    });
    d.sync_hub_state();

    if (const auto failed = d.start(); !failed.empty()) {
        emit("err start " + failed);
        return 1;
    }
    emit("ready id=" + d.id + " pubkey=" + crvn::crypto::public_key_hex(d.key->public_key()) +
         " port=" + std::to_string(d.port));

    {
        Watcher watcher(d);
        // Read a block at a time: a send command can name a hundred
        // thousand files, and a stream synced with stdio reads it a
        // character at a time.
        char* buffer = nullptr;
        std::size_t capacity = 0;
        for (ssize_t n; (n = ::getline(&buffer, &capacity, stdin)) >= 0;) {
            std::string line(buffer, static_cast<std::size_t>(n));
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            const auto w = words(line);
            if (w.empty()) {
                continue;
            }
            if (w[0] == "quit") {
                break;
            }
            const std::string failed = handle(d, w);
            emit(failed.empty() ? "ok " + w[0] : "err " + w[0] + " " + failed);
            // A send naming a hundred thousand files leaves megabytes of
            // line buffer behind, which the engine's memory figures would
            // then count.
            if (capacity > 64 * 1024) {
                std::free(buffer);
                buffer = nullptr;
                capacity = 0;
            }
        }
        std::free(buffer);
    }
    if (d.handle) {
        d.handle->shutdown();
    }
    crvn::log::set_sink(nullptr);
    return 0;
}
