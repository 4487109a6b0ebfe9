/*
 * Checks when an incoming pairing request or file offer opens a prompt, and when it is held back,
 * remembered or asked again. A test writes the request into the scripted engine's status, and
 * poll() makes the session read it. The prompt host then decides from the current route, the
 * application state and what it has already shown or seen answered, and asks for a prompt by
 * signal. Signal spies count those requests. Time is a number the test moves by hand, so the
 * 30-second holds run without waiting.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/history/transfer_history.h"
#include "core/log/crvn_log.h"
#include "core/services/diagnostics_package.h"
#include "core/services/inbound_prompt_host.h"
#include "core/services/usage_telemetry.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "scripted_engine.h"

using namespace crvn::ui;
using crvn::ui::testing::ScriptedEngine;

namespace {

// Drops the callback it is given, so the session polls only when a test calls poll().
class StillTimer final : public PollTimer {
  public:
    void start(std::chrono::milliseconds, std::function<void()>) override {}
    void stop() override {}
};

// One session with its prompt host, wired as in the app but driven by hand. The order of the
// members matters: the session refers to the engine and stores above it, and the host to the
// session, so destruction in reverse order ends the users first. The lambdas keep this, so a rig
// must stay where it was built.
struct PromptRig {
    ScriptedEngine engine;
    TransferHistoryStore history{nullptr};
    AppSettings settings{nullptr};
    TrustedDeviceStore trusted{nullptr};
    // In microseconds, so 29'000'000 further on is 29 seconds later.
    qint64 clock = 1'700'000'000'000'000;
    std::unique_ptr<EngineSession> session;
    std::unique_ptr<InboundPromptHost> host;
    std::unique_ptr<QSignalSpy> pairings, offers, confirmed;
    bool pushes = true;  // as the QML layer: "/receive" is on top at once

    PromptRig() {
        engine.statusValue.localId = "self";
        EngineSession::Seams seams;
        seams.timer = std::make_unique<StillTimer>();
        // Session and host read the same variable, so moving it once keeps their ideas of the time
        // together.
        seams.clockMicros = [this] { return clock; };
        session = std::make_unique<EngineSession>(engine, nullptr, history, settings, trusted,
                                                  std::move(seams));
        host = std::make_unique<InboundPromptHost>(*session, engine, [this] { return clock; });
        // The spies connect before attach(), so a prompt requested while attaching would be
        // counted too.
        pairings =
            std::make_unique<QSignalSpy>(host.get(), &InboundPromptHost::pairingPromptRequested);
        offers = std::make_unique<QSignalSpy>(host.get(), &InboundPromptHost::offerPromptRequested);
        confirmed = std::make_unique<QSignalSpy>(host.get(), &InboundPromptHost::pairingConfirmed);
        // Runs inside the host's own signal, so the host gets the new route before its emit
        // returns, and the route is already /receive when poll() comes back.
        QObject::connect(host.get(), &InboundPromptHost::offerPromptRequested, host.get(), [this] {
            if (pushes)
                host->setCurrentRoute("/receive");
        });
        host->attach();
        // The rig starts on a route that holds prompts back, so a test has to pick another route
        // before it can expect one.
        host->setCurrentRoute("/splash");
    }
    // An empty id stands for a withdrawn request and clears the code as well.
    void pairingFrom(const QString& id) {
        engine.statusValue.inboundPairingId = id;
        engine.statusValue.inboundPairingName = "desk";
        engine.statusValue.inboundPairingSas = id.isEmpty() ? "" : "QW7K2P";
    }
    // Zero bytes means that no offer is pending. The byte count is also part of what tells one
    // offer from another.
    void offer(qint64 bytes, const QString& name = "a.txt") {
        engine.statusValue.inboundOfferPending = bytes > 0;
        engine.statusValue.inboundOfferPeerId = "peer";
        engine.statusValue.inboundOfferName = name;
        engine.statusValue.inboundOfferBytes = bytes;
    }
    void poll() {
        // The tick has to finish first; processing events afterwards delivers what it queued for
        // this thread.
        session->tick().waitForFinished();
        QCoreApplication::processEvents();
    }
};

}  // namespace

TEST(InboundPrompts, APairingOpensOnceAndNeverOverStartUpOrPermissionScreens) {
    PromptRig rig;
    rig.pairingFrom("peer-1");
    for (const char* route : {"/splash", "/onboarding", "/permission", "/permission-center"}) {
        rig.host->setCurrentRoute(route);
        rig.poll();
        // Evaluating directly as well as through a poll shows that neither way gets past the route
        // check.
        rig.host->evaluate();
        EXPECT_EQ(rig.pairings->count(), 0) << route;
    }
    // The request held back so far is not lost: the change of route alone opens it, without
    // another poll.
    rig.host->setCurrentRoute("/devices");
    ASSERT_EQ(rig.pairings->count(), 1);
    EXPECT_EQ(rig.pairings->first().at(2).toString(), "QW7K2P");
    // While the prompt is open, neither polls, evaluations nor a move to another screen may ask a
    // second time.
    for (int i = 0; i < 3; ++i) {
        rig.poll();
        rig.host->evaluate();
    }
    rig.host->setCurrentRoute("/trusted");
    EXPECT_EQ(rig.pairings->count(), 1);
    EXPECT_TRUE(rig.host->pairingOpen());
}

TEST(InboundPrompts, AConfirmedPairingLandsHomeOnceAndIsNotAskedAgainFor30Seconds) {
    PromptRig rig;
    rig.host->setCurrentRoute("/devices");
    rig.pairingFrom("peer-1");
    rig.poll();
    ASSERT_EQ(rig.pairings->count(), 1);
    rig.host->pairingPromptClosed(true);  // the engine still reports the request
    EXPECT_EQ(rig.confirmed->count(), 1);
    EXPECT_EQ(rig.confirmed->first().at(0).toString(), "desk");
    // 29 seconds after the confirmation the hold still applies. The next step makes it 31, and
    // from there only the memory of the last request shown keeps the prompt away.
    rig.clock += 29'000'000;
    rig.poll();
    rig.host->evaluate();
    EXPECT_EQ(rig.pairings->count(), 1);
    rig.clock += 2'000'000;
    rig.host->evaluate();
    EXPECT_EQ(rig.pairings->count(), 1);  // still the last request shown
    rig.pairingFrom("");                  // withdrawn, then asked again
    // This poll lets the host see that the request is gone. Without it the same id would look like
    // one unbroken request and the count would stay at 1.
    rig.poll();
    rig.pairingFrom("peer-1");
    rig.poll();
    EXPECT_EQ(rig.pairings->count(), 2);
}

TEST(InboundPrompts, AnUnansweredPairingIsAskedAgainAtOnce) {
    PromptRig rig;
    rig.host->setCurrentRoute("/devices");
    rig.pairingFrom("peer-1");
    rig.poll();
    // Closing without a confirmation looks at the request again straight away, so the second
    // prompt comes without a poll. The 30-second hold does not apply here.
    rig.host->pairingPromptClosed(false);  // declined; the engine still shows it
    EXPECT_EQ(rig.pairings->count(), 2);
    EXPECT_EQ(rig.confirmed->count(), 0);
}

TEST(InboundPrompts, WhatKeepsPromptsAway) {
    {
        SCOPED_TRACE("a request from a device already trusted");
        PromptRig rig;
        rig.host->setCurrentRoute("/devices");
        DeviceInfo d;
        d.id = "peer-1";
        d.name = "desk";
        d.fingerprintSuffix = "ab12";
        d.trusted = true;
        rig.engine.deviceList = {d};
        rig.pairingFrom("peer-1");
        rig.poll();
        // The device no longer counts as trusted, so only the memory of the first poll holds the
        // prompt back. The clock stands still, so that memory cannot run out.
        rig.engine.deviceList[0].trusted = false;
        rig.poll();
        rig.host->evaluate();
        EXPECT_EQ(rig.pairings->count(), 0);  // remembered for 30 seconds
    }
    {
        SCOPED_TRACE("a pairing screen of this device is busy");
        PromptRig rig;
        rig.host->setCurrentRoute("/devices");
        rig.session->setPairingUiBusy(true);
        rig.pairingFrom("peer-1");
        rig.offer(10);
        rig.poll();
        // The sum is zero only if both counts are, so a busy pairing screen holds back offers as
        // well as pairings.
        EXPECT_EQ(rig.pairings->count() + rig.offers->count(), 0);
    }
    {
        SCOPED_TRACE("\"/pairing\" keeps the sheet away, not an offer");
        PromptRig rig;
        rig.host->setCurrentRoute("/pairing");
        rig.pairingFrom("peer-1");
        rig.poll();
        EXPECT_EQ(rig.pairings->count(), 0);
        // The pairing is withdrawn before the offer arrives, which leaves the offer as the only
        // request on this route.
        rig.pairingFrom("");
        rig.offer(10);
        rig.poll();
        EXPECT_EQ(rig.offers->count(), 1);
    }
    {
        SCOPED_TRACE("in the background; once on return");
        PromptRig rig;
        rig.host->setCurrentRoute("/devices");
        rig.host->setApplicationState(Qt::ApplicationHidden);
        rig.offer(10);
        rig.poll();
        EXPECT_EQ(rig.offers->count(), 0);
        rig.host->setApplicationState(Qt::ApplicationActive);
        // Reporting the active state twice must not open the offer twice.
        rig.host->setApplicationState(Qt::ApplicationActive);
        EXPECT_EQ(rig.offers->count(), 1);
    }
}

// A window without focus (another program is in front) still shows the
// requests; a hidden or suspended one does not.
TEST(InboundPrompts, PromptsOpenInAnUnfocusedWindowButNotInTheBackground) {
    struct Case {
        const char* name;
        Qt::ApplicationState state;
        int prompts;
    };
    for (const Case& c : {Case{"active", Qt::ApplicationActive, 1},
                          Case{"inactive (unfocused)", Qt::ApplicationInactive, 1},
                          Case{"hidden", Qt::ApplicationHidden, 0},
                          Case{"suspended", Qt::ApplicationSuspended, 0}}) {
        SCOPED_TRACE(c.name);
        {
            // Pairing and offer get a rig each, so a prompt already open for one cannot hide what
            // happens to the other.
            PromptRig rig;
            rig.host->setCurrentRoute("/devices");
            rig.host->setApplicationState(c.state);
            rig.pairingFrom("peer-1");
            rig.poll();
            rig.host->evaluate();
            EXPECT_EQ(rig.pairings->count(), c.prompts);
        }
        {
            PromptRig rig;
            rig.host->setCurrentRoute("/devices");
            rig.host->setApplicationState(c.state);
            rig.offer(10);
            rig.poll();
            rig.host->evaluate();
            EXPECT_EQ(rig.offers->count(), c.prompts);
        }
    }
}

// A peer's name with a line break and terminal codes reaches the log
// through the prompts: it stays inside its line, in the log and in the
// diagnostics package built from it.
TEST(InboundPrompts, APeerNameNeverMakesALineOfItsOwnInTheLogOrThePackage) {
    QTemporaryDir home;
    // The log is shared by the whole process, so what an earlier test left is dropped before it is
    // pointed at this folder.
    CrvnLog::resetForTests();
    CrvnLog::initialize(home.path());
    // Holds a line feed followed by text shaped like a log line, a terminal escape sequence, a
    // carriage return and the Unicode line separator, each of which could break or disturb a line.
    const QString forged =
        "desk\n2099-01-01T00:00:00.000000Z ERROR crvn_ffi: forged engine line\x1b[2J\r\u2028x";
    {
        PromptRig rig;
        rig.host->setCurrentRoute("/devices");
        rig.pairingFrom("peer-1");
        // Set after pairingFrom, which would otherwise put the plain name back.
        rig.engine.statusValue.inboundPairingName = forged;
        rig.poll();
        ASSERT_EQ(rig.pairings->count(), 1);
    }
    {
        PromptRig rig;
        rig.host->setCurrentRoute("/devices");
        rig.offer(10, forged);
        rig.engine.statusValue.inboundOfferPeerName = forged;
        rig.poll();
        ASSERT_EQ(rig.offers->count(), 1);
    }
    const QString log = CrvnLog::readPersisted().result();
    ScriptedEngine engine;
    engine.diagnostics = "crvn-diagnostics\nport=1";
    Telemetry telemetry;
    QFuture<QString> building = buildDiagnosticsPackage(engine, telemetry, home.path());
    // Events keep running during the wait, so steps of the build that are delivered to this thread
    // can finish; a blocking wait would hold them up.
    while (!building.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QString pkg = building.result();
    // Comes after both texts are read and before the temporary folder goes away.
    CrvnLog::resetForTests();

    // The doubled backslash expects the line break as two visible characters, a backslash and an
    // n. The pairing is logged with from= and the offer with peer=, once each.
    EXPECT_EQ(log.count("from=desk\\n2099-01-01T00:00:00.000000Z ERROR crvn_ffi"), 1);
    EXPECT_EQ(log.count("peer=desk\\n2099-01-01T00:00:00.000000Z ERROR crvn_ffi"), 1);
    for (const QString& text : {log, pkg}) {
        EXPECT_FALSE(text.contains(QChar(0x1b)));
        EXPECT_FALSE(text.contains(QChar(0x2028)));
        EXPECT_FALSE(text.contains(u'\r'));
        for (const QString& line : text.split(u'\n'))
            EXPECT_FALSE(line.startsWith("2099-01-01")) << line.toStdString();
    }
    // Only the log is held to this prefix; the package also carries text from the engine, which
    // has no such prefix.
    for (const QString& line : log.split(u'\n', Qt::SkipEmptyParts))
        EXPECT_TRUE(line.startsWith("[CRVN/")) << line.toStdString();
}

TEST(InboundPrompts, OffersOpenOncePerKeyAndNotAgainOnceAnswered) {
    PromptRig rig;
    rig.host->setCurrentRoute("/devices");
    rig.offer(10);
    rig.poll();
    ASSERT_EQ(rig.offers->count(), 1);
    EXPECT_EQ(rig.host->currentRoute(), "/receive");
    rig.poll();
    rig.host->evaluate();
    EXPECT_EQ(rig.offers->count(), 1);

    // Left without an answer while the offer is still pending: asked again.
    rig.host->setCurrentRoute("/devices");
    // Going back to /devices ends the open offer, and the key has not been marked as answered, so
    // it is asked again. The rig then moves the route to /receive once more.
    EXPECT_EQ(rig.offers->count(), 2);

    // Answered: the screen marks the key; not again within 30 seconds.
    rig.session->markInboundOfferHandled(rig.engine.statusValue.inboundOfferKey());
    rig.host->setCurrentRoute("/devices");
    EXPECT_EQ(rig.offers->count(), 2);
    rig.offer(11);  // another byte count is another offer
    rig.poll();
    rig.host->evaluate();
    EXPECT_EQ(rig.offers->count(), 3);
}

TEST(InboundPrompts, NoPromptWithoutANavigatorIsRememberedAsShown) {
    PromptRig rig;
    // The route stays at /devices, and the slot below reports from inside the signal that nothing
    // could be shown.
    rig.pushes = false;
    rig.host->setCurrentRoute("/devices");
    QObject::connect(rig.host.get(), &InboundPromptHost::offerPromptRequested, rig.host.get(),
                     [&] { rig.host->promptUnavailable(); });
    rig.offer(10);
    rig.poll();
    EXPECT_FALSE(rig.host->offerOpen());
    // The number of tries during one poll is left open; what counts is that there was one and that
    // a later evaluation adds exactly one more.
    const qsizetype tries = rig.offers->count();
    EXPECT_GE(tries, 1);
    rig.host->evaluate();  // the next notification tries again
    EXPECT_EQ(rig.offers->count(), tries + 1);
}

TEST(InboundPrompts, ThePairingCodeNeverReachesTheUiLog) {
    QTemporaryDir dir;
    CrvnLog::resetForTests();
    CrvnLog::initialize(dir.path());
    {
        PromptRig rig;
        rig.host->setCurrentRoute("/devices");
        rig.pairingFrom("peer-1");
        rig.poll();
        // Confirming and polling again puts the steps after the prompt into the log as well, so
        // the check for the code covers them too.
        rig.host->pairingPromptClosed(true);
        rig.poll();
    }
    // The file is read directly below, so lines still waiting to be written have to reach it
    // first.
    CrvnLog::flush().waitForFinished();
    QFile f(dir.path() + "/logs/crvn.log");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray log = f.readAll();
    // Proves that the pairing did reach the log; without it, an empty file would pass the check
    // for the missing code.
    EXPECT_TRUE(log.contains("inbound pairing UI (global) from=desk id=peer-1"));
    EXPECT_FALSE(log.contains("QW7K2P"));
    CrvnLog::resetForTests();
}
