/*
 * Drives the three pairing controllers against a fake engine: the full pairing screen, the sheet
 * for a pairing begun here, and the sheet for a request from another device. A test sets the
 * engine's status or answers, polls so that the session passes them on, fires the one-second timer
 * by hand and settles pending calls. It then checks the phase, the close signal and the calls the
 * engine received. Two rules run through the cases: a controller closes once with a definite
 * result, and it cancels a pairing just when that pairing is its own.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "devices_rig.h"
#include "pairing_controller.h"

using namespace crvn::ui;
using namespace crvn::ui::devices;
using namespace crvn::ui::devices::testing;
using namespace std::chrono_literals;

namespace {

// Starts with two untrusted devices, so that a test can tell the chosen peer from another one that
// is listed too.
struct PairRig : SessionRig {
    TimerBank timers;
    LogCapture logs;
    PairRig() {
        engine.deviceList = {device("u1", "Laptop", "AAAA"), device("u2", "Other", "BBBB")};
        engine.qrPayload = QStringLiteral("CRVN1:e30");
    }
    // Sets up the screen the way a route would, with the peer's properties in place before
    // start(). "Route name" differs from the listed names, so a test can see which of the two is
    // shown.
    std::unique_ptr<PairingController> make(const QString& peer, bool autoConfirm,
                                            const QString& fp = {}) {
        auto c = std::make_unique<PairingController>();
        c->attach(&engine, session.get());
        c->setPeerId(peer);
        c->setPeerName(QStringLiteral("Route name"));
        c->setProperty("peerFingerprint", fp);
        c->setProperty("autoConfirm", autoConfirm);
        c->start();
        settle();
        return c;
    }
};

TEST(PairingScreenTest, PairsOnlyTheChosenPeer) {
    PairRig rig;
    auto c = rig.make(QStringLiteral("u2"), false);
    EXPECT_EQ(rig.engine.log.filter(QStringLiteral("beginPairing")),
              QStringList{QStringLiteral("beginPairing:u2")});
    EXPECT_EQ(c->sas(), QStringLiteral("482913"));
    // The name in the device list replaces the one given by the route.
    EXPECT_EQ(c->peerName(), QStringLiteral("Other"));
    EXPECT_EQ(c->qrPayload(), QStringLiteral("CRVN1:e30"));
    // The screen marks the session busy while it is open; the tests below check that closing gives
    // this up.
    EXPECT_TRUE(rig.session->pairingUiBusy());
    const QString log = rig.logs.text();
    EXPECT_TRUE(log.contains(QStringLiteral("pairing begin id=u2 sasAvailable=true")));
    EXPECT_FALSE(log.contains(QStringLiteral("482913")));  // the code stays out of the log
}

// The status read right after the begin may not carry the code yet: the
// screen takes it from the next status, and confirms it when asked to.
TEST(PairingScreenTest, ACodeThatComesWithALaterStatusIsShown) {
    PairRig rig;
    rig.engine.lateSas = true;
    auto c = rig.make(QStringLiteral("u2"), true);
    // Auto-confirm has nothing to confirm yet, so the screen must not claim to be waiting for the
    // peer.
    EXPECT_TRUE(c->sas().isEmpty());
    EXPECT_FALSE(c->waitingForPeer());
    rig.engine.statusValue.pairingSas = QStringLiteral("482913");
    rig.poll();
    settle();
    EXPECT_EQ(c->sas(), QStringLiteral("482913"));
    EXPECT_TRUE(c->waitingForPeer());  // auto-confirmed
    // The late code belongs to the pairing already begun; taking it up must not begin another.
    EXPECT_EQ(rig.engine.count("beginPairing"), 1);
}

TEST(PairingScreenTest, AnUnlistedOrMissingPeerIsAnErrorNotAnotherDevice) {
    for (const QString& peer : {QStringLiteral("gone"), QString()}) {
        PairRig rig;
        // The code is in the status before the screen starts. With no listed peer to tie it to,
        // the screen must neither show it nor let confirm() accept it.
        rig.engine.statusValue.pairingSas = QStringLiteral("999999");  // someone else's code
        auto c = rig.make(peer, true);
        EXPECT_EQ(rig.engine.count("beginPairing"), 0);
        EXPECT_TRUE(c->peerMissing());
        EXPECT_TRUE(c->sas().isEmpty());
        c->confirm();
        EXPECT_FALSE(c->waitingForPeer());
        QSignalSpy closed(c.get(), &PairingController::closeRequested);
        c->close();
        settle();
        EXPECT_EQ(closed.count(), 1);
        EXPECT_EQ(rig.engine.count("cancelPairing"), 0);  // nothing of ours to cancel
        EXPECT_FALSE(rig.session->pairingUiBusy());
    }
}

TEST(PairingScreenTest, AShownCodeForThisPeerIsNotBegunAgain) {
    PairRig rig;
    // The code is polled into the session before the screen starts, so the screen takes it over
    // and leaves the running pairing as it is.
    rig.engine.statusValue.pairingSas = QStringLiteral("123456");
    rig.poll();
    auto c = rig.make(QStringLiteral("u1"), false);
    EXPECT_EQ(rig.engine.count("beginPairing"), 0);
    EXPECT_EQ(c->sas(), QStringLiteral("123456"));
}

TEST(PairingScreenTest, AutoConfirmClosesOnceWithTheResultWhenTrusted) {
    PairRig rig;
    auto c = rig.make(QStringLiteral("u1"), true, QStringLiteral("AAAA"));
    QSignalSpy closed(c.get(), &PairingController::closeRequested);
    ASSERT_TRUE(c->waitingForPeer());
    // A tick without a change of trust keeps the code on screen: the user's own confirmation does
    // not complete the pairing.
    rig.timers.fire(1s);
    EXPECT_EQ(c->phaseValue(), PairingController::Phase::showSas);
    rig.engine.deviceList[0].trusted = true;
    rig.poll();
    // Two ticks follow the change of trust, to show that a later tick does not ask to close a
    // second time.
    rig.timers.fire(1s);
    rig.timers.fire(1s);
    settle();
    EXPECT_EQ(c->phaseValue(), PairingController::Phase::trusted);
    // The screen asked to close: prompts are free before its page is gone.
    EXPECT_FALSE(rig.session->pairingUiBusy());
    ASSERT_EQ(closed.count(), 1);
    const QVariantMap r = closed[0][0].toMap();
    EXPECT_EQ(r[QStringLiteral("kind")].toString(), QStringLiteral("QrPairingResult"));
    EXPECT_EQ(r[QStringLiteral("peerId")].toString(), QStringLiteral("u1"));
    EXPECT_EQ(r[QStringLiteral("peerName")].toString(), QStringLiteral("Laptop"));
}

TEST(PairingScreenTest, MatchesByFingerprintOnlyWhenKnown) {
    // The peer's id changes in this test, which leaves the fingerprint as the sole link. AAAA on
    // both sides matches. 0000 on both sides does not, and neither does an empty route fingerprint
    // against a listed 0000.
    struct Case {
        QString routeFp;
        bool expectTrusted;
    } cases[] = {
        {QStringLiteral("AAAA"), true}, {QStringLiteral("0000"), false}, {QString(), false}};
    for (const auto& k : cases) {
        PairRig rig;
        auto c = rig.make(QStringLiteral("u1"), true, k.routeFp);
        // The peer comes back under a new id with its fingerprint "0000"-free.
        rig.engine.deviceList = {
            device("u1-new", "Laptop", k.routeFp.isEmpty() ? "0000" : k.routeFp, true)};
        rig.poll();
        rig.timers.fire(1s);
        EXPECT_EQ(c->phaseValue() == PairingController::Phase::trusted, k.expectTrusted)
            << k.routeFp.toStdString();
    }
}

TEST(PairingScreenTest, TheCodeExpiresOnTheHundredTwentiethTickAndReinitiateRestarts) {
    PairRig rig;
    auto c = rig.make(QStringLiteral("u1"), false);
    EXPECT_EQ(c->secondsLeft(), 120);
    // 120 - 119 = 1, so the code is still valid after this loop. The next tick switches to expired
    // instead of counting down, which is why secondsLeft() stays at 1 and does not reach 0.
    for (int i = 0; i < 119; ++i)
        rig.timers.fire(1s);
    EXPECT_EQ(c->secondsLeft(), 1);
    EXPECT_EQ(c->phaseValue(), PairingController::Phase::showSas);
    rig.timers.fire(1s);
    EXPECT_EQ(c->phaseValue(), PairingController::Phase::expired);
    EXPECT_EQ(c->secondsLeft(), 1);
    // The old code leaves the status first. A start that finds a code there takes it over, as
    // tested above, while this test counts a second beginPairing.
    rig.engine.statusValue.pairingSas.clear();
    rig.poll();
    c->reinitiate();
    settle();
    EXPECT_EQ(c->phaseValue(), PairingController::Phase::showSas);
    EXPECT_EQ(c->secondsLeft(), 120);
    EXPECT_EQ(rig.engine.count("beginPairing"), 2);
}

TEST(PairingScreenTest, CloseCancelsItsOwnPairingButNeverAnotherPeersRequest) {
    // A failed cancel must still close the screen, or the user would be stuck on it. An inbound
    // request from u1, the peer on screen, counts as the same pairing and is cancelled; with one
    // from a stranger pending, no cancel is sent.
    struct Case {
        QString inboundFrom;
        bool failCancel;
        int cancels;
    } cases[] = {{QString(), false, 1},
                 {QString(), true, 1},
                 {QStringLiteral("u1"), false, 1},
                 {QStringLiteral("stranger"), false, 0}};
    for (const auto& k : cases) {
        PairRig rig;
        rig.engine.failCancel = k.failCancel;
        auto c = rig.make(QStringLiteral("u1"), false);
        rig.engine.statusValue.inboundPairingId = k.inboundFrom;
        rig.poll();
        QSignalSpy closed(c.get(), &PairingController::closeRequested);
        c->close();
        settle();
        EXPECT_EQ(rig.engine.count("cancelPairing"), k.cancels) << k.inboundFrom.toStdString();
        EXPECT_EQ(closed.count(), 1);
        EXPECT_FALSE(rig.session->pairingUiBusy());
    }
}

TEST(PairingScreenTest, ADeclineEndsTheWaitAndSaysSo) {
    PairRig rig;
    auto c = rig.make(QStringLiteral("u1"), false);
    c->confirm();
    ASSERT_TRUE(c->waitingForPeer());
    rig.engine.statusValue.pairingSas.clear();
    // The status names the peer that declined, here the one this screen is pairing with.
    rig.engine.statusValue.outboundPairingRejectedBy = QStringLiteral("u1");
    rig.poll();
    rig.timers.fire(1s);
    EXPECT_EQ(c->phaseValue(), PairingController::Phase::declined);
    EXPECT_FALSE(c->waitingForPeer());
    // The countdown stopped with it.
    const int left = c->secondsLeft();
    rig.timers.fire(1s);
    EXPECT_EQ(c->secondsLeft(), left);
    // Re-initiate begins a new pairing, whose status no longer carries the answer.
    rig.engine.statusValue.outboundPairingRejectedBy.clear();
    c->reinitiate();
    settle();
    EXPECT_EQ(c->phaseValue(), PairingController::Phase::showSas);
    EXPECT_EQ(rig.engine.count("beginPairing"), 2);
}

TEST(PairingSheetTest, ADeclineStopsTheWaitAndSaysSo) {
    PairRig rig;
    PairingSheetController s;
    s.attach(&rig.engine, rig.session.get());
    s.setDevice({{QStringLiteral("id"), QStringLiteral("u1")},
                 {QStringLiteral("name"), QStringLiteral("Laptop")}});
    QSignalSpy closed(&s, &PairingSheetController::closeRequested);
    s.start();
    settle();
    ASSERT_TRUE(s.started());
    rig.engine.statusValue.outboundPairingRejectedBy = QStringLiteral("u1");
    rig.poll();
    settle();
    EXPECT_TRUE(s.declined());
    const int left = s.secondsLeft();
    rig.timers.fire(1s);
    EXPECT_EQ(s.secondsLeft(), left);
    // A decline does not close the sheet by itself: it stays open to show the answer until the
    // user dismisses it, and then closes with false.
    EXPECT_EQ(closed.count(), 0);
    s.dismiss();
    settle();
    ASSERT_EQ(closed.count(), 1);
    EXPECT_FALSE(closed[0][0].toBool());
}

TEST(PairingSheetTest, ClosesTrueAtOnceWhenAlreadyTrustedAndDismissThenDoesNothing) {
    PairRig rig;
    // Trust is in the session before the sheet starts. The sheet's fingerprint is 0000 and the
    // listed one AAAA, so it is the id u1 that matches.
    rig.engine.deviceList[0].trusted = true;
    rig.poll();
    PairingSheetController s;
    s.attach(&rig.engine, rig.session.get());
    s.setDevice({{QStringLiteral("id"), QStringLiteral("u1")},
                 {QStringLiteral("name"), QStringLiteral("Laptop")},
                 {QStringLiteral("fingerprintSuffix"), QStringLiteral("0000")}});
    QSignalSpy closed(&s, &PairingSheetController::closeRequested);
    s.start();
    // Called before anything settles. The sheet has already decided to close with true, so the
    // dismissal must neither add a second close nor cancel a pairing that is done.
    s.dismiss();
    settle();
    ASSERT_EQ(closed.count(), 1);
    EXPECT_TRUE(closed[0][0].toBool());
    EXPECT_EQ(rig.engine.count("cancelPairing"), 0);
    EXPECT_FALSE(rig.logs.text().contains(QStringLiteral("482913")));
}

TEST(PairingSheetTest, TheCountdownEndCancelsAndClosesFalse) {
    PairRig rig;
    PairingSheetController s;
    s.attach(&rig.engine, rig.session.get());
    s.setDevice({{QStringLiteral("id"), QStringLiteral("u1")},
                 {QStringLiteral("name"), QStringLiteral("Laptop")}});
    QSignalSpy closed(&s, &PairingSheetController::closeRequested);
    s.start();
    settle();
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.sas(), QStringLiteral("482913"));
    // The sheet ends on the 120th tick like the screen, but it has no expired phase to restart
    // from: it cancels its pairing and closes.
    for (int i = 0; i < 120; ++i)
        rig.timers.fire(1s);
    settle();
    ASSERT_EQ(closed.count(), 1);
    EXPECT_FALSE(closed[0][0].toBool());
    EXPECT_EQ(rig.engine.count("cancelPairing"), 1);
}

TEST(InboundSheetTest, ConfirmAnswersTheEnginesVerdict) {
    // A plain refusal and a failed call both close the sheet with false; the caller can't tell
    // them apart by the result.
    struct Case {
        bool answer, fail, result;
    } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
    for (const auto& k : cases) {
        PairRig rig;
        rig.engine.confirmAnswer = k.answer;
        rig.engine.failConfirm = k.fail;
        InboundPairingController c;
        c.attach(&rig.engine, rig.session.get());
        c.setProperty("peerId", QStringLiteral("u1"));
        c.setProperty("sas", QStringLiteral("777111"));
        QSignalSpy closed(&c, &InboundPairingController::closeRequested);
        c.confirm();
        // The confirm is still in flight. If this call were let through, the sheet would close
        // twice and cancel the pairing it has just confirmed.
        c.reject();  // busy: ignored
        settle();
        ASSERT_EQ(closed.count(), 1);
        EXPECT_EQ(closed[0][0].toBool(), k.result);
        EXPECT_EQ(rig.engine.log.filter(QStringLiteral("confirmSas")),
                  QStringList{QStringLiteral("confirmSas:777111")});
        EXPECT_EQ(rig.engine.count("cancelPairing"), 0);
        EXPECT_FALSE(rig.logs.text().contains(QStringLiteral("777111")));
    }
}

TEST(InboundSheetTest, ARequestItsSenderCancelledCannotBeConfirmedAndSaysSo) {
    // Withdrawn while shown, and withdrawn just before the user's confirm.
    for (const bool late : {false, true}) {
        PairRig rig;
        rig.engine.statusValue.inboundPairingId = QStringLiteral("u1");
        rig.poll();
        InboundPairingController c;
        c.attach(&rig.engine, rig.session.get());
        c.setProperty("peerId", QStringLiteral("u1"));
        c.setProperty("sas", QStringLiteral("777111"));
        // Watching starts while the request is still pending in the session, so its later
        // withdrawal is seen as a change.
        c.watch();
        QSignalSpy closed(&c, &InboundPairingController::closeRequested);
        EXPECT_FALSE(c.peerCancelled());
        if (late) {
            rig.engine.failConfirm = true;
            // This error is set apart from other failed confirms, which close the sheet with
            // false: here it stays open to say that the sender withdrew.
            rig.engine.confirmError = QStringLiteral("E_PAIRING_CANCELLED");
            c.confirm();
            settle();
        } else {
            rig.engine.statusValue.inboundPairingId.clear();
            rig.engine.statusValue.inboundPairingCancelledBy = QStringLiteral("u1");
            rig.poll();
            settle();
            c.confirm();  // no longer confirmable
            settle();
        }
        EXPECT_TRUE(c.peerCancelled());
        EXPECT_FALSE(c.busy());
        EXPECT_EQ(closed.count(), 0);
        // In the late case the confirm reached the engine and was refused there. In the other, the
        // sheet already knew of the withdrawal and sent nothing.
        EXPECT_EQ(rig.engine.count("confirmSas"), late ? 1 : 0);
        c.reject();
        settle();
        ASSERT_EQ(closed.count(), 1);
        EXPECT_FALSE(closed[0][0].toBool());
        // No cancel goes out even in the late case, where the status still names u1 as pending:
        // knowing that the peer cancelled is enough.
        EXPECT_EQ(rig.engine.count("cancelPairing"), 0);
    }
}

TEST(InboundSheetTest, CloseTurnsAwayOnlyItsOwnRequest) {
    // The sheet is for u1 in both rounds. With u2 pending, a cancel would hit a request the user
    // has not answered, so the sheet just closes.
    for (const QString& pending : {QStringLiteral("u1"), QStringLiteral("u2")}) {
        PairRig rig;
        rig.engine.statusValue.inboundPairingId = pending;
        rig.poll();
        InboundPairingController c;
        c.attach(&rig.engine, rig.session.get());
        c.setProperty("peerId", QStringLiteral("u1"));
        QSignalSpy closed(&c, &InboundPairingController::closeRequested);
        c.reject();
        settle();
        ASSERT_EQ(closed.count(), 1);
        EXPECT_FALSE(closed[0][0].toBool());
        EXPECT_EQ(rig.engine.count("cancelPairing"), pending == QStringLiteral("u1") ? 1 : 0);
    }
}

}  // namespace
