/*
 * Drives the home screen's controller against a fake engine, with timers fired by hand and the log
 * captured. A test changes the engine's device list or status, polls or fires a timer, lets
 * pending work settle, and then reads the controller's state, the engine's call log and the log
 * text. The discovery bootstrap is state of the whole process, so the rig resets it before a test
 * builds a controller. The tests cover that bootstrap, the scan window, peer selection, naming
 * after a QR pairing, and the heartbeat line.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "devices_rig.h"
#include "home_controller.h"

using namespace crvn::ui;
using namespace crvn::ui::devices;
using namespace crvn::ui::devices::testing;
using namespace std::chrono_literals;

namespace {

// Builds started home controllers that share one engine, session and set of stores. The reset in
// the constructor matters because the bootstrap runs once per process: without it, a test that
// follows another would find the work already done and count no startDiscovery.
struct HomeRig : SessionRig {
    TimerBank timers;
    LogCapture logs;
    HomeRig() { HomeController::resetBootstrapForTests(); }
    std::unique_ptr<HomeController> make(const QString& host = QStringLiteral("desk")) {
        auto c = std::make_unique<HomeController>();
        c->attach(&engine, session.get(), &trusted, &settings, &history);
        // The identity must be in place before start(), because the bootstrap sends its name to
        // the engine.
        c->setLocalIdentity(LocalIdentity::fromHostName(host, QStringLiteral("linux")));
        c->start();
        settle();
        return c;
    }
};

TEST(HomeBootstrapTest, RunsOncePerProcessAndStartsDiscovery) {
    HomeRig rig;
    auto first = rig.make();
    EXPECT_EQ(rig.engine.log.filter(QStringLiteral("setDisplayName")),
              QStringList{QStringLiteral("setDisplayName:desk")});
    EXPECT_EQ(rig.engine.count("setDeviceOs"), 1);
    EXPECT_EQ(rig.engine.count("startDiscovery"), 1);
    EXPECT_TRUE(first->scanning());
    // The first screen is still alive here. The second finds the bootstrap done, so the engine's
    // counts stay at 1 and a single skip line is logged.
    auto second = rig.make();
    EXPECT_EQ(rig.engine.count("setDisplayName"), 1);
    EXPECT_EQ(rig.engine.count("startDiscovery"), 1);
    const QString log = rig.logs.text();
    EXPECT_EQ(log.count(QStringLiteral("bootstrapDiscovery skipped (session)")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("startDiscovery (bootstrap)")));
    EXPECT_TRUE(log.contains(QStringLiteral("bootstrap status: running=true limited=false port=")));
}

// A home screen replaced while its bootstrap is in flight drops its replies
// with it: the bootstrap goes on in the live screen, whether that one started
// before the old one went or after.
TEST(HomeBootstrapTest, AHomeReplacedMidBootstrapHandsItToTheLiveOne) {
    // Each round makes its own rig, which resets the bootstrap, so the count of 1 below belongs to
    // that round alone.
    for (const bool liveFirst : {true, false}) {
        SCOPED_TRACE(liveFirst ? "new screen started first" : "old screen gone first");
        HomeRig rig;
        // Unlike the rig's make(), this returns without settling, so the controller can be
        // destroyed while its bootstrap is still waiting for replies.
        auto unsettled = [&rig] {
            auto c = std::make_unique<HomeController>();
            c->attach(&rig.engine, rig.session.get(), &rig.trusted, &rig.settings, &rig.history);
            c->setLocalIdentity(
                LocalIdentity::fromHostName(QStringLiteral("desk"), QStringLiteral("linux")));
            c->start();
            return c;
        };
        auto old = unsettled();
        std::unique_ptr<HomeController> live;
        if (liveFirst)
            live = unsettled();
        old.reset();
        if (!liveFirst)
            live = unsettled();
        settle();
        // One start in total: the handover neither loses the discovery start nor repeats it.
        EXPECT_EQ(rig.engine.count("startDiscovery"), 1);
        EXPECT_TRUE(live->running());
        EXPECT_TRUE(rig.logs.text().contains(QStringLiteral("bootstrap status: running=true")));
        // Done once: a later screen only refreshes.
        auto later = rig.make();
        EXPECT_EQ(rig.engine.count("startDiscovery"), 1);
    }
}

TEST(HomeBootstrapTest, SendsNoEmptyNameNorUnknownPlatformAndSkipsRunningDiscovery) {
    HomeRig rig;
    // Discovery that already runs is left alone, and since this screen started no scan, scanning()
    // stays false.
    rig.engine.statusValue.discoveryRunning = true;
    auto c = std::make_unique<HomeController>();
    c->attach(&rig.engine, rig.session.get(), &rig.trusted, &rig.settings, &rig.history);
    LocalIdentity blank;
    blank.platform = QStringLiteral("unknown");
    c->setLocalIdentity(blank);
    c->start();
    settle();
    EXPECT_EQ(rig.engine.count("setDisplayName"), 0);
    EXPECT_EQ(rig.engine.count("setDeviceOs"), 0);
    EXPECT_EQ(rig.engine.count("startDiscovery"), 0);
    EXPECT_FALSE(c->scanning());
    EXPECT_TRUE(rig.logs.text().contains(QStringLiteral("already running — skip restart")));
}

TEST(HomeSessionTest, ListsPeersAndKeepsTheShownListWhenOnlyANameChanged) {
    HomeRig rig;
    auto home = rig.make();
    rig.engine.deviceList = {device("p1", "Laptop", "AAAA", false, QStringLiteral("linux")),
                             device("p2", "Phone", "BBBB")};
    rig.poll();
    ASSERT_EQ(home->deviceCount(), 2);
    EXPECT_EQ(home->shownDevices()[0].toMap()[QStringLiteral("name")].toString(),
              QStringLiteral("Laptop"));
    rig.engine.deviceList[0].name = QStringLiteral("Laptop 2");
    rig.poll();
    // Same keys, trust and platforms: the list shown stays as it was.
    EXPECT_EQ(home->shown()[0].name, QStringLiteral("Laptop"));
    // A change of trust replaces it.
    rig.engine.deviceList[0].trusted = true;
    rig.poll();
    EXPECT_TRUE(home->shown()[0].trusted);
    // Order counts too: the same devices the other way round differ.
    QList<DeviceInfo> swapped{home->shown()[1], home->shown()[0]};
    // The comparison goes position by position, so a reordered list replaces the shown one even
    // though its devices are the same.
    EXPECT_FALSE(HomeController::deviceDisplayEqual(home->shown(), swapped));
    const QString log = rig.logs.text();
    EXPECT_TRUE(
        log.contains(QStringLiteral("refresh: limited=false running=true peers=2 [Laptop(p1… "
                                    "trusted=false), Phone(p2… trusted=false)]")))
        << log.toStdString();
    // Only the count or the limited flag brings a new "refresh:" line.
    EXPECT_EQ(log.count(QStringLiteral("refresh: ")), 2);
}

TEST(HomeSessionTest, ScanWindowEndsEmptyOnceAndDevicesClearIt) {
    HomeRig rig;
    auto home = rig.make();
    ASSERT_TRUE(home->scanning());
    // running() counts the live timers of that interval and fire() tells how many it set off, so 1
    // here means a single scan window is open.
    EXPECT_EQ(rig.timers.running(5s), 1);
    rig.poll();
    EXPECT_EQ(rig.timers.running(5s), 1);  // one window per scan
    EXPECT_EQ(rig.timers.fire(5s), 1);
    EXPECT_TRUE(home->scanEndedEmpty());
    EXPECT_FALSE(home->scanning());
    rig.poll();
    EXPECT_EQ(rig.timers.running(5s), 0);  // no second window
    EXPECT_EQ(rig.logs.countOf(QStringLiteral("scan window 5s ended peers=0")), 1);
    // A device that turns up after the window closed takes back the "nothing found" state without
    // a new scan.
    rig.engine.deviceList = {device("p1", "Laptop", "AAAA")};
    rig.poll();
    EXPECT_FALSE(home->scanEndedEmpty());
}

TEST(HomeSessionTest, ForcedRestartStopsAndStartsDiscovery) {
    HomeRig rig;
    auto home = rig.make();
    rig.timers.fire(5s);
    ASSERT_TRUE(home->scanEndedEmpty());
    home->retryDiscovery();
    settle();
    EXPECT_EQ(rig.engine.count("stopDiscovery"), 1);
    // One start from the bootstrap and one from the retry. The stop comes from the retry, as the
    // bootstrap does not stop discovery first.
    EXPECT_EQ(rig.engine.count("startDiscovery"), 2);
    EXPECT_FALSE(home->retrying());
    EXPECT_FALSE(home->scanEndedEmpty());
    EXPECT_TRUE(rig.logs.text().contains(QStringLiteral("retryDiscovery: force restart")));
}

TEST(HomeSessionTest, SendNeedsATrustedSelectionOrAnyTrustedDevice) {
    HomeRig rig;
    auto home = rig.make();
    rig.engine.deviceList = {device("t1", "Trusted", "AAAA", true), device("u1", "New", "BBBB")};
    rig.trusted.syncFromEngine({device("t1", "Trusted", "AAAA", true)});
    rig.poll();
    EXPECT_TRUE(home->canSend());
    // selectPeer() returns false for an untrusted peer but still records it. That selection then
    // blocks sending, although trusted t1 is listed and would do if nobody were selected.
    EXPECT_FALSE(home->selectPeer(QStringLiteral("u1")));
    EXPECT_FALSE(home->canSend());  // the untrusted selection holds
    EXPECT_TRUE(home->selectPeer(QStringLiteral("t1")));
    EXPECT_TRUE(home->canSend());
    // The trusted device that is not listed shows as offline.
    rig.trusted.syncFromEngine(
        {device("t1", "Trusted", "AAAA", true), device("t9", "Gone", "CCCC", true)});
    ASSERT_EQ(home->offlineTrusted().size(), 1);
    EXPECT_EQ(home->offlineTrusted()[0].toMap()[QStringLiteral("id")].toString(),
              QStringLiteral("t9"));
}

TEST(HomeSessionTest, QrPairingNamesThePeerFromListResultOrId) {
    HomeRig rig;
    auto home = rig.make();
    QSignalSpy spy(home.get(), &HomeController::qrPaired);
    // The list changes without a poll, so the name "Listed" can come just from a read of the
    // engine made after the pairing finished. A listed name wins over the payload's, and the id
    // stands in when both are missing.
    rig.engine.deviceList = {device("p1", "Listed", "AAAA")};
    home->qrPairingFinished(QStringLiteral("p1"), QStringLiteral("From payload"));
    home->qrPairingFinished(QStringLiteral("p2"), QStringLiteral("From payload"));
    home->qrPairingFinished(QStringLiteral("p3"), QString());
    settle();
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy[0][1].toString(), QStringLiteral("Listed"));
    EXPECT_EQ(spy[1][1].toString(), QStringLiteral("From payload"));
    EXPECT_EQ(spy[2][1].toString(), QStringLiteral("p3"));
    // The peer paired last ends up selected.
    EXPECT_EQ(home->selectedPeerId(), QStringLiteral("p3"));
}

TEST(HomeHeartbeatTest, ReadsTheCountersOrMarksThemMissing) {
    EngineStatus s;
    s.limitedDiscovery = false;
    const QList<DeviceInfo> list{device("p1", "Laptop", "AAAA", false, QStringLiteral("linux")),
                                 device("p2", "Phone", "BBBB")};
    // A counter absent from the diagnostics prints as "?", so it can't be mistaken for a real 0. A
    // missing platform, inbound request or event prints as "-".
    EXPECT_EQ(
        HomeController::heartbeatLine(list, s, QStringLiteral("crvn-diagnostics\n")),
        QStringLiteral("heartbeat peers=2[Laptop(linux),Phone(-)] limited=false mdns_found=? "
                       "mdns_resolved=? beacon_rx=? beacon_tx=? offer_tx=? offer_rx=? ack_rx=? "
                       "listen=? inbound=- evt=-"));
    s.inboundPairingId = QStringLiteral("x");
    s.inboundPairingName = QStringLiteral("Peer");
    // The line uses shorter names than the diagnostics: port becomes listen and pairing_offer_tx
    // becomes offer_tx. The event text is trimmed, and the inbound peer appears by name, not by
    // id.
    const QString diag = QStringLiteral(
        "crvn-diagnostics\nport=39551\nmdns_found=3\nmdns_resolved=2\nbeacon_rx=7\nbeacon_tx=8\n"
        "pairing_offer_tx=1\npairing_offer_rx=0\npairing_ack_rx=1\nlast_mdns_event=  resolved desk "
        " \n");
    EXPECT_EQ(
        HomeController::heartbeatLine({}, s, diag),
        QStringLiteral("heartbeat peers=0[] limited=false mdns_found=3 mdns_resolved=2 beacon_rx=7 "
                       "beacon_tx=8 offer_tx=1 offer_rx=0 ack_rx=1 listen=39551 inbound=Peer "
                       "evt=resolved desk"));
}

TEST(HomeHeartbeatTest, EveryTenSecondsWhileTheScreenLives) {
    HomeRig rig;
    auto home = rig.make();
    EXPECT_EQ(rig.timers.fire(10s), 1);
    settle();
    EXPECT_EQ(rig.logs.countOf(QStringLiteral("heartbeat peers=")), 1);
    home.reset();
    // No timer is left to fire: the heartbeat ends with its controller, so it can't call into a
    // destroyed one.
    EXPECT_EQ(rig.timers.fire(10s), 0);
}

// A LAN peer's name with a line break and terminal codes stays inside the
// heartbeat line: every line of the log is one of ours.
TEST(HomeHeartbeatTest, APeerNameNeverMakesALineOfItsOwn) {
    HomeRig rig;
    // The text after the line break imitates an engine log line, and \x1b[2J is the terminal code
    // that clears the screen.
    const QString forged = QStringLiteral(
        "desk\n2099-01-01T00:00:00.000000Z ERROR crvn_ffi: forged engine line\x1b[2J");
    rig.engine.deviceList = {device(QStringLiteral("p1"), forged, QStringLiteral("ABCD"))};
    rig.poll();
    auto home = rig.make();
    EXPECT_EQ(rig.timers.fire(10s), 1);
    settle();
    const QString log = rig.logs.text();
    EXPECT_EQ(rig.logs.countOf(QStringLiteral("heartbeat peers=1[")), 1);
    EXPECT_FALSE(log.contains(QChar(0x1b)));
    for (const QString& line : log.split(u'\n', Qt::SkipEmptyParts))
        EXPECT_TRUE(line.startsWith(QStringLiteral("[CRVN/"))) << line.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("desk\\n2099-01-01T00:00:00.000000Z ERROR")));
}

}  // namespace
