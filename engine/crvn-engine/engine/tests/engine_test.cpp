// The engine in-process: its documents against golden files, and the rules
// where a fault would let the wrong device in or report a failure as done.
#include <crvn/common/base64url.h>
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/discovery/addresses.h>
#include <crvn/discovery/datagram.h>
#include <crvn/discovery/pairing_tcp.h>
#include <crvn/discovery/udp_socket.h>
#include <crvn/engine/engine.h>
#include <crvn/engine/vault_envelope.h>
#include <crvn/platform/credentials_fake.h>
#include <crvn/store/identity_store.h>
#include <crvn/tcp_transfer/source_file.h>
#include <crvn/test_support/refused_port.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "engine_fixture.h"
#include "net_services.h"

namespace crvn::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_golden(const std::string& name) {
    std::ifstream in(fs::path(CRVN_GOLDEN_DIR) / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        for (auto pos = text.find(key); pos != std::string::npos;
             pos = text.find(key, pos + value.size())) {
            text.replace(pos, key.size(), value);
        }
    }
    return text;
}

TEST_F(EngineFixture, FreshDocumentsMatchGoldenFiles) {
    auto& e = make("a");
    const std::string id = e.discovery().local_id;
    ASSERT_EQ(id,
              crypto::device_id_from_key(crypto::identity_key_from_seed(seed_of(7)).public_key()));
    const std::map<std::string, std::string> values = {
        {"@ID@", id},
        {"@FP@", crypto::short_fingerprint(crypto::as_bytes(id))},
        {"@INBOX@", (root_ / "a" / "inbox").string()}};
    EXPECT_EQ(status_to_json(e.status()), fill(read_golden("status_fresh.json"), values));
    EXPECT_EQ(snapshot_to_json(e.transfer_snapshot()),
              fill(read_golden("snapshot_fresh.json"), values));
    // A name with a line feed cannot forge a line of the diagnostics text.
    e.set_display_name("Büro PC\nforged=1");
    EXPECT_EQ(e.export_diagnostics(), fill(read_golden("diagnostics_fresh.txt"), values));
    EXPECT_EQ(devices_to_json(e.list_devices()), "[]");
    EXPECT_EQ(trusted_to_json(e.list_trusted()), "[]");
    std::ifstream device_id(root_ / "a" / "device_id.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(device_id), {}), id);
}

TEST_F(EngineFixture, DeviceListSortsTrustedFirstThenUnicodeNameThenId) {
    auto& e = make("a");
    e.trust().records() = {row("zeta-id", "zeta", "5555aaaa5555aaaa"),
                           row("old-id", "Old", "6666aaaa6666aaaa", 1'700'000'100)};
    struct P {
        const char* id;
        const char* name;
        const char* fp;
        const char* os;
        const char* host;  // distinct: one address is one device to the peer table
    };
    for (const P& p : {P{"e-id", "ÉCLAIR", "4444aaaa4444aaaa", "", "192.168.1.21"},
                       P{"b2-id", "beta", "3333aaaa3333aaaa", "", "192.168.1.22"},
                       P{"zeta-id", "zeta", "5555aaaa5555aaaa", "Linux", "192.168.1.23"},
                       P{"b1-id", "Beta", "2222aaaa2222aaaa", "", "192.168.1.24"},
                       P{"a-id", "alpha", "1111aaaa1111aaaa", "", "192.168.1.25"}}) {
        ASSERT_TRUE(e.note_discovered_peer(p.id, p.name, p.host, 39551, p.fp, p.os));
    }
    // A peer on loopback is left out unless allowed.
    ASSERT_TRUE(e.note_discovered_peer("lo-id", "lo", "127.0.0.1", 39551, "7777aaaa7777aaaa", ""));
    EXPECT_EQ(devices_to_json(e.list_devices()), read_golden("devices_sorted.json"));
    EXPECT_EQ(trusted_to_json(e.list_trusted()), read_golden("trusted_revoked.json"));
}

TEST_F(EngineFixture, TrustRowsFollowIdsOnlyWithMoreThanAFingerprint) {
    auto& e = make("a");
    const std::string real_id = "11111111-2222-3333-4444-555555555555";
    const std::string real_fp = crypto::short_fingerprint(crypto::as_bytes(real_id));
    const std::string victim_id = "99999999-2222-3333-4444-555555555555";
    const std::string victim_fp = crypto::short_fingerprint(crypto::as_bytes(victim_id));
    // A row made under a manual id moves to the live id its fingerprint names;
    // a peer copying the fingerprint of a trusted device under its own id
    // does not take that device's row.
    e.trust().records() = {row("192.168.1.9:39551", "Desk", real_fp),
                           row(victim_id, "Victim", victim_fp)};
    ASSERT_TRUE(e.note_discovered_peer(real_id, "Desk", "192.168.1.9", 39551, real_fp, ""));
    ASSERT_TRUE(
        e.note_discovered_peer("attacker-id", "Victim", "192.168.1.66", 39551, victim_fp, ""));
    e.reconcile_trust_ids();
    const auto& rows = e.trust().records();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, real_id);
    EXPECT_EQ(rows[1].id, victim_id);
    // Listed as trusted by fingerprint, but the row stays with its device.
    const auto devices = e.list_devices();
    EXPECT_EQ(e.trust().records()[1].id, victim_id);
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(),
                            [&](const auto& d) { return d.id == real_id && d.trusted; }));
}

TEST_F(EngineFixture, PeerTableMergesNeverMoveTrustRows) {
    auto& e = make("a");
    const auto fp_of = [](const std::string& id) {
        return crypto::short_fingerprint(crypto::as_bytes(id));
    };
    const std::string id = "11111111-2222-3333-4444-555555555555";
    const std::string other = "22222222-2222-3333-4444-555555555555";
    const std::string key(64, 'a');
    e.trust().records() = {row(id, "Desk", fp_of(id))};
    e.trust().records()[0].identity_pubkey = key;
    ASSERT_TRUE(e.note_discovered_peer(id, "Desk", "192.168.1.9", 39551, fp_of(id), ""));
    // Another device answering at the same address (first-hand, and as a
    // record naming it) never takes over the trusted device's entry, nor
    // becomes its alias, nor gets an entry there; the trust row stays the
    // device's.
    ASSERT_TRUE(e.note_discovered_peer(other, "Desk", "192.168.1.9", 39551, fp_of(other), ""));
    e.discovery().upsert_peer({other, "Desk", "192.168.1.9", fp_of(other), "", 39551});
    EXPECT_FALSE(e.discovery().id_aliases.contains(id));
    const auto devices = e.list_devices();
    const auto& rows = e.trust().records();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, id);
    EXPECT_EQ(rows[0].identity_pubkey, key);
    EXPECT_FALSE(rows[0].revoked_at);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, id);
    EXPECT_TRUE(devices[0].trusted);
}

TEST_F(EngineFixture, RevokedRowsNeverCountAsTrusted) {
    auto& e = make("a");
    e.trust().records() = {row("r-id", "R", "8888aaaa8888aaaa", 1'700'000'100)};
    e.sync_hub_state();
    EXPECT_FALSE(e.hub_state()->has_trusted_peers.load());
    EXPECT_FALSE(e.is_trusted_peer("r-id", ""));
    EXPECT_FALSE(e.is_trusted_peer("other", "8888aaaa8888aaaa"));
    EXPECT_EQ(e.unrevoke_device("r-id"), true);
    EXPECT_TRUE(e.is_trusted_peer("r-id", ""));
    EXPECT_TRUE(e.hub_state()->has_trusted_peers.load());
    EXPECT_EQ(e.revoke_device("r-id"), true);
    EXPECT_EQ(e.revoke_device("r-id"), false);
}

TEST_F(EngineFixture, SendTargetRules) {
    auto& e = make("a");
    const fs::path file = root_ / "f.bin";
    std::ofstream(file) << "data";
    const std::vector<std::string> paths = {file.string()};
    const fs::path pipe = root_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(e.send_files(paths, std::nullopt).error().text, "E_UNTRUSTED");
    e.trust().records() = {row("one-id", "One", "1212aaaa1212aaaa"),
                           row("two-id", "Two", "3434aaaa3434aaaa")};
    ASSERT_TRUE(
        e.note_discovered_peer("one-id", "One", "192.168.1.30", 39551, "1212aaaa1212aaaa", ""));
    ASSERT_TRUE(
        e.note_discovered_peer("two-id", "Two", "192.168.1.31", 39551, "3434aaaa3434aaaa", ""));
    struct Case {
        std::optional<std::string> peer;
        std::vector<std::string> paths;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::nullopt, paths, "E_PEER_REQUIRED"},  // several trusted, none picked
        {std::string(""), paths, "E_PEER_REQUIRED"},
        {std::string("stranger"), paths, "E_UNTRUSTED"},  // present but unknown
        {std::string("one-id"), {}, "no paths"},
        {std::string("one-id"),
         {(root_ / "missing").string()},
         "missing file: " + (root_ / "missing").string()},
        // Something there, but no file: it says what it is, after the
        // prefix the refusal's reason is read from.
        {std::string("one-id"),
         {root_.string()},
         "missing file: " + root_.string() + " (a folder)"},
        {std::string("one-id"),
         {pipe.string()},
         "missing file: " + pipe.string() + " (a named pipe)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = e.send_files(c.paths, c.peer);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
    }
    // A trusted device that is not on the network has no address.
    e.trust().records().push_back(row("three-id", "Three", "5656aaaa5656aaaa"));
    EXPECT_EQ(e.send_files_named({{file.string(), "  "}}, std::string("three-id")).error().text,
              "trusted peer address missing");
}

// A large batch is checked on several threads: the first file in the
// batch's order that is missing is still the one named.
TEST_F(EngineFixture, ALargeBatchNamesItsFirstMissingFileInOrder) {
    auto& e = make("a");
    e.trust().records() = {row("one-id", "One", "1212aaaa1212aaaa")};
    std::vector<std::string> paths;
    for (int i = 0; i < 9000; ++i) {
        const fs::path file = root_ / ("f" + std::to_string(i) + ".bin");
        paths.push_back(file.string());
        if (i != 3000 && i != 8000) {
            std::ofstream(file) << "data";
        }
    }
    std::vector<transfer_hub::SendFileItem> items;
    for (const auto& p : paths) {
        items.push_back({p, ""});
    }
    EXPECT_EQ(e.send_files_named(items, std::string("one-id")).error().text,
              "missing file: " + paths[3000]);
    std::ofstream(paths[3000]) << "data";
    EXPECT_EQ(e.send_files_named(items, std::string("one-id")).error().text,
              "missing file: " + paths[8000]);
    std::ofstream(paths[8000]) << "data";
    // Every file there: the check passes and the next rule speaks.
    EXPECT_EQ(e.send_files_named(items, std::string("one-id")).error().text,
              "trusted peer address missing");
}

TEST_F(EngineFixture, SasLockOutAfterThreeMismatches) {
    auto& e = make("a");
    ASSERT_TRUE(
        e.note_discovered_peer("peer-id", "Peer", "192.168.1.40", 39551, "abcdabcdabcdabcd", ""));
    // The peer asked; its user reads the code out, this user types it.
    const std::string sas = "482913";
    e.discovery().pairing_requests.push_back(InboundPairingOffer{
        "peer-id", "Peer", sas, "abcdabcdabcdabcd", "192.168.1.40", clock_.now_steady(), 39551});
    (void)e.list_devices();
    ASSERT_EQ(e.pairing_sas(), sas);
    const std::string wrong = "000000";
    log::ScopedTestSink sink;
    EXPECT_EQ(e.confirm_sas(wrong), false);
    EXPECT_EQ(e.confirm_sas(wrong), false);
    EXPECT_EQ(e.confirm_sas(wrong).error().text, "E_PAIRING_LOCKED");
    EXPECT_EQ(e.confirm_sas(sas).error().text, "E_PAIRING_LOCKED");
    clock_.advance(std::chrono::seconds(30));
    EXPECT_EQ(e.confirm_sas(" " + sas + "\n"), true);
    EXPECT_FALSE(e.pairing_sas());
    // The acknowledgement goes to the peer's transfer port, once.
    EXPECT_EQ(answers_, std::vector<std::string>{"ack 192.168.1.40:39551 peer-id " + sas});
    // The code never reaches the log.
    for (const auto& r : sink.records()) {
        EXPECT_EQ(log::format(r).find(sas), std::string::npos) << log::format(r);
    }
    EXPECT_EQ(e.discovery().last_mdns_event.find(sas), std::string::npos);
    EXPECT_EQ(e.confirm_sas("123456"), false);  // nothing in progress: not counted
}

TEST_F(EngineFixture, InboundPairingFromDiscoveryIsShownAndAnswered) {
    auto& e = make("a");
    // As the discovery pump leaves an offer that came by datagram.
    const auto offer = [&](std::string from) {
        e.discovery().pairing_requests.push_back(
            InboundPairingOffer{std::move(from), "Peer", "123456", "abcdabcdabcdabcd",
                                "192.168.1.50", clock_.now_steady(), 39551});
    };
    offer("b-id");
    (void)e.list_devices();
    auto st = e.status();
    EXPECT_EQ(st.inbound_pairing_id, "b-id");
    EXPECT_EQ(st.inbound_pairing_sas, "123456");
    EXPECT_EQ(st.inbound_pairing_fp, "abcdabcdabcdabcd");
    e.cancel_pairing();
    EXPECT_EQ(answers_, std::vector<std::string>{"reject 192.168.1.50:39551 b-id"});
    EXPECT_EQ(e.status().inbound_pairing_id, "");
    EXPECT_FALSE(e.pairing().first_request());
    // Copies of the declined request, under forged sources, are turned away
    // again (never shown) at most once a second, whatever their number; by
    // datagram only, since their source is a claim: nothing is dialled there.
    answers_.clear();
    {
        log::ScopedTestSink sink;
        const auto rejections = [&] {
            const auto records = sink.records();
            return std::count_if(records.begin(), records.end(), [](const auto& r) {
                return log::format(r).find("pairing reject tx") != std::string::npos;
            });
        };
        for (int i = 0; i < 50; ++i) {
            e.discovery().pairing_requests.push_back(InboundPairingOffer{
                "b-id", "Peer", "123456", "abcdabcdabcdabcd",
                "192.168.1." + std::to_string(100 + i), clock_.now_steady(), 39551});
        }
        (void)e.list_devices();
        EXPECT_EQ(rejections(), 1);
        EXPECT_TRUE(answers_.empty());
        EXPECT_EQ(e.status().inbound_pairing_id, "");
        // A copy over TCP a second later is answered over TCP as well.
        clock_.advance(std::chrono::seconds(1));
        e.hub_state()->set_inbound_pairing_offer(
            transfer_hub::InboundPairingOffer{"b-id", "Peer", "123456", "abcdabcdabcdabcd",
                                              "192.168.1.50", clock_.now_steady(), 39551});
        (void)e.list_devices();
        EXPECT_EQ(rejections(), 2);
        EXPECT_EQ(answers_, std::vector<std::string>{"reject 192.168.1.50:39551 b-id"});
        EXPECT_EQ(e.status().inbound_pairing_id, "");
    }
    answers_.clear();

    // An offer nobody answered is dropped by the tick after its lifetime.
    offer("c-id");
    (void)e.list_devices();
    ASSERT_EQ(e.status().inbound_pairing_id, "c-id");
    clock_.advance(std::chrono::seconds(121));
    (void)e.list_devices();
    EXPECT_FALSE(e.pairing().first_request());
    EXPECT_EQ(e.discovery().last_mdns_event, "pairing_inbound_expired from=c-id");
    // Nor is it still offered to the user, nor its code taken.
    EXPECT_EQ(e.status().inbound_pairing_id, "");
    EXPECT_EQ(e.status().inbound_pairing_sas, "");
    EXPECT_EQ(e.confirm_sas("123456"), false);
    EXPECT_TRUE(std::none_of(e.trust().records().begin(), e.trust().records().end(),
                             [](const auto& r) { return r.id == "c-id"; }));
}

TEST_F(EngineFixture, OnlyTheAskedPeerEndsAnOutboundPairing) {
    auto& e = make("a");
    ASSERT_TRUE(
        e.note_discovered_peer("peer-id", "Peer", "192.168.1.40", 39551, "abcdabcdabcdabcd", ""));
    ASSERT_TRUE(e.begin_pairing("peer-id"));
    const std::string to_us = "|" + e.discovery().local_id;
    // Another device from the peer's address; the peer's id from another
    // host over TCP; and a datagram under the peer's id, even from its own
    // address (one forged packet says as much): none ends the offer.
    hand_over_tcp(e, "192.168.1.40", "CRVNPR|someone-else" + to_us);
    hand_over_tcp(e, "192.168.1.66", "CRVNPR|peer-id" + to_us);
    hand_as_datagram(e, "192.168.1.40", "CRVNPR|peer-id" + to_us);
    hand_as_datagram(e, "192.168.1.66", "CRVNPR|peer-id" + to_us);
    (void)e.list_devices();
    EXPECT_EQ(e.status().outbound_pairing_rejected_by, "");
    EXPECT_TRUE(e.pairing_sas());
    EXPECT_TRUE(e.pairing().offer_datagram());
    // The peer itself, over TCP from where it is known.
    hand_over_tcp(e, "192.168.1.40", "CRVNPR|peer-id" + to_us);
    (void)e.list_devices();
    EXPECT_EQ(e.status().outbound_pairing_rejected_by, "peer-id");
    EXPECT_FALSE(e.pairing_sas());
    EXPECT_FALSE(e.pairing().offer_datagram());
}

// A datagram socket that only records where each offer datagram went.
class OfferRecordingSocket final : public discovery::DatagramSocket {
  public:
    explicit OfferRecordingSocket(std::shared_ptr<std::vector<std::string>> offers)
        : offers_(std::move(offers)) {}
    std::error_code send_v4(const std::string& bytes, const discovery::Ipv4& to,
                            std::uint16_t port) override {
        if (bytes.starts_with("CRVNP1|"))
            offers_->push_back(discovery::ipv4_text(to) + ":" + std::to_string(port));
        return {};
    }
    std::error_code send_v6(const std::string&, const std::array<std::uint8_t, 16>&, std::uint16_t,
                            bool&) override {
        return {};
    }
    std::variant<discovery::ReceivedDatagram, std::error_code> receive(std::size_t) override {
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    std::error_code join_group(const discovery::Ipv4&, const discovery::Ipv4&) override {
        return {};
    }
    std::error_code set_multicast_loop(bool) override { return {}; }
    std::error_code set_multicast_ttl(int) override { return {}; }

  private:
    std::shared_ptr<std::vector<std::string>> offers_;
};

// The engine's ticks send the offer by datagram as its pairing machine has
// it: at once, then a second after the last to where the peer was heard
// last, until the offer's window closes or discovery restarts.
TEST_F(EngineFixture, TheOfferDatagramFollowsThePeerUntilItsWindowCloses) {
    auto offers = std::make_shared<std::vector<std::string>>();
    auto env = quiet_lan();
    env.open_udp = [offers](std::uint16_t)
        -> std::variant<std::unique_ptr<discovery::DatagramSocket>, std::error_code> {
        return std::make_unique<OfferRecordingSocket>(offers);
    };
    auto& e = make("a", 7, std::move(env));
    ASSERT_TRUE(e.start_discovery());
    const auto to = [&](const std::string& where) {
        return std::count(offers->begin(), offers->end(), where);
    };
    const auto tick_after = [&](std::chrono::milliseconds by) {
        clock_.advance(by);
        (void)e.list_devices();
    };
    ASSERT_TRUE(
        e.note_discovered_peer("peer-id", "Peer", "192.168.1.40", 40100, "abcdabcdabcdabcd", ""));
    ASSERT_TRUE(e.begin_pairing("peer-id"));
    EXPECT_EQ(to("192.168.1.40:40100"), 1);
    EXPECT_EQ(to("192.168.1.40:" + std::to_string(discovery::kDiscoveryPort)), 1);
    tick_after(std::chrono::milliseconds(999));
    EXPECT_EQ(to("192.168.1.40:40100"), 1);
    tick_after(std::chrono::milliseconds(1));
    EXPECT_EQ(to("192.168.1.40:40100"), 2);
    // The peer is heard elsewhere on the LAN: the next one goes there.
    ASSERT_TRUE(
        e.note_discovered_peer("peer-id", "Peer", "192.168.1.41", 40100, "abcdabcdabcdabcd", ""));
    tick_after(std::chrono::seconds(1));
    EXPECT_EQ(to("192.168.1.41:40100"), 1);
    EXPECT_EQ(to("192.168.1.40:40100"), 2);

    log::ScopedTestSink sink;
    tick_after(std::chrono::seconds(118));  // 120 s after the offer began
    EXPECT_EQ(to("192.168.1.41:40100"), 2);
    EXPECT_FALSE(sink.contains("pending pairing offer expired (TTL 120s); stop retransmitting"));
    tick_after(std::chrono::milliseconds(1));
    EXPECT_TRUE(sink.contains("pending pairing offer expired (TTL 120s); stop retransmitting"));
    EXPECT_FALSE(e.pairing().offer_datagram());
    const auto sent = offers->size();
    tick_after(std::chrono::seconds(5));
    EXPECT_EQ(offers->size(), sent);

    // A restart of discovery stops the datagrams of an offer made before it.
    ASSERT_TRUE(
        e.note_discovered_peer("peer-id", "Peer", "192.168.1.41", 40100, "abcdabcdabcdabcd", ""));
    ASSERT_TRUE(e.begin_pairing("peer-id"));
    // One round: the peer's port and the discovery port, the group, the broadcast.
    ASSERT_EQ(offers->size(), sent + 4);
    ASSERT_TRUE(e.start_discovery());
    EXPECT_FALSE(e.pairing().offer_datagram());
    tick_after(std::chrono::seconds(2));
    EXPECT_EQ(offers->size(), sent + 4);
}

// A QR text signed with the key of another device, over the right members.
std::string signed_qr(QrPayload q, const crypto::IdentityKey& key) {
    q.pk = base64url::encode(key.public_key());
    q.sig = base64url::encode(key.sign(crypto::as_bytes(q.signed_text())));
    return q.to_text();
}

TEST_F(EngineFixture, QrImportChecks) {
    auto& shower = make("a", 1);
    auto& scanner = make("b", 2);
    setenv("CRVN_QR_HOST_OVERRIDE", "192.168.5.5", 1);
    const std::string text = shower.export_qr();
    unsetenv("CRVN_QR_HOST_OVERRIDE");
    const auto raw = base64url::decode(std::string_view(text).substr(6));
    ASSERT_TRUE(raw);
    const std::string payload(raw->begin(), raw->end());
    // Keys in byte order, compact.
    EXPECT_TRUE(payload.starts_with("{\"exp\":1700000120,\"fp\":\"")) << payload;
    EXPECT_NE(payload.find("\"host\":\"192.168.5.5\",\"id\":\"" + shower.discovery().local_id +
                           "\",\"name\":\"Corvane\",\"pk\":\""),
              std::string::npos);
    EXPECT_EQ(scanner.import_qr("  " + text + "\n"), Result<>{});  // pairing begun
    EXPECT_TRUE(scanner.pairing_sas());
    EXPECT_EQ(shower.import_qr(text).error().text, "E_QR_SELF");

    const auto other = crypto::identity_key_from_seed(seed_of(9));
    QrPayload q;
    q.id = shower.discovery().local_id;  // a device id the key does not stand for
    q.name = "Corvane";
    q.host = "192.168.5.5";
    q.port = 39551;
    q.fp = crypto::short_fingerprint(crypto::as_bytes(q.id));
    q.exp = 1'700'000'100;
    struct Case {
        std::string text;
        std::string error;
    };
    QrPayload own = q;
    own.id = crypto::device_id_from_key(other.public_key());
    own.fp = crypto::short_fingerprint(crypto::as_bytes(own.id));
    QrPayload wrong_fp = own;
    wrong_fp.fp = "0123456789abcdef";
    QrPayload future = own;
    future.exp = 1'700'000'000 + 121 + kQrClockSkewSeconds;
    QrPayload expired = own;
    expired.exp = 1'699'999'999;
    QrPayload no_host = own;
    no_host.host.clear();
    std::string tampered = signed_qr(own, other);
    QrPayload renamed = own;
    renamed.name = "Evil";
    renamed.sig = base64url::encode(other.sign(crypto::as_bytes([&] {
        QrPayload s = own;
        s.pk = base64url::encode(other.public_key());
        return s.signed_text();
    }())));
    renamed.pk = base64url::encode(other.public_key());
    const std::vector<Case> cases = {
        {signed_qr(q, other), "E_QR_ID"},          {signed_qr(wrong_fp, other), "E_QR_ID"},
        {signed_qr(future, other), "E_QR_FUTURE"}, {signed_qr(expired, other), "E_QR_EXPIRED"},
        {signed_qr(no_host, other), "E_QR_HOST"},  {renamed.to_text(), "E_QR_BADSIG"},
        {"CRVN1:@@@", "E_QR_DECODE:bad b64"},      {"CRVN2:abc", "E_QR_PREFIX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = scanner.import_qr(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
    }
}

TEST_F(EngineFixture, VaultRoundTripAndRefusals) {
    auto& a = make("a", 1);
    auto& b = make("b", 2);
    const auto key = crypto::identity_key_from_seed(seed_of(5));
    const std::string keyed_id = crypto::device_id_from_key(key.public_key());
    auto good = row(keyed_id, "Keyed", crypto::short_fingerprint(crypto::as_bytes(keyed_id)));
    good.identity_pubkey = crypto::public_key_hex(key.public_key());
    auto forged = row("forged-id", "Forged", "9a9a9a9a9a9a9a9a");
    forged.identity_pubkey = crypto::public_key_hex(key.public_key());  // derives another id
    a.trust().records() = {good, forged, row("plain-id", "Plain", "8b8b8b8b8b8b8b8b"),
                           row("gone-id", "Gone", "7c7c7c7c7c7c7c7c", 1'700'000'050)};
    EXPECT_EQ(a.export_trust_vault("  abcde ").error().text, "E_VAULT_WEAK_PASSPHRASE");
    const auto vault = a.export_trust_vault("pass phrase");
    ASSERT_TRUE(vault);
    log::ScopedTestSink sink;
    EXPECT_EQ(b.import_trust_vault(*vault, "pass phrase"), 2u);  // keyed and plain
    EXPECT_EQ(b.import_trust_vault(vault->substr(7), "pass phrase"), 0u);
    ASSERT_EQ(b.trust().records().size(), 2u);
    EXPECT_EQ(b.trust().records()[0].id, keyed_id);
    EXPECT_EQ(b.trust().records()[1].id, "plain-id");
    const auto refused = sink.find("trust vault rows refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->field("refused"), "1");

    EXPECT_EQ(b.import_trust_vault(*vault, "pass phrase ").error().text, "E_VAULT_BADSIG");
}

// The work factor is read as written: out of range is refused, never cut to
// 32 bits; within the range it is the count the key is derived with (another
// count than the sealing one gives another key).
TEST_F(EngineFixture, VaultWorkFactorRangeTable) {
    auto& a = make("a", 1);
    auto& b = make("b", 2);
    a.trust().records() = {row("plain-id", "Plain", "8b8b8b8b8b8b8b8b")};
    const auto vault = a.export_trust_vault("pass phrase");
    ASSERT_TRUE(vault);
    auto bytes = base64url::decode(vault->substr(7));
    const json sealed = json::parse(bytes->begin(), bytes->end());
    struct Case {
        json r;
        const char* error;  // nullptr: imported
    };
    const std::uint64_t wrapped = (std::uint64_t{1} << 32) + kVaultIterations;
    const std::vector<Case> cases = {
        {0, "E_VAULT_FORMAT"},
        {1, "E_VAULT_FORMAT"},
        {kVaultMinIterations - 1, "E_VAULT_FORMAT"},
        {std::uint64_t{kVaultMaxIterations} + 1, "E_VAULT_FORMAT"},
        {wrapped, "E_VAULT_FORMAT"},
        {(std::uint64_t{1} << 32) + kVaultMinIterations, "E_VAULT_FORMAT"},
        {std::numeric_limits<std::uint64_t>::max(), "E_VAULT_FORMAT"},
        {-static_cast<std::int64_t>(kVaultIterations), "E_VAULT_FORMAT"},
        {600000.0, "E_VAULT_FORMAT"},
        {"600000", "E_VAULT_FORMAT"},
        {kVaultMinIterations, "E_VAULT_BADSIG"},
        {kVaultIterations, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r.dump());
        json env = sealed;
        env["r"] = c.r;
        log::ScopedTestSink sink;
        const auto imported =
            b.import_trust_vault("CRVNV1:" + base64url::encode(env.dump()), "pass phrase");
        if (c.error == nullptr) {
            EXPECT_EQ(imported, 1u);
            continue;
        }
        ASSERT_FALSE(imported) << "imported " << *imported;
        EXPECT_EQ(imported.error().text, c.error);
    }
    log::ScopedTestSink sink;
    json env = sealed;
    env["r"] = wrapped;
    ASSERT_FALSE(b.import_trust_vault("CRVNV1:" + base64url::encode(env.dump()), "pass phrase"));
    const auto refused = sink.find("trust vault refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->field("iterations"), std::to_string(wrapped));
}

// A vault carries the trust store's rows, which trust.json holds within the
// store's file bound: a text longer than the vault of that many bytes is
// refused before it is decoded, however well formed it is.
TEST_F(EngineFixture, VaultTextsPastTheLongestVaultAreRefusedUnread) {
    auto& a = make("a", 1);
    auto& b = make("b", 2);
    a.trust().records() = {row("plain-id", "Plain", "8b8b8b8b8b8b8b8b")};
    const auto vault = a.export_trust_vault("pass phrase");
    ASSERT_TRUE(vault);
    auto bytes = base64url::decode(vault->substr(7));
    json env = json::parse(bytes->begin(), bytes->end());
    // The sealed envelope with a member the reader ignores ("p", sorted
    // between "n" and "r") padded with "x": base64url of "xxx" is "eHh4",
    // so the padding is written without encoding it.
    env["p"] = "";
    const std::string whole = env.dump();
    const std::size_t cut = whole.find("\"p\":\"") + 5;
    std::string head = whole.substr(0, cut);
    head.append((3 - head.size() % 3) % 3, 'x');
    const std::string tail = whole.substr(cut);
    const auto padded = [&](std::size_t longer_than) {
        std::string text = "CRVNV1:" + base64url::encode(head);
        const std::size_t groups = (longer_than + 4 - text.size()) / 4;
        text.resize(text.size() + groups * 4);
        for (std::size_t i = text.size() - groups * 4; i < text.size(); i += 4)
            std::memcpy(&text[i], "eHh4", 4);
        return text + base64url::encode(tail);
    };
    // Short, the same envelope is read.
    EXPECT_EQ(b.import_trust_vault(padded(4096), "pass phrase"), 1u);

    const auto refused = b.import_trust_vault(padded(kVaultMaxTextBytes), "pass phrase");
    ASSERT_FALSE(refused) << "imported " << *refused;
    EXPECT_EQ(refused.error().text, "E_VAULT_FORMAT");
}

TEST_F(EngineFixture, TrustChangesThatCannotBeWrittenAreReportedAsFailed) {
    auto& a = make("a", 1);
    auto& b = make("b", 2);
    a.trust().records() = {row("plain-id", "Plain", "8b8b8b8b8b8b8b8b")};
    const auto vault = a.export_trust_vault("pass phrase");
    ASSERT_TRUE(vault);
    // The store's temporary cannot be made, as on a full or read-only disk.
    fs::create_directory(root_ / "b" / "trust.json.crvn.partial");
    auto imported = b.import_trust_vault(*vault, "pass phrase");
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().text, "E_TRUST_STORE");
    EXPECT_TRUE(b.trust().records().empty());
    EXPECT_FALSE(b.trust().upsert("paired-id", "Paired", "6d6d6d6d6d6d6d6d"));
    EXPECT_TRUE(b.trust().records().empty());

    fs::remove(root_ / "b" / "trust.json.crvn.partial");
    EXPECT_EQ(b.import_trust_vault(*vault, "pass phrase"), 1u);
}

TEST_F(EngineFixture, ForgetRevokeAndKeyBindingThatCannotBeWrittenFailAndChangeNothing) {
    auto& e = make("a", 1);
    const auto key = crypto::identity_key_from_seed(seed_of(9)).public_key();
    const std::string keyed = crypto::device_id_from_key(key);
    ASSERT_TRUE(e.trust().upsert("f-id", "F", "8b8b8b8b8b8b8b8b"));
    ASSERT_TRUE(e.trust().upsert("r-id", "R", "7c7c7c7c7c7c7c7c"));
    ASSERT_TRUE(e.trust().upsert(keyed, "K", "6d6d6d6d6d6d6d6d"));
    ASSERT_TRUE(e.trust().upsert("u-id", "U", "5e5e5e5e5e5e5e5e"));
    ASSERT_EQ(e.revoke_device("u-id"), true);
    const auto rows = e.trust().records();
    // The store's temporary cannot be made, as on a full or read-only disk.
    fs::create_directory(root_ / "a" / "trust.json.crvn.partial");
    EXPECT_EQ(e.forget_device("f-id").error().text, "E_TRUST_STORE");
    EXPECT_EQ(e.revoke_device("r-id").error().text, "E_TRUST_STORE");
    EXPECT_EQ(e.unrevoke_device("u-id").error().text, "E_TRUST_STORE");
    EXPECT_FALSE(e.trust().bind_identity_key(keyed, key));
    EXPECT_FALSE(e.trust().migrate_id("f-id", "g-id", "G", "8b8b8b8b8b8b8b8b"));
    EXPECT_TRUE(e.trust().unsaved());
    // In memory as in the file: a restart finds what the answers said.
    EXPECT_EQ(e.trust().records(), rows);
    EXPECT_TRUE(e.is_trusted_peer("f-id", ""));
    EXPECT_TRUE(e.is_trusted_peer("r-id", ""));
    EXPECT_FALSE(e.is_trusted_peer("u-id", ""));

    fs::remove(root_ / "a" / "trust.json.crvn.partial");
    EXPECT_EQ(e.revoke_device("r-id"), true);
}

TEST_F(EngineFixture, ATrustedNameThatCannotBeWrittenIsTriedAgainOnlyWhenItChanges) {
    auto& e = make("a", 1);
    const std::string id = "11111111-2222-4333-8444-555555555555";
    const std::string fp = crypto::short_fingerprint(crypto::as_bytes(id));
    // Paired by address, so the device's own name is better than the row's.
    ASSERT_TRUE(e.trust().upsert(id, "192.168.1.40:39551", fp));
    const auto row_name = [&] {
        const auto& rows = e.trust().records();
        const auto row =
            std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
        return row == rows.end() ? std::string("(none)") : row->name;
    };
    const auto file_text = [&] {
        std::ifstream in(root_ / "a" / "trust.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    log::ScopedTestSink sink;
    const auto write_attempts = [&] {
        const auto records = sink.records();
        return std::count_if(records.begin(), records.end(),
                             [](const auto& r) { return r.message == "trust.json write failed"; });
    };
    const auto advertise_and_poll = [&](const std::string& name) {
        ASSERT_TRUE(e.note_discovered_peer(id, name, "192.168.1.40", 39551, fp, ""));
        for (int i = 0; i < 50; ++i) {
            (void)e.list_devices();
            (void)e.status();
        }
    };

    // The store's temporary cannot be made, as on a full or read-only disk.
    const fs::path blocked = root_ / "a" / "trust.json.crvn.partial";
    fs::create_directory(blocked);
    advertise_and_poll("Bea");
    EXPECT_EQ(write_attempts(), 1);
    EXPECT_EQ(row_name(), "192.168.1.40:39551");
    advertise_and_poll("Bob");
    EXPECT_EQ(write_attempts(), 2);
    EXPECT_EQ(row_name(), "192.168.1.40:39551");
    EXPECT_EQ(file_text().find("\"Bob\""), std::string::npos);

    // Writable again: the device's next name is stored, in the file too, even
    // one whose write failed before the last.
    fs::remove(blocked);
    advertise_and_poll("Bea");
    EXPECT_EQ(write_attempts(), 2);
    EXPECT_EQ(row_name(), "Bea");
    EXPECT_NE(file_text().find("\"Bea\""), std::string::npos);
    EXPECT_FALSE(e.trust().unsaved());
}

TEST_F(EngineFixture, HostileStoreFilesCostOnlyThemselves) {
    const fs::path dir = root_ / "a";
    fs::create_directories(dir);
    fs::create_symlink("/dev/zero", dir / "trust.json");
    ASSERT_EQ(::mkfifo((dir / "tasks.json").c_str(), 0600), 0);
    std::ofstream(root_ / "victim") << "keep me";
    fs::create_symlink(root_ / "victim", dir / "device_id.txt");

    // A read of /dev/zero would never end and a FIFO would block the open.
    auto& e = make("a");
    EXPECT_EQ(trusted_to_json(e.list_trusted()), "[]");
    EXPECT_TRUE(e.trust().upsert("paired-id", "Paired", "6d6d6d6d6d6d6d6d"));
    EXPECT_EQ(fs::symlink_status(dir / "trust.json").type(), fs::file_type::regular);

    std::ifstream victim(root_ / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep me");
    EXPECT_EQ(fs::symlink_status(dir / "device_id.txt").type(), fs::file_type::regular);
    std::ifstream device_id(dir / "device_id.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(device_id), {}), e.discovery().local_id);
}

// The user's cancel of a batch by the id the window showed for it reaches it
// while it waits in the queue, and once its worker has taken it off the
// queue but not yet started it: the queued one leaves the queue, the taken
// one is marked for its worker.
TEST_F(EngineFixture, CancelByIdReachesAQueuedBatchAndOneTakenButNotStarted) {
    auto& e = make("a");
    const auto hub = e.hub_state();
    transfer_hub::QueuedBatch batch;
    batch.peer_id = "peer";
    batch.host = "127.0.0.1";
    batch.port = 1;
    batch.files = {{(root_ / "x").string(), "x"}};
    (void)hub->enqueue_send(batch);
    (void)hub->enqueue_send(batch);
    const auto taken = hub->take_send("peer");
    ASSERT_TRUE(taken);
    EXPECT_TRUE(e.cancel_session(taken->session_id));
    EXPECT_TRUE(hub->send_taken_canceled(taken->session_id));

    ASSERT_EQ(e.transfer_snapshot().queued.size(), 1u);
    EXPECT_TRUE(e.cancel_session(e.transfer_snapshot().queued.at(0).id));
    EXPECT_TRUE(e.transfer_snapshot().queued.empty());
    EXPECT_EQ(e.transfer_snapshot().queued_file_count, 0u);

    EXPECT_TRUE(hub->settle_taken_send(taken->session_id));
    EXPECT_EQ(e.cancel_session(taken->session_id).error().text, "no such session");
}

TEST_F(EngineFixture, ControlWithUnknownIdsFails) {
    auto& e = make("a");
    EXPECT_EQ(e.pause_session(std::string("nope")).error().text, "no such session");
    EXPECT_EQ(e.resume_session(std::string("nope")).error().text, "no such session");
    EXPECT_EQ(e.cancel_session(std::string("nope")).error().text, "no such session");
    EXPECT_EQ(e.accept_offer(std::string("nope")).error().text, "no pending offer");
    EXPECT_EQ(e.reject_offer(std::string("nope")).error().text, "no pending offer");
    EXPECT_TRUE(e.pause_transfer());
    EXPECT_TRUE(e.reject_offer(std::string("legacy")));
    EXPECT_EQ(e.note_xfer_invite("x", " 10.0.0.5 ", 39551, "", 5, 0), Result<>{});
    ASSERT_TRUE(e.discovery().xfer_invite);
    EXPECT_EQ(e.discovery().xfer_invite->host, "10.0.0.5");
    EXPECT_EQ(e.discovery().xfer_invite->count, 1u);
    EXPECT_EQ(e.discovery().xfer_invite->name, "file");
    EXPECT_EQ(e.note_xfer_invite("x", "224.0.0.1", 1, "", 0, 0).error().text,
              "xfer invite bad host 224.0.0.1");
}

TEST_F(EngineFixture, ResolvePeerNeverNamesAStrangerAfterTheTrustedDevice) {
    auto& e = make("a");
    e.trust().records() = {row("only-id", "Only", "1313aaaa1313aaaa")};
    ASSERT_TRUE(
        e.note_discovered_peer("only-id", "Only", "192.168.1.70", 39551, "1313aaaa1313aaaa", ""));
    e.list_devices();
    EXPECT_FALSE(e.resolve_peer("192.168.1.99"));
    ASSERT_TRUE(e.resolve_peer("::ffff:192.168.1.70"));
    EXPECT_EQ(e.resolve_peer("::ffff:192.168.1.70")->name, "Only");
}

// ---- cross-network operations ------------------------------------------------------------

class CrossnetFixture : public EngineFixture {
  protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ::setenv("CRVN_RELAY_CREDENTIAL", kRelayCredential.c_str(), 1);
    }
    void TearDown() override {
        EngineFixture::TearDown();
        ::unsetenv("CRVN_RELAY_CREDENTIAL");
    }
    Engine& relay_ready(const std::string& name, std::uint8_t seed) {
        auto& e = make(name, seed);
        EXPECT_TRUE(e.set_connected(R"({"relay":true})"));
        e.set_relay_endpoint(net.relay_endpoint());
        return e;
    }
    NetServices net;
};

TEST_F(CrossnetFixture, RelayOperationsNeedTheSwitchAndAnEndpoint) {
    struct Case {
        const char* settings;
        std::string endpoint;
    };
    const Case cases[] = {
        {R"({"nat":true})", "127.0.0.1:1"},  // relay switch off
        {R"({"relay":true})", "   "},        // endpoint blank
        {R"({"relay":true})", ""},
    };
    const fs::path file = root_ / "f.bin";
    std::ofstream(file) << "data";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings + (" endpoint '" + c.endpoint + "'"));
        auto& e = make(std::string("e") + std::to_string(engines_.size()));
        ASSERT_TRUE(e.set_connected(c.settings));
        e.set_relay_endpoint(c.endpoint);
        e.trust().records() = {row("one-id", "One", "1212aaaa1212aaaa")};
        EXPECT_EQ(e.allocate_relay_session().error().text, "E_RELAY");
        EXPECT_EQ(e.join_relay_session("sid").error().text, "E_RELAY");
        EXPECT_EQ(e.export_crossnet_qr().error().text, "E_RELAY");
        EXPECT_EQ(e.send_files_relay("sid", {file.string()}, "one-id").error().text, "E_RELAY");
        EXPECT_FALSE(e.hub_running());
        EXPECT_FALSE(e.crossnet_session_id());
    }
}

TEST_F(CrossnetFixture, RelaySendChecksItsFilesBeforeAnythingIsPreset) {
    auto& e = relay_ready("a", 1);
    e.trust().records() = {row("one-id", "One", "1212aaaa1212aaaa")};
    const fs::path file = root_ / "f.bin";
    std::ofstream(file) << "data";
    const fs::path pipe = root_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> paths;
        std::string peer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "one-id", "no paths"},
        {{file.string(), (root_ / "gone").string()},
         "one-id",
         "missing file: " + (root_ / "gone").string()},
        {{root_.string()}, "one-id", "missing file: " + root_.string() + " (a folder)"},
        {{file.string(), pipe.string()},
         "one-id",
         "missing file: " + pipe.string() + " (a named pipe)"},
        {{file.string()}, "stranger", "E_UNTRUSTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(e.send_files_relay("sid", c.paths, c.peer).error().text, c.error);
        EXPECT_EQ(e.hub_state()->total_bytes.load(), 0u);
        EXPECT_EQ(e.hub_state()->phase(), transfer_hub::TransferPhase::Idle);
    }
    // Names for the receiver: the last path component, "file.bin" when it is not UTF-8.
    const auto items = Engine::relay_send_items({"/x/a b.txt", "/x/\xff\xfe", "/x/y/"});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "a b.txt");
    EXPECT_EQ(items[1].name, "file.bin");
    EXPECT_EQ(items[2].name, "file.bin");
}

TEST_F(CrossnetFixture, AllocationAnswersASessionIdOrTheErrorCode) {
    net.start();
    auto& e = relay_ready("a", 1);
    auto id = e.allocate_relay_session();
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_FALSE(id->empty());
    EXPECT_FALSE(e.hub_running());  // allocation alone starts no hub

    ::setenv("CRVN_RELAY_CREDENTIAL", "wrong", 1);
    log::ScopedTestSink sink;
    EXPECT_EQ(e.allocate_relay_session().error().text, "E_RELAY");
    EXPECT_EQ(sink.find("relay client")->field("error"), "relay: invalid proof");
    // The credential never reaches the log or the diagnostics text.
    for (const auto& r : sink.records())
        EXPECT_EQ(log::format(r).find("wrong"), std::string::npos) << log::format(r);
    EXPECT_EQ(e.export_diagnostics().find(kRelayCredential), std::string::npos);
}

TEST_F(CrossnetFixture, ASilentRelayEndsTheAllocationAtItsLimit) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    EngineOptions options;
    options.relay_timeouts.reply = std::chrono::milliseconds(200);
    options.credentials = &credentials_;
    options.discovery_env = quiet_lan();
    Engine e(options);
    ASSERT_TRUE(e.set_connected(R"({"relay":true})"));
    e.set_relay_endpoint("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    log::ScopedTestSink sink;
    EXPECT_EQ(e.allocate_relay_session().error().text, "E_RELAY");
    const auto warned = sink.find("relay client");
    ASSERT_TRUE(warned);
    EXPECT_NE(warned->field("error")->find("timed out"), std::string::npos)
        << *warned->field("error");
}

// Polls `done` while driving both engines as the UI's poll does.
template <class Pred>
bool poll_engines(Engine& a, Engine& b, Pred done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        a.list_devices();
        b.list_devices();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A shows a cross-network QR, B imports it and confirms A's code.
void pair_over_relay(Engine& a, Engine& b) {
    auto qr = a.export_crossnet_qr();
    ASSERT_TRUE(qr) << qr.error().text;
    ASSERT_TRUE(a.crossnet_session_id());
    ASSERT_TRUE(a.hub_running());
    const std::string code = a.pairing_sas().value_or("");
    ASSERT_EQ(code.size(), 6u);
    ASSERT_TRUE(b.import_qr(*qr)) << "import";
    ASSERT_TRUE(poll_engines(a, b, [&] { return !b.status().inbound_pairing_sas.empty(); }));
    ASSERT_EQ(b.status().inbound_pairing_sas, code);
    EXPECT_EQ(b.status().inbound_pairing_id, a.discovery().local_id);
    auto confirmed = b.confirm_sas(code);
    ASSERT_TRUE(confirmed && *confirmed);
    ASSERT_TRUE(poll_engines(a, b, [&] { return trusts(a, b.discovery().local_id); }));
    EXPECT_TRUE(trusts(b, a.discovery().local_id));
}

TEST_F(CrossnetFixture, CrossnetQrPairsBothEnginesThroughTheRelay) {
    net.start();
    auto& a = relay_ready("a", 1);
    auto& b = relay_ready("b", 2);
    pair_over_relay(a, b);
}

// A scanner that speaks only the four-field acknowledgement closes its pipe
// after it, so A cannot probe it there: A takes the answer, but holds B only
// provisionally (not trusted, not listed as trusted, no batch taken for it)
// until B's first relay session proves B's key and the pairing's binding.
// A pairing that no session proves within its lifetime lapses.
TEST_F(CrossnetFixture, AScannerThatClosesItsPipePairsProvisionallyUntilASessionProvesIt) {
    net.start();
    auto& a = relay_ready("a", 1);
    auto& b = relay_ready("b", 2);
    auto& c = relay_ready("c", 3);
    const std::string a_id = a.discovery().local_id;
    const auto pair_plain = [&](Engine& scanner) {
        scanner.hub_state()->answers_pairing_probe.store(false);
        auto qr = a.export_crossnet_qr();
        ASSERT_TRUE(qr) << qr.error().text;
        const std::string code = a.pairing_sas().value_or("");
        ASSERT_TRUE(scanner.import_qr(*qr));
        ASSERT_TRUE(
            poll_engines(a, scanner, [&] { return scanner.status().inbound_pairing_sas == code; }));
        ASSERT_EQ(scanner.confirm_sas(code), true);
        ASSERT_TRUE(poll_engines(a, scanner, [&] { return !a.pairing_sas(); }));
        EXPECT_TRUE(trusts(scanner, a_id));
    };
    const auto not_trusted_anywhere = [&](const std::string& id) {
        EXPECT_FALSE(trusts(a, id));
        for (const auto& d : a.list_devices())
            EXPECT_FALSE(d.id == id && d.trusted);
        EXPECT_FALSE(a.hub_state()->is_trusted_id(id));
    };
    const fs::path file = root_ / "f.bin";
    std::ofstream(file) << "data";
    log::ScopedTestSink sink;

    pair_plain(b);
    if (HasFatalFailure())
        return;
    const std::string b_id = b.discovery().local_id;
    EXPECT_TRUE(
        sink.contains("cross-network pairing held provisionally until a session proves it"));
    not_trusted_anywhere(b_id);

    // B's first send: its handshake proves B, and the batch still asks A's user.
    auto sid = a.allocate_relay_session();
    ASSERT_TRUE(sid);
    ASSERT_TRUE(a.join_relay_session(*sid));
    ASSERT_TRUE(b.send_files_relay(*sid, {file.string()}, a_id));
    ASSERT_TRUE(poll_engines(a, b, [&] { return !a.hub_state()->pending_offers().empty(); }));
    ASSERT_TRUE(poll_engines(a, b, [&] { return trusts(a, b_id); }));
    EXPECT_FALSE(a.hub_state()->pending_offers().empty());
    EXPECT_TRUE(a.reject_offer(std::nullopt));

    // C is never proved: an hour on, its row has lapsed and its session is refused.
    pair_plain(c);
    if (HasFatalFailure())
        return;
    const std::string c_id = c.discovery().local_id;
    not_trusted_anywhere(c_id);
    clock_.advance(pairing::kProvisionalLifetime);
    a.list_devices();
    EXPECT_TRUE(a.hub_state()->provisional_binding(c_id).empty());
    sid = a.allocate_relay_session();
    ASSERT_TRUE(sid);
    ASSERT_TRUE(a.join_relay_session(*sid));
    ASSERT_TRUE(c.send_files_relay(*sid, {file.string()}, a_id));
    ASSERT_TRUE(poll_engines(a, c, [&] {
        return sink.contains("relay inbound rejected: identity not in trust store");
    }));
    not_trusted_anywhere(c_id);
    EXPECT_TRUE(a.hub_state()->pending_offers().empty());
}

// A LAN host that never saw A's cross-network QR guesses its code on A's
// transfer port, the right one included: only the relay pipe answers.
TEST_F(CrossnetFixture, ACrossnetPairingIsNotWonByGuessingItsCodeFromTheLan) {
    net.start();
    auto& a = relay_ready("a", 1);
    auto& b = relay_ready("b", 2);
    ASSERT_TRUE(a.export_crossnet_qr());
    const std::string code = a.pairing_sas().value_or("");
    const std::string a_id = a.discovery().local_id;
    const std::string guesser = "99999999-2222-4333-8444-555555555555";
    log::ScopedTestSink sink;
    auto refused = [&] {
        int n = 0;
        for (const auto& r : sink.records()) {
            const auto reason = r.field("reason");
            n += r.message == "pairing answer dropped" && reason &&
                 *reason == "carrier cannot answer this offer";
        }
        return n;
    };
    // One guess after the other, each answered before the next goes.
    constexpr int kGuesses = 300;
    for (int i = 0; i < kGuesses; ++i) {
        char guess[8];
        std::snprintf(guess, sizeof guess, "%06d", i == kGuesses - 1 ? std::stoi(code) : i);
        ASSERT_TRUE(
            discovery::send_pairing_ack_tcp("127.0.0.1", a.listen_port(), guesser, a_id, guess));
        ASSERT_TRUE(poll_engines(a, b, [&] { return refused() == i + 1; })) << i;
    }
    EXPECT_FALSE(trusts(a, guesser));
    EXPECT_FALSE(sink.contains("pairing ack tcp rx (verified)"));
    EXPECT_EQ(a.pairing_sas(), code);
    // The device that scanned the code still pairs through the relay.
    const auto qr = a.export_crossnet_qr();
    ASSERT_TRUE(qr);
    const std::string fresh = a.pairing_sas().value_or("");
    ASSERT_TRUE(b.import_qr(*qr));
    ASSERT_TRUE(poll_engines(a, b, [&] { return b.status().inbound_pairing_sas == fresh; }));
    ASSERT_EQ(b.confirm_sas(fresh), true);
    ASSERT_TRUE(poll_engines(a, b, [&] { return trusts(a, b.discovery().local_id); }));
    EXPECT_FALSE(trusts(a, guesser));
}

// Engines dropped while a relay transfer runs stop their hubs cleanly.
TEST_F(CrossnetFixture, EnginesDroppedMidRelayTransferStopCleanly) {
    net.start();
    auto& a = relay_ready("a", 1);
    auto& b = relay_ready("b", 2);
    pair_over_relay(a, b);
    if (HasFatalFailure())
        return;
    const fs::path file = root_ / "big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 256; ++i)
            out << block;
    }
    auto sid = b.allocate_relay_session();
    ASSERT_TRUE(sid);
    ASSERT_TRUE(b.join_relay_session(*sid));
    ASSERT_TRUE(a.send_files_relay(*sid, {file.string()}, b.discovery().local_id));
    ASSERT_TRUE(poll_engines(a, b, [&] {
        if (!b.hub_state()->pending_offers().empty()) {
            EXPECT_TRUE(b.accept_offer(std::nullopt));
        }
        return a.hub_state()->bytes_done.load() > 0;
    }));
    engines_.clear();
}

// A relay batch whose middle file cannot be read at its turn: both engines'
// snapshots end completed, with the same two files and the skipped one
// counted failed.
TEST_F(CrossnetFixture, ARelayBatchWithASkippedFileEndsCompletedInBothSnapshots) {
    net.start();
    auto& a = relay_ready("a", 1);
    auto& b = relay_ready("b", 2);
    pair_over_relay(a, b);
    if (HasFatalFailure())
        return;
    std::vector<std::string> files;
    for (const char* name : {"one.bin", "gone.bin", "three.bin"}) {
        const fs::path path = root_ / name;
        std::ofstream(path, std::ios::binary) << std::string(70000, name[0]);
        files.push_back(path.string());
    }
    // The file is there when the send is asked for, unreadable at its turn.
    a.hub_state()->source_opener = [gone = fs::path(files[1])](const fs::path& path)
        -> std::expected<tcp_transfer::SourcePtr, tcp_transfer::SourceOpenError> {
        if (path == gone) {
            return std::unexpected(
                tcp_transfer::SourceOpenError{tcp_transfer::SourceOpenError::Kind::open,
                                              std::make_error_code(std::errc::permission_denied),
                                              {}});
        }
        return tcp_transfer::open_source(path);
    };
    auto sid = b.allocate_relay_session();
    ASSERT_TRUE(sid);
    ASSERT_TRUE(b.join_relay_session(*sid));
    ASSERT_TRUE(a.send_files_relay(*sid, files, b.discovery().local_id));
    const auto ended = [](const std::string& phase) {
        return phase == "completed" || phase == "failed" || phase == "canceled";
    };
    ASSERT_TRUE(poll_engines(a, b, [&] {
        if (!b.hub_state()->pending_offers().empty()) {
            EXPECT_TRUE(b.accept_offer(std::nullopt));
        }
        return ended(a.transfer_snapshot().phase) && ended(b.transfer_snapshot().phase) &&
               b.transfer_snapshot().sessions.empty();
    }));
    const auto sa = a.transfer_snapshot();
    const auto sb = b.transfer_snapshot();
    EXPECT_EQ(sa.phase, "completed");
    EXPECT_EQ(sb.phase, "completed");
    EXPECT_EQ(sa.failed_file_count, 1u);
    EXPECT_EQ(sb.failed_file_count, 1u);
    EXPECT_EQ(sa.session_paths, (std::vector<std::string>{files[0], files[2]}));
    ASSERT_EQ(sb.session_paths.size(), 2u);
    EXPECT_EQ(fs::path(sb.session_paths[0]).filename(), "one.bin");
    EXPECT_EQ(fs::path(sb.session_paths[1]).filename(), "three.bin");
    a.hub_state()->source_opener = nullptr;
}

TEST_F(CrossnetFixture, ReflexiveAddressAndNatClassFromTheStunServers) {
    const auto first = net.add_stun("198.51.100.7:4000");
    const auto same = net.add_stun("198.51.100.7:4000");
    const auto other = net.add_stun("198.51.100.7:4001");
    const auto silent = net.add_stun("0.0.0.0:0", true);
    net.start();
    struct Case {
        std::string stun;
        std::string answer;
    };
    const Case cases[] = {
        {first + "," + same,
         R"({"disabled":false,"nat":"RestrictedCone","srflx":"198.51.100.7:4000"})"},
        {first + "," + other,
         R"({"disabled":false,"nat":"Symmetric","srflx":"198.51.100.7:4000"})"},
        {first, R"({"disabled":false,"nat":"Unknown","srflx":"198.51.100.7:4000"})"},
        {first + ", ", R"({"disabled":false,"nat":"Unknown","srflx":"198.51.100.7:4000"})"},
        {silent, R"({"disabled":false,"nat":"Unknown","srflx":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stun);
        auto& e = make(std::string("s") + std::to_string(engines_.size()));
        ASSERT_TRUE(e.set_connected(R"({"nat":true})"));
        ASSERT_TRUE(e.set_stun_endpoint(c.stun));
        EXPECT_EQ(e.discover_reflexive_json(), c.answer);
        ASSERT_TRUE(e.set_connected(R"({"nat":false})"));
        EXPECT_EQ(e.discover_reflexive_json(), R"({"disabled":true,"nat":null,"srflx":null})");
    }
    auto& e = make("t");
    EXPECT_EQ(e.set_stun_endpoint("").error().text, "E_STUN_ENDPOINT");
    EXPECT_EQ(e.set_stun_endpoint(first + ",nonsense").error().text, "E_STUN_ENDPOINT");
    EXPECT_EQ(e.stun_server(), first);  // the first one stays set
    EXPECT_FALSE(e.stun_server_2());
}

TEST_F(CrossnetFixture, CandidatesOfferTheLanAddressThenTheReflexiveOne) {
    const auto stun = net.add_stun("203.0.113.9:5000");
    net.start();
    auto& e = relay_ready("a", 1);
    EXPECT_TRUE(e.relay_candidates().empty() || e.listen_port() != 0);
    ASSERT_TRUE(e.ensure_hub());
    ASSERT_TRUE(e.set_connected(R"({"relay":true,"nat":true})"));
    ASSERT_TRUE(e.set_stun_endpoint(stun));
    ASSERT_TRUE(e.discover_reflexive());
    const auto candidates = e.relay_candidates();
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.back(), "203.0.113.9:5000");
    if (candidates.size() == 2) {
        EXPECT_TRUE(candidates[0].ends_with(":" + std::to_string(e.listen_port())))
            << candidates[0];
    }
    ASSERT_TRUE(e.set_connected(R"({"relay":true})"));
    for (const auto& c : e.relay_candidates()) {
        EXPECT_NE(c, "203.0.113.9:5000");  // NAT traversal off: no reflexive candidate
    }
}

}  // namespace
}  // namespace crvn::engine
