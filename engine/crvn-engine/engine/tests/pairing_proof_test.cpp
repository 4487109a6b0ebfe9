// Pairing and trust against a hostile LAN, in-process: what an unauthenticated
// acknowledgement, offer or invitation can and cannot make an engine do.
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/discovery/pairing_tcp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "engine_fixture.h"

namespace crvn::engine {
namespace {

using enum pairing::RequestVerdict;

std::string fp_of(const std::string& id) {
    return crypto::short_fingerprint(crypto::as_bytes(id));
}

class PairingProof : public TwoEngines {
  protected:
    // A and B with hubs on loopback; A knows B by address, as after "connect".
    void two_hubs() {
        start_two();
        if (HasFatalFailure())
            return;
        b_manual_ = a_->connect_manual("127.0.0.1", b_->listen_port()).id;
    }
    std::string b_manual_;
};

TEST_F(PairingProof, StoredOnlyOnceTheConfirmingPeerProvedItsKey) {
    two_hubs();
    ASSERT_TRUE(a_->begin_pairing(b_manual_));
    const std::string sas = *a_->pairing_sas();
    ASSERT_TRUE(until({a_, b_}, [&] { return b_->status().inbound_pairing_id == a_id_; }));
    EXPECT_EQ(b_->status().inbound_pairing_sas, sas);
    ASSERT_EQ(b_->confirm_sas(sas), true);
    ASSERT_TRUE(until({a_, b_}, [&] { return trusts(*a_, b_id_); }));
    EXPECT_TRUE(trusts(*b_, a_id_));
    EXPECT_FALSE(trusts(*a_, b_manual_));
}

TEST_F(PairingProof, ATrustedDevicesNewAddressIsTakenOnlyWhenAProbeThereProvesIt) {
    two_hubs();
    ASSERT_TRUE(a_->begin_pairing(b_manual_));
    const std::string sas = *a_->pairing_sas();
    ASSERT_TRUE(until({a_, b_}, [&] { return b_->status().inbound_pairing_sas == sas; }));
    ASSERT_EQ(b_->confirm_sas(sas), true);
    ASSERT_TRUE(until({a_, b_}, [&] { return trusts(*a_, b_id_); }));
    auto b_entry = [&]() -> DiscoveredPeer& {
        auto& peers = a_->discovery().peers;
        return *std::find_if(peers.begin(), peers.end(),
                             [&](const auto& p) { return p.id == b_id_; });
    };
    const std::uint16_t real = b_->listen_port();
    const std::uint16_t elsewhere = test_support::refused_port();
    // B was last known somewhere it no longer answers; beacons under its id
    // claim two addresses: where nothing answers, and where B really is.
    b_entry().port = elsewhere;
    a_->discovery().address_hints = {
        {b_id_, "127.0.0.1", static_cast<std::uint16_t>(elsewhere + 1)},
        {b_id_, "127.0.0.1", real}};
    ASSERT_TRUE(until({a_}, [&] { return b_entry().port == real; }));
    // A claim where a device without B's key answers never moves it back.
    auto& c = make("c", 3);
    ASSERT_TRUE(c.ensure_hub());
    log::ScopedTestSink sink;
    a_->discovery().address_hints = {{b_id_, "127.0.0.1", c.listen_port()}};
    EXPECT_TRUE(
        until({a_}, [&] { return sink.contains("claimed address of a trusted peer not proved"); }));
    EXPECT_EQ(b_entry().port, real);
}

TEST_F(PairingProof, ClaimsFromOneHostWithEveryPortNeverCrowdOutTheDevicesNewAddress) {
    two_hubs();
    ASSERT_TRUE(a_->begin_pairing(b_manual_));
    const std::string sas = *a_->pairing_sas();
    ASSERT_TRUE(until({a_, b_}, [&] { return b_->status().inbound_pairing_sas == sas; }));
    ASSERT_EQ(b_->confirm_sas(sas), true);
    ASSERT_TRUE(until({a_, b_}, [&] { return trusts(*a_, b_id_); }));
    auto b_entry = [&]() -> DiscoveredPeer& {
        auto& peers = a_->discovery().peers;
        return *std::find_if(peers.begin(), peers.end(),
                             [&](const auto& p) { return p.id == b_id_; });
    };
    const std::uint16_t real = b_->listen_port();
    b_entry().port = test_support::refused_port();
    // A host replaying B's beacons, each naming another port, then B's own
    // claim of where it is now.
    auto& hints = a_->discovery().address_hints;
    for (std::uint16_t i = 0; i < 100; ++i) {
        hints.push_back({b_id_, "127.0.0.2", static_cast<std::uint16_t>(20000 + i)});
    }
    hints.push_back({b_id_, "127.0.0.1", real});
    ASSERT_TRUE(until({a_}, [&] { return b_entry().port == real; }));
}

TEST_F(PairingProof, AnAcknowledgementUnderThePeersIdWithoutItsConfirmationStoresNothing) {
    two_hubs();
    ASSERT_TRUE(a_->begin_pairing(b_manual_));
    const std::string sas = *a_->pairing_sas();
    ASSERT_TRUE(until({a_, b_}, [&] { return b_->status().inbound_pairing_id == a_id_; }));
    // A third host answers the broadcast offer in B's name with the code it
    // overheard, by each carrier that reaches the engine; B's user has
    // confirmed nothing.
    const std::string ack = "CRVNPA|" + b_id_ + "|" + a_id_ + "|" + sas;
    const std::function<void()> forged[] = {
        [&] { hand_over_tcp(*a_, "127.0.0.1", ack); },
        [&] { hand_as_datagram(*a_, "127.0.0.1", ack); },
        [&] {
            ASSERT_TRUE(
                discovery::send_pairing_ack_tcp("127.0.0.1", a_->listen_port(), b_id_, a_id_, sas));
        },
    };
    for (const auto& forge : forged) {
        a_->discovery().last_mdns_event.clear();
        forge();
        ASSERT_TRUE(until({a_}, [&] {
            return a_->discovery().last_mdns_event == "pairing_unproven from=" + b_id_;
        }));
        EXPECT_FALSE(trusts(*a_, b_id_));
        // Ignored, not taken as the end: the offer is still out.
        EXPECT_EQ(a_->pairing_sas(), sas);
        EXPECT_TRUE(a_->pairing().offer_datagram());
    }
    // B's user confirms: the pairing completes on both sides, and B's status
    // shows the acknowledgement it published for A.
    EXPECT_EQ(b_->status().outbound_pairing_ack_pack, "");
    ASSERT_EQ(b_->confirm_sas(sas), true);
    EXPECT_EQ(b_->status().outbound_pairing_ack_pack, a_id_ + "|" + sas);
    ASSERT_TRUE(until({a_, b_}, [&] { return trusts(*a_, b_id_); }));
    EXPECT_TRUE(trusts(*b_, a_id_));
}

TEST_F(PairingProof, ThePeersAnswerWhileAnotherIsBeingProvedIsProvedNext) {
    // The offer goes to B's address, so the hub takes an answer under any id
    // with the code; the proof tells who answered.
    two_hubs();
    ASSERT_TRUE(a_->begin_pairing(b_manual_));
    const std::string sas = *a_->pairing_sas();
    ASSERT_TRUE(until({a_, b_}, [&] { return b_->status().inbound_pairing_id == a_id_; }));
    // A host that overheard the code answers first, under an id of its own.
    const std::string x = "99999999-2222-4333-8444-555555555555";
    ASSERT_TRUE(discovery::send_pairing_ack_tcp("127.0.0.1", a_->listen_port(), x, a_id_, sas));
    ASSERT_TRUE(until({}, [&] { return a_->hub_state()->pairing_texts_held() > 0; }));
    (void)a_->list_devices();
    ASSERT_EQ(a_->discovery().last_mdns_event, "pairing_proof_probe from=" + x);
    // B's user confirms while that proof is out. The engine is not polled
    // until B's answer waits in the hub, so it is taken before that proof's
    // outcome, which the same poll reads after it.
    ASSERT_EQ(b_->confirm_sas(sas), true);
    ASSERT_TRUE(until({b_}, [&] { return a_->hub_state()->pairing_texts_held() > 0; }));
    ASSERT_TRUE(until({a_, b_}, [&] { return trusts(*a_, b_id_); }));
    EXPECT_TRUE(trusts(*b_, a_id_));
    EXPECT_FALSE(trusts(*a_, x));
}

TEST_F(PairingProof, AnAcknowledgementFromAnAliasOfTheOfferedPeerIsIgnored) {
    start_two();
    ASSERT_FALSE(HasFatalFailure());
    // A knows B under its own id where it listens, and X, a device of its own
    // elsewhere: the offer goes to B's id.
    const std::string x = "99999999-2222-4333-8444-555555555555";
    ASSERT_TRUE(
        a_->note_discovered_peer(b_id_, "Bea", "127.0.0.1", b_->listen_port(), fp_of(b_id_), ""));
    ASSERT_TRUE(a_->note_discovered_peer(x, "Bea", "192.168.1.66", 39551, fp_of(x), ""));
    ASSERT_TRUE(a_->begin_pairing(b_id_));
    const std::string sas = *a_->pairing_sas();
    ASSERT_TRUE(until({a_, b_}, [&] { return b_->status().inbound_pairing_id == a_id_; }));

    log::ScopedTestSink sink;
    const auto ignored_from = [&](const std::string& from) {
        const auto records = sink.records();
        return std::any_of(records.begin(), records.end(), [&](const auto& r) {
            return r.message == "pairing answer dropped" &&
                   r.field("reason") == "not from the offered peer" && r.field("from") == from;
        });
    };
    const auto offer_still_out = [&] {
        EXPECT_FALSE(trusts(*a_, x));
        EXPECT_FALSE(trusts(*a_, b_id_));
        EXPECT_EQ(a_->pairing_sas(), sas);
        EXPECT_TRUE(a_->pairing().offer_datagram());
    };
    // X made itself an alias of B (B's entry leads to X, or X's to B), then
    // answers with the overheard code under its own id, by each carrier.
    const std::map<std::string, std::string> aliases[] = {{{b_id_, x}}, {{x, b_id_}}};
    for (const auto& alias : aliases) {
        SCOPED_TRACE(alias.begin()->first + " -> " + alias.begin()->second);
        a_->discovery().id_aliases = alias;
        const std::string ack = "CRVNPA|" + x + "|" + a_id_ + "|" + sas;
        const std::function<void()> forged[] = {
            [&] { hand_over_tcp(*a_, "127.0.0.1", ack); },
            [&] { hand_as_datagram(*a_, "127.0.0.1", ack); },
            [&] { hand_as_datagram(*a_, "192.168.1.66", ack); },
        };
        for (const auto& forge : forged) {
            sink.clear();
            forge();
            (void)a_->list_devices();
            EXPECT_TRUE(ignored_from(x));
            EXPECT_NE(a_->discovery().last_mdns_event, "pairing_proof_probe from=" + x);
            EXPECT_EQ(a_->discovery().id_aliases, alias);
            offer_still_out();
        }
        // Over TCP the hub hands it on, and the engine turns it away.
        sink.clear();
        ASSERT_TRUE(discovery::send_pairing_ack_tcp("127.0.0.1", a_->listen_port(), x, a_id_, sas));
        ASSERT_TRUE(until({a_}, [&] { return ignored_from(x); }));
        offer_still_out();
    }

    // Under B's own id, before B's user confirmed: the proof fails.
    hand_as_datagram(*a_, "127.0.0.1", "CRVNPA|" + b_id_ + "|" + a_id_ + "|" + sas);
    ASSERT_TRUE(until(
        {a_}, [&] { return a_->discovery().last_mdns_event == "pairing_unproven from=" + b_id_; }));
    offer_still_out();
    // B's user confirms: B's answer proves its key, and B alone is stored.
    ASSERT_EQ(b_->confirm_sas(sas), true);
    ASSERT_TRUE(until({a_, b_}, [&] { return trusts(*a_, b_id_); }));
    EXPECT_TRUE(trusts(*b_, a_id_));
    EXPECT_FALSE(trusts(*a_, x));
    EXPECT_EQ(a_->list_trusted().size(), 1u);
}

TEST_F(PairingProof, ACancelDropsTheAcknowledgementsWaitingForThePump) {
    auto& a = make("a", 1);
    const std::string b = "11111111-2222-4333-8444-555555555555";
    const std::string c = "22222222-2222-4333-8444-555555555555";
    ASSERT_TRUE(a.note_discovered_peer(b, "Bea", "192.168.1.41", 39551, fp_of(b), ""));
    ASSERT_TRUE(a.note_discovered_peer(c, "Cy", "192.168.1.42", 39551, fp_of(c), ""));
    ASSERT_TRUE(a.begin_pairing(b));
    // B's acknowledgement arrives by both carriers; the user cancels before
    // any engine call pumps them.
    const std::string ack = "CRVNPA|" + b + "|" + a.discovery().local_id + "|" + *a.pairing_sas();
    hand_as_datagram(a, "192.168.1.41", ack);
    hand_over_tcp(a, "192.168.1.41", ack);
    a.cancel_pairing();
    EXPECT_TRUE(a.discovery().pairing_events.empty());
    EXPECT_EQ(a.hub_state()->pairing_texts_held(), 0u);
    // The next pairing is an inbound request from C: nothing completes it
    // but C's user's confirmation on this side.
    a.discovery().pairing_requests.push_back(InboundPairingOffer{
        c, "Cy", "123456", fp_of(c), "192.168.1.42", clock_.now_steady(), 39551});
    (void)a.list_devices();
    EXPECT_EQ(a.status().inbound_pairing_id, c);
    EXPECT_FALSE(trusts(a, b));
    EXPECT_FALSE(trusts(a, c));
    const auto& peers = a.discovery().peers;
    EXPECT_EQ(std::count_if(peers.begin(), peers.end(), [&](const auto& p) { return p.id == b; }),
              1);
}

TEST_F(PairingProof, ThePromptIsTheRequestThatConfirmAnswers) {
    auto& a = make("a", 1);
    const std::string b = "11111111-2222-4333-8444-555555555555";
    const std::string x = "99999999-2222-4333-8444-555555555555";
    auto offer = [&](const std::string& from, const std::string& sas, const std::string& host) {
        return InboundPairingOffer{from, "Peer", sas, fp_of(from), host, clock_.now_steady(),
                                   39551};
    };
    // B's request is up; X's requests (by datagram and by a held TCP offer)
    // arrive while it is shown.
    ASSERT_EQ(a.pairing().take_request(offer(b, "111111", "192.168.1.41")), First);
    (void)a.list_devices();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(a.pairing().take_request(offer(x, std::to_string(200000 + i), "192.168.1.66")),
                  Waiting);
        a.hub_state()->set_inbound_pairing_offer(transfer_hub::InboundPairingOffer{
            x, "Peer", "222222", fp_of(x), "192.168.1.66", clock_.now_steady(), 39551});
        (void)a.list_devices();
        ASSERT_EQ(a.status().inbound_pairing_id, b);
        ASSERT_EQ(a.status().inbound_pairing_sas, "111111");
    }
    EXPECT_EQ(a.confirm_sas("111111"), true);
    EXPECT_TRUE(trusts(a, b));
    EXPECT_FALSE(trusts(a, x));

    // With our own offer out, an inbound request waits for it to end.
    auto& e = make("e", 3);
    ASSERT_TRUE(e.note_discovered_peer(b, "Bea", "192.168.1.41", 39551, fp_of(b), ""));
    ASSERT_TRUE(e.begin_pairing(b));
    const std::string own = *e.pairing_sas();
    e.discovery().pairing_requests.push_back(offer(x, "333333", "192.168.1.66"));
    (void)e.list_devices();
    EXPECT_EQ(e.status().inbound_pairing_id, "");
    EXPECT_EQ(*e.pairing_sas(), own);
}

TEST_F(PairingProof, AFloodOfRequestsDoesNotHideAGenuineOneOnceTheUserTurnsItAway) {
    auto& a = make("a", 1);
    const std::string b = "11111111-2222-4333-8444-555555555555";
    const std::string x = "99999999-2222-4333-8444-555555555555";
    auto offer = [&](const std::string& from, const std::string& sas, const std::string& host) {
        return InboundPairingOffer{from, "Peer", sas, fp_of(from), host, clock_.now_steady(),
                                   39551};
    };
    // X's flood started first; B asks while it runs.
    ASSERT_EQ(a.pairing().take_request(offer(x, "200000", "192.168.1.66")), First);
    (void)a.list_devices();
    EXPECT_EQ(a.pairing().take_request(offer(b, "111111", "192.168.1.41")), Waiting);
    for (int i = 1; i < 50; ++i) {
        EXPECT_EQ(a.pairing().take_request(offer(x, std::to_string(200000 + i), "192.168.1.66")),
                  Waiting);
        (void)a.list_devices();
        ASSERT_EQ(a.status().inbound_pairing_id, x);
    }
    // The user turns X away; X's requests go on, and B's is shown next.
    a.cancel_pairing();
    for (int i = 50; i < 100; ++i) {
        (void)a.pairing().take_request(offer(x, std::to_string(200000 + i), "192.168.1.66"));
        (void)a.list_devices();
        ASSERT_EQ(a.status().inbound_pairing_id, b);
        ASSERT_EQ(a.status().inbound_pairing_sas, "111111");
    }
    EXPECT_EQ(a.confirm_sas("111111"), true);
    EXPECT_TRUE(trusts(a, b));
    EXPECT_FALSE(trusts(a, x));
}

TEST_F(PairingProof, InvitationsAndOffersInATrustedNameAreAnsweredWhereItIsKnown) {
    auto& a = make("a", 1);
    const std::string b = "11111111-2222-4333-8444-555555555555";
    trust_store::TrustRecord r;
    r.id = b;
    r.name = "Bea";
    r.fingerprint_suffix = fp_of(b);
    r.trusted_at = 1'700'000'000;
    a.trust().records() = {r};
    ASSERT_TRUE(a.note_discovered_peer(b, "Bea", "192.168.1.41", 39551, fp_of(b), ""));
    const auto ask = [&](const std::string& host, const std::string& code) {
        a.discovery().pairing_requests.push_back(
            InboundPairingOffer{b, "Bea", code, fp_of(b), host, clock_.now_steady(), 4444});
    };
    // Offers in B's name by datagram from the attacker's host, whatever the
    // code: a source is only a claim, and B is answered where it is known,
    // so they would only make this device answer and dial for the sender.
    for (int i = 0; i < 20; ++i) {
        ask("192.168.1.66", std::to_string(100000 + i));
        (void)a.list_devices();
        clock_.advance(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(answers_.empty());
    EXPECT_EQ(a.status().inbound_pairing_id, "");
    // From where B is known, the acknowledgement goes there: one an
    // interval by datagram, whatever the codes (that source too may be
    // forged), then the next.
    ask("192.168.1.41", "123456");
    (void)a.list_devices();
    for (int i = 0; i < 20; ++i) {
        clock_.advance(std::chrono::milliseconds(10));
        ask("192.168.1.41", std::to_string(300000 + i));
        (void)a.list_devices();
    }
    EXPECT_EQ(answers_, std::vector<std::string>{"ack 192.168.1.41:39551 " + b + " 123456"});
    clock_.advance(pairing::kRequestEchoInterval);
    ask("192.168.1.41", "222222");
    (void)a.list_devices();
    EXPECT_EQ(answers_, (std::vector<std::string>{"ack 192.168.1.41:39551 " + b + " 123456",
                                                  "ack 192.168.1.41:39551 " + b + " 222222"}));
    // Over TCP the connection says where it came from; the answer still
    // goes where B is known.
    answers_.clear();
    clock_.advance(std::chrono::seconds(2));
    a.hub_state()->set_inbound_pairing_offer(transfer_hub::InboundPairingOffer{
        b, "Bea", "654321", fp_of(b), "192.168.1.66", clock_.now_steady(), 4444});
    (void)a.list_devices();
    EXPECT_EQ(answers_, std::vector<std::string>{"ack 192.168.1.41:39551 " + b + " 654321"});
    // An invitation in B's name from elsewhere is dropped, never dialled.
    ASSERT_TRUE(a.ensure_hub());
    a.discovery().xfer_invite = XferInvite{b, "192.168.1.66", "f", 1, 4444, 1};
    (void)a.list_devices();
    EXPECT_FALSE(a.discovery().xfer_invite);
    EXPECT_FALSE(a.discovery().last_mdns_event.starts_with("xfer_pull_enqueued"));
}

}  // namespace
}  // namespace crvn::engine
