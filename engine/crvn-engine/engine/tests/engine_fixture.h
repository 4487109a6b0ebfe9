#pragma once
// Engines in-process on their own data directories and one fake clock, with
// LAN discovery that has no carriers.
#include <crvn/engine/engine.h>
#include <crvn/platform/credentials_fake.h>
#include <crvn/store/identity_store.h>
#include <crvn/test_support/refused_port.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace crvn::engine {

namespace fs = std::filesystem;

// Whether the engine lists the device as trusted and not revoked.
inline bool trusts(const Engine& e, const std::string& id) {
    for (const auto& r : e.list_trusted()) {
        if (r.id == id && !r.revoked_at)
            return true;
    }
    return false;
}

// A pairing answer as a carrier hands it to the engine: over TCP through
// the hub (the listener, or the offer's own connection), or as a datagram
// through discovery.
inline void hand_over_tcp(Engine& e, std::string source, std::string text,
                          discovery::TextCarrier carrier = discovery::TextCarrier::Listener) {
    const auto kind =
        text.starts_with("CRVNPR") ? discovery::TextKind::Reject : discovery::TextKind::Ack;
    ASSERT_TRUE(e.hub_state()->post_pairing_text(
        discovery::PairingEvent{carrier, kind, std::move(source), false, std::move(text)}));
}
inline void hand_as_datagram(Engine& e, std::string source, std::string text) {
    e.discovery().pairing_events.push_back(
        discovery::PairingEvent{discovery::TextCarrier::Datagram, discovery::TextKind::ByTag,
                                std::move(source), false, std::move(text)});
}

inline crypto::Key32 seed_of(std::uint8_t b) {
    crypto::Key32 seed{};
    seed.fill(b);
    return seed;
}

class EngineFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // A parameterised test's name holds a slash: one folder all the same.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        root_ = fs::temp_directory_path() /
                ("crvn-engine-test-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        engines_.clear();
        fs::remove_all(root_);
    }

    // An engine on its own data directory with a known identity seed; LAN
    // discovery without carriers unless `env` gives some.
    Engine& make(const std::string& name, std::uint8_t seed = 7,
                 std::optional<DiscoveryEnv> env = std::nullopt) {
        const fs::path dir = root_ / name;
        fs::create_directories(dir);
        EXPECT_TRUE(identity_store::store_seed(dir, seed_of(seed), credentials_));
        EngineOptions options;
        options.clock = &clock_;
        options.credentials = &credentials_;
        options.hub_bind_address = "127.0.0.1";
        // A peer with no port of its own is never dialled at the default
        // port, where a program of this machine may be listening.
        options.fallback_port = test_support::refused_port();
        options.discovery_env = env ? std::move(*env) : quiet_lan();
        auto& e = *engines_.emplace_back(std::make_unique<Engine>(options));
        EXPECT_TRUE(e.open_data_dir(dir.string()));
        return e;
    }

    // LAN discovery without carriers: no interfaces, sockets or DNS-SD, and
    // pairing answers recorded instead of dialled.
    DiscoveryEnv quiet_lan() {
        DiscoveryEnv env;
        env.interfaces = [] { return std::vector<discovery::LanInterface>{}; };
        env.open_udp = [](std::uint16_t)
            -> std::variant<std::unique_ptr<discovery::DatagramSocket>, std::error_code> {
            return std::make_error_code(std::errc::operation_not_permitted);
        };
        env.make_responder = [](std::string)
            -> std::expected<std::unique_ptr<discovery::MdnsResponder>, std::string> {
            return std::unexpected(std::string("no DNS-SD here"));
        };
        env.outbound_address = [] { return std::optional<discovery::Ipv4>{}; };
        if (pairing_answers_dialled_)
            return env;  // acknowledgements and rejections go over TCP
        env.send_ack_tcp = [this](std::string_view host, std::uint16_t port, std::string_view,
                                  std::string_view to, std::string_view sas) {
            answers_.push_back("ack " + std::string(host) + ":" + std::to_string(port) + " " +
                               std::string(to) + " " + std::string(sas));
            return true;
        };
        env.send_reject_tcp = [this](std::string_view host, std::uint16_t port, std::string_view,
                                     std::string_view to) {
            answers_.push_back("reject " + std::string(host) + ":" + std::to_string(port) + " " +
                               std::string(to));
            return true;
        };
        return env;
    }

    static trust_store::TrustRecord row(std::string id, std::string name, std::string fp,
                                        std::optional<std::uint64_t> revoked = std::nullopt) {
        trust_store::TrustRecord r;
        r.id = std::move(id);
        r.name = std::move(name);
        r.fingerprint_suffix = std::move(fp);
        r.trusted_at = 1'700'000'000;
        r.revoked_at = revoked;
        return r;
    }

    fs::path root_;
    platform::FakeClock clock_{1'700'000'000};
    platform::FakeCredentialStore credentials_;
    std::vector<std::string> answers_;
    // Engines made after this is set send pairing answers over real TCP.
    bool pairing_answers_dialled_ = false;
    std::vector<std::unique_ptr<Engine>> engines_;
};

// Two engines, A and B, each with its hub on loopback, polled as the UI polls.
class TwoEngines : public EngineFixture {
  protected:
    // Polls the engines until `done` holds; hub tasks run on their own
    // threads, so this waits on their outcome, with a deadline.
    bool until(const std::vector<Engine*>& engines, const std::function<bool()>& done,
               std::chrono::seconds cap = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + cap;
        while (std::chrono::steady_clock::now() < deadline) {
            for (Engine* e : engines)
                (void)e->list_devices();
            if (done())
                return true;
            std::this_thread::yield();
        }
        return false;
    }
    // Makes both and starts their hubs (a fatal failure when one does not start).
    void start_two() {
        a_ = &make("a", 1);
        b_ = &make("b", 2);
        ASSERT_TRUE(a_->ensure_hub());
        ASSERT_TRUE(b_->ensure_hub());
        a_id_ = a_->discovery().local_id;
        b_id_ = b_->discovery().local_id;
    }
    // Starts both and pairs them over loopback, A knowing B by address as
    // after "connect" (a fatal failure when they do not end up trusting
    // each other).
    void pair_two() {
        start_two();
        if (::testing::Test::HasFatalFailure())
            return;
        const std::string manual = a_->connect_manual("127.0.0.1", b_->listen_port()).id;
        ASSERT_TRUE(a_->begin_pairing(manual));
        const std::string sas = *a_->pairing_sas();
        ASSERT_TRUE(until({a_, b_}, [&] { return b_->status().inbound_pairing_sas == sas; }));
        ASSERT_EQ(b_->confirm_sas(sas), true);
        ASSERT_TRUE(until({a_, b_}, [&] { return trusts(*a_, b_id_) && trusts(*b_, a_id_); }));
    }
    Engine* a_ = nullptr;
    Engine* b_ = nullptr;
    std::string a_id_, b_id_;
};

}  // namespace crvn::engine
