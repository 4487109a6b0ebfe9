#pragma once
// Test support for the inbound side: devices with their own identity and
// hub state, a hub listener on 127.0.0.1 running the accept loop on its own
// event loop, and blocking raw clients that speak frames byte by byte.

#include <crvn/common/channel.h>
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/keys.h>
#include <crvn/proto/frame.h>
#include <crvn/store/trust_store.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <crvn/transfer_hub/inbound.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace crvn::transfer_hub::testing {

using namespace std::chrono_literals;

struct Device {
    std::shared_ptr<crypto::IdentityKey> key;
    std::string id;
    HubSharedPtr hub;
};

inline Device make_device(std::uint8_t fill,
                          const platform::Clock& clock = platform::system_clock(),
                          bool with_identity = true) {
    crypto::Key32 seed{};
    seed.fill(fill);
    Device d;
    d.key = std::make_shared<crypto::IdentityKey>(crypto::identity_key_from_seed(seed));
    d.id = crypto::device_id_from_key(d.key->public_key());
    d.hub = HubShared::create(std::filesystem::temp_directory_path() / "crvn-h7-inbox", clock);
    if (with_identity) {
        d.hub->set_local_identity(*d.key);
        d.hub->set_local_device_id(d.id);
    }
    return d;
}

// `self` trusts each of `peers` (the revoked ones with a revocation time).
inline void trust(Device& self, const std::vector<const Device*>& peers,
                  const std::vector<const Device*>& revoked = {}) {
    std::vector<trust_store::TrustRecord> rows;
    auto add = [&](const Device& peer, bool is_revoked) {
        trust_store::TrustRecord row;
        row.id = peer.id;
        row.name = "peer";
        row.fingerprint_suffix = "abcd";
        row.trusted_at = 1'700'000'000;
        if (is_revoked) {
            row.revoked_at = 1'700'000'100;
        }
        rows.push_back(row);
    };
    for (const auto* peer : peers) {
        add(*peer, false);
    }
    for (const auto* peer : revoked) {
        add(*peer, true);
    }
    self.hub->has_trusted_peers.store(!rows.empty());
    self.hub->set_trusted_ids(rows);
}

// An accept source wrapped by a test (to script accept errors).
using SourceWrapper =
    std::function<std::unique_ptr<AcceptSource>(std::unique_ptr<AcceptSource> real)>;

// The accept loop of one hub on 127.0.0.1, on an event loop of two threads.
class HubListener {
  public:
    explicit HubListener(HubSharedPtr hub, InboundOptions options = {},
                         SourceWrapper wrap = nullptr)
        : hub_(std::move(hub)), work_(asio::make_work_guard(io_)) {
        asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
        port_ = acceptor.local_endpoint().port();
        auto source = listener_source(std::move(acceptor));
        if (wrap) {
            source = wrap(std::move(source));
        }
        done_ = asio::co_spawn(io_, accept_loop(std::move(source), stop_, hub_, std::move(options)),
                               asio::use_future);
        for (auto& t : threads_) {
            t = std::thread([this] { io_.run(); });
        }
    }
    ~HubListener() {
        stop_.set(true);
        done_.wait();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }
    std::uint16_t port() const { return port_; }
    asio::io_context& io() { return io_; }
    // True once the loop has ended by itself (within the cap).
    bool loop_ended(std::chrono::seconds cap = 10s) {
        return done_.wait_for(cap) == std::future_status::ready;
    }

  private:
    HubSharedPtr hub_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Watch<bool> stop_{false};
    std::uint16_t port_ = 0;
    std::future<void> done_;
    std::thread threads_[2];
};

// Runs a coroutine on a fresh event loop of the calling thread.
template <class T>
T run(asio::awaitable<T> op) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return future.get();
}

// Polls a condition that other threads bring about; the cap only keeps a
// broken build from hanging.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds cap = 20s) {
    const auto until = std::chrono::steady_clock::now() + cap;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

inline std::vector<std::uint8_t> frame_bytes(proto::FrameType type,
                                             std::vector<std::uint8_t> payload,
                                             std::uint8_t version = 2,
                                             std::uint64_t session_id = 0x43520001) {
    return proto::Frame::create(version, type, 0, session_id, 0, 0, std::move(payload))->encode();
}

// A blocking client of the listener.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::vector<std::uint8_t>& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // The next frame, or none when the other end closed first.
    std::optional<proto::Frame> read_frame() {
        std::array<std::uint8_t, proto::FrameHeader::kSize> head{};
        std::error_code ec;
        asio::read(socket_, asio::buffer(head), ec);
        if (ec) {
            return std::nullopt;
        }
        const auto header = proto::FrameHeader::decode(head);
        if (!header) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> payload(header->payload_len);
        asio::read(socket_, asio::buffer(payload), ec);
        if (ec) {
            return std::nullopt;
        }
        auto frame = proto::Frame::create(header->version, header->frame_type, header->flags,
                                          header->session_id, header->sequence, header->reserved,
                                          std::move(payload));
        return frame ? std::optional<proto::Frame>(std::move(*frame)) : std::nullopt;
    }
    // True when the other end closes without sending anything more.
    bool closed_without_reply() {
        std::uint8_t byte = 0;
        std::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
        return n == 0 && ec;
    }
    std::string local_address() const {
        const auto ep = socket_.local_endpoint();
        return ep.address().to_string() + ":" + std::to_string(ep.port());
    }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

// Every captured event and the diagnostic text are free of `secret`.
inline void expect_secret_absent(const log::ScopedTestSink& sink, const HubShared& hub,
                                 const std::string& secret) {
    for (const auto& record : sink.records()) {
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        for (const auto& field : record.fields) {
            EXPECT_EQ(field.text().find(secret), std::string::npos)
                << record.message << " " << field.name << "=" << field.text();
        }
    }
    EXPECT_EQ(hub.last_error().find(secret), std::string::npos) << hub.last_error();
}

}  // namespace crvn::transfer_hub::testing
