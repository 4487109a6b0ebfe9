// Two engines with hubs on loopback, their pairing answers sent over TCP:
// how a pairing ends on both sides when one of them cancels, declines or
// presses confirm on the wrong side.
#include <crvn/common/log.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine_fixture.h"

namespace crvn::engine {
namespace {

class PairingAnswers : public TwoEngines {
  protected:
    // A asks B, which shows the request.
    void asked() {
        pairing_answers_dialled_ = true;
        start_two();
        ASSERT_FALSE(HasFatalFailure());
        const std::string b_manual = a_->connect_manual("127.0.0.1", b_->listen_port()).id;
        ASSERT_TRUE(a_->begin_pairing(b_manual));
        sas_ = *a_->pairing_sas();
        ASSERT_TRUE(until({a_, b_}, [&] { return b_->status().inbound_pairing_id == a_id_; }));
        ASSERT_EQ(b_->status().inbound_pairing_sas, sas_);
    }
    std::string sas_;
};

TEST_F(PairingAnswers, ACancelOnTheAskingSideClosesThePeersRequest) {
    asked();
    a_->cancel_pairing();
    ASSERT_TRUE(until({a_, b_}, [&] { return b_->status().inbound_pairing_cancelled_by == a_id_; }))
        << b_->discovery().last_mdns_event;
    EXPECT_EQ(b_->status().inbound_pairing_id, "");
    EXPECT_EQ(b_->status().pairing_sas, "");
    // The user on B confirms the code still in front of them: refused, and
    // nothing is stored on either side.
    const auto late = b_->confirm_sas(sas_);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "E_PAIRING_CANCELLED");
    (void)a_->list_devices();
    EXPECT_FALSE(trusts(*b_, a_id_));
    EXPECT_FALSE(trusts(*a_, b_id_));
    EXPECT_EQ(a_->status().pairing_sas, "");
}

// B asked A before and A declined; the answer on that offer's own connection
// can come after the datagram that already ended it, and after A's own
// request reached B. It ends neither that request nor anything else.
TEST_F(PairingAnswers, ALateAnswerToAnEarlierOfferEndsNothingThatCameSince) {
    asked();
    hand_over_tcp(*b_, "127.0.0.1", "CRVNPR|" + a_id_ + "|" + b_id_,
                  discovery::TextCarrier::OfferConnection);
    (void)b_->list_devices();
    (void)b_->list_devices();
    EXPECT_EQ(b_->status().inbound_pairing_id, a_id_);
    EXPECT_EQ(b_->status().inbound_pairing_cancelled_by, "");
    EXPECT_EQ(b_->status().outbound_pairing_rejected_by, "");
    const auto confirmed = b_->confirm_sas(sas_);
    ASSERT_TRUE(confirmed) << confirmed.error().text;
    EXPECT_TRUE(*confirmed);
    ASSERT_TRUE(until({a_, b_}, [&] { return trusts(*a_, b_id_) && trusts(*b_, a_id_); }));
    // With nothing of B's out, another late copy is not shown as a refusal.
    hand_over_tcp(*b_, "127.0.0.1", "CRVNPR|" + a_id_ + "|" + b_id_,
                  discovery::TextCarrier::OfferConnection);
    (void)b_->list_devices();
    EXPECT_EQ(b_->status().outbound_pairing_rejected_by, "");
}

// B asked A and A's rejection ended that offer on its first carrier; A then
// asked B. The copy A sent to B's listener at the same moment, read only
// now, is that rejection again: A's request stands and B's confirm pairs.
TEST_F(PairingAnswers, ALateCopyOfARejectionOnTheListenerWithdrawsNothingThatCameSince) {
    pairing_answers_dialled_ = true;
    start_two();
    ASSERT_FALSE(HasFatalFailure());
    const std::string a_manual = b_->connect_manual("127.0.0.1", a_->listen_port()).id;
    ASSERT_TRUE(b_->begin_pairing(a_manual));
    ASSERT_TRUE(until({a_, b_}, [&] { return a_->status().inbound_pairing_id == b_id_; }));
    // The first copy, on B's offer's own connection.
    hand_over_tcp(*b_, "127.0.0.1", "CRVNPR|" + a_id_ + "|" + b_id_,
                  discovery::TextCarrier::OfferConnection);
    ASSERT_TRUE(until({b_}, [&] { return b_->status().outbound_pairing_rejected_by == a_id_; }));

    const std::string b_manual = a_->connect_manual("127.0.0.1", b_->listen_port()).id;
    ASSERT_TRUE(a_->begin_pairing(b_manual));
    sas_ = *a_->pairing_sas();
    ASSERT_TRUE(until({a_, b_}, [&] { return b_->status().inbound_pairing_id == a_id_; }));
    hand_over_tcp(*b_, "127.0.0.1", "CRVNPR|" + a_id_ + "|" + b_id_);
    (void)b_->list_devices();
    (void)b_->list_devices();
    EXPECT_EQ(b_->status().inbound_pairing_id, a_id_);
    EXPECT_EQ(b_->status().inbound_pairing_cancelled_by, "");
    const auto confirmed = b_->confirm_sas(sas_);
    ASSERT_TRUE(confirmed) << confirmed.error().text;
    EXPECT_TRUE(*confirmed);
    ASSERT_TRUE(until({a_, b_}, [&] { return trusts(*a_, b_id_) && trusts(*b_, a_id_); }));
}

TEST_F(PairingAnswers, ADeclineEndsTheAskingSidesWait) {
    asked();
    b_->cancel_pairing();
    ASSERT_TRUE(until({a_, b_}, [&] { return a_->status().outbound_pairing_rejected_by == b_id_; }))
        << a_->discovery().last_mdns_event;
    EXPECT_EQ(a_->status().pairing_sas, "");
    EXPECT_EQ(b_->status().inbound_pairing_id, "");
    EXPECT_FALSE(trusts(*a_, b_id_));
    EXPECT_FALSE(trusts(*b_, a_id_));
}

TEST_F(PairingAnswers, TheAskingSideCannotConfirmItsOwnCode) {
    asked();
    log::ScopedTestSink sink;
    EXPECT_EQ(a_->confirm_sas(sas_), false);
    EXPECT_FALSE(sink.contains("trust persisted"));
    // Nothing changed: the offer is still out and the peer's confirmation
    // completes the pairing on both sides.
    EXPECT_EQ(a_->status().pairing_sas, sas_);
    EXPECT_TRUE(a_->pairing().offer_datagram());
    ASSERT_EQ(b_->confirm_sas(sas_), true);
    ASSERT_TRUE(until({a_, b_}, [&] { return trusts(*a_, b_id_); }));
    EXPECT_TRUE(trusts(*b_, a_id_));
}

}  // namespace
}  // namespace crvn::engine
