/*
 * Builds both ends of a transfer, lets a test disturb the traffic between them, and gives it
 * content to compare afterwards. Each end starts in make_peer, whose key and id trust_row copies
 * into a row for the other end; set_trust and set_peer_at then load such data into the hub state.
 * Source bytes depend only on size and seed, so a landed file can be checked by digest or against
 * a regenerated pattern. TapStream and ClockPump act while a transfer runs, one on the outgoing
 * bytes, the other from its own thread.
 */
#pragma once
// Test support for transfer sessions on loopback: devices with identity,
// full trust rows (SAS binding and identity key) and their own inbox, files
// of known content, a stream that lets a test act at a chosen frame, and a
// clock that runs fast while a test waits.

#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/crypto/keys.h>
#include <crvn/discovery/discovered_peer.h>
#include <crvn/platform/clock.h>
#include <crvn/proto/frame.h>
#include <crvn/session/stream.h>
#include <crvn/store/trust_store.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace crvn::transfer_hub::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One binding both ends of every test pairing share.
inline const std::string kBindingHex(64, 'b');

class ScratchDir {
  public:
    ScratchDir() {
        // The process id keeps parallel test processes apart and the counter keeps directories
        // within one process apart.
        static std::atomic<unsigned> counter{0};
        path_ = fs::temp_directory_path() /
                ("crvn-h8-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // An earlier process with the same id may have left this path behind, so each directory
        // starts empty.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        // With an error code a failed removal does not throw, which in a destructor would end the
        // process.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// Copies of a Peer share the key, as the pointer is shared.
struct Peer {
    std::shared_ptr<crypto::IdentityKey> key;
    std::string id;
    HubSharedPtr hub;
    fs::path inbox;
};

inline Peer make_peer(std::uint8_t fill, const fs::path& dir,
                      const platform::Clock& clock = platform::system_clock()) {
    crypto::Key32 seed{};
    // The fill byte fixes the whole identity: the same value gives the same seed and inbox name,
    // so peers in one directory need different values. Fill 9 gives 32 bytes of 9 and "inbox-9".
    seed.fill(fill);
    Peer p;
    p.key = std::make_shared<crypto::IdentityKey>(crypto::identity_key_from_seed(seed));
    p.id = crypto::device_id_from_key(p.key->public_key());
    p.inbox = dir / ("inbox-" + std::to_string(fill));
    p.hub = HubShared::create(p.inbox, clock);
    p.hub->set_local_identity(*p.key);
    p.hub->set_local_device_id(p.id);
    return p;
}

inline trust_store::TrustRecord trust_row(const Peer& peer, bool revoked = false,
                                          bool with_binding = true) {
    trust_store::TrustRecord row;
    row.id = peer.id;
    row.name = "peer";
    row.fingerprint_suffix = "abcd";
    row.trusted_at = 1'700'000'000;
    // An empty binding makes the row a trusted device without a SAS binding, which the tests
    // expect to be refused.
    row.sas_binding = with_binding ? kBindingHex : "";
    row.identity_pubkey = crypto::public_key_hex(peer.key->public_key());
    if (revoked) {
        row.revoked_at = 1'700'000'100;
    }
    return row;
}

// What the engine pushes after a change of its trust list.
inline void set_trust(Peer& self, const std::vector<trust_store::TrustRecord>& rows) {
    // The flag follows the number of rows, not their state: a list with one revoked row still sets
    // it to true.
    self.hub->has_trusted_peers.store(!rows.empty());
    self.hub->set_trusted_ids(rows);
    self.hub->set_sas_bindings(rows);
    self.hub->set_trusted_identity_keys(rows, rows);
}

// The peer list: `peer` at 127.0.0.1 with its listener port.
inline void set_peer_at(Peer& self, const Peer& peer, std::uint16_t port) {
    const std::vector<discovery::DiscoveredPeer> list = {
        {peer.id, "peer", "127.0.0.1", "abcd", "linux", port}};
    self.hub->set_peer_map(list);
    self.hub->set_peer_endpoints(list);
}

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 gen(seed);
    for (auto& b : bytes) {
        // Keeps the low byte of each generator output. The standard fixes the mt19937 sequence, so
        // a test can rebuild a file's bytes from its size and seed.
        b = static_cast<std::uint8_t>(gen());
    }
    return bytes;
}

inline fs::path write_file(const fs::path& path, std::size_t size, std::uint32_t seed) {
    const auto bytes = pattern(size, seed);
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    return path;
}

inline std::string file_digest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    return crypto::to_hex(crypto::sha256(bytes));
}

// A stream that passes everything through, telling the test the type of
// every frame this end starts to write, and able to break the connection
// once a number of bytes has gone out.
class TapStream final : public session::Stream {
  public:
    using OnFrame = std::function<void(proto::FrameType)>;

    TapStream(std::unique_ptr<session::Stream> inner, OnFrame on_frame,
              std::uint64_t break_after = UINT64_MAX)
        : inner_(std::move(inner)), on_frame_(std::move(on_frame)), break_after_(break_after) {}

    asio::awaitable<session::IoResult<std::size_t>> read_some(
        std::span<std::uint8_t> buf) override {
        auto op = inner_->read_some(buf);
        auto n = co_await std::move(op);
        co_return n;
    }
    asio::awaitable<session::IoResult<std::size_t>> write_some(
        std::span<const std::uint8_t> buf) override {
        // The callback runs before the break check and before any byte moves. It can therefore
        // cancel or change a file ahead of the frame, and it also hears of a frame whose write is
        // then refused.
        note(buf);
        if (broken()) {
            co_return broken_error();
        }
        auto op = inner_->write_some(buf);
        auto n = co_await std::move(op);
        if (n) {
            // Counts what the inner stream accepted, so a short write adds only its part.
            written_ += *n;
        }
        co_return n;
    }
    asio::awaitable<session::IoResult<std::size_t>> write_vectored(
        std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
        // Only the first buffer is examined, so a frame is reported when its header starts there.
        note(first);
        if (broken()) {
            co_return broken_error();
        }
        auto op = inner_->write_vectored(first, second);
        auto n = co_await std::move(op);
        if (n) {
            written_ += *n;
        }
        co_return n;
    }
    void close() override { inner_->close(); }
    void reset_on_close() override { inner_->reset_on_close(); }
    void end_in_order() override { inner_->end_in_order(); }
    std::string remote_endpoint() const override { return inner_->remote_endpoint(); }

  private:
    void note(std::span<const std::uint8_t> buf) {
        // Buffers shorter than a header, or that do not decode as one, pass without a report.
        if (on_frame_ && buf.size() >= proto::FrameHeader::kSize) {
            if (const auto header =
                    proto::FrameHeader::decode(buf.first(proto::FrameHeader::kSize))) {
                on_frame_(header->frame_type);
            }
        }
    }
    bool broken() {
        // The limit is tested between writes, so the write that crosses it still goes out. With a
        // limit of 191, writes of 96 and 95 bytes pass and the next one fails.
        if (written_ >= break_after_) {
            inner_->close();
            return true;
        }
        return false;
    }
    static session::IoResult<std::size_t> broken_error() {
        // Reported as a reset, so the sender handles it like a connection lost to the network.
        return std::unexpected(
            session::IoError::from_code(std::make_error_code(std::errc::connection_reset)));
    }

    std::unique_ptr<session::Stream> inner_;
    OnFrame on_frame_;
    std::uint64_t break_after_;
    std::uint64_t written_ = 0;
};

// Moves a fake clock forward in steps while it lives, so waits measured on
// it pass in a fraction of their real time.
class ClockPump {
  public:
    // The clock is held by reference and must outlive the pump. A step of 500 ms per 1 ms sleep
    // runs it at most about 500 times real speed.
    ClockPump(platform::FakeClock& clock, std::chrono::milliseconds step)
        : thread_([&clock, step, this] {
              while (!stop_.load()) {
                  clock.advance(step);
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~ClockPump() {
        stop_.store(true);
        // Joining is required: destroying a joinable thread ends the process, and the loop still
        // uses the flag and the clock.
        thread_.join();
    }

  private:
    // Declared before the thread because members are initialised in this order and the loop reads
    // the flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace crvn::transfer_hub::testing
