/*
 * Drives the connect, QR, device list and trusted device controllers against the in-memory engine
 * from devices_rig.h and checks the signals they emit, the state they settle in and the engine
 * calls they made. A test sets the engine's answers first, calls a controller method, then runs
 * settle() so that finished futures reach the controller before anything is checked. Time moves
 * only when a test fires a timer by its period. Spies have to exist before the call they observe,
 * and the timer bank before the controller, since it replaces the factory that timers come from.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

#include "connect_controllers.h"
#include "devices_rig.h"
#include "list_controllers.h"

using namespace crvn::ui;
using namespace crvn::ui::devices;
using namespace crvn::ui::devices::testing;
using namespace std::chrono_literals;

namespace {

// Wraps JSON in the form the controllers accept: the CRVN1: prefix, then URL-safe base64 with the
// trailing = signs dropped. Tests can so state a payload's fields in clear and leave out the ones
// whose absence they examine.
QString pairingQr(const QByteArray& json) {
    return QStringLiteral("CRVN1:") +
           QString::fromLatin1(
               json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

TEST(ManualConnectTest, PortRule) {
    // Both ends of the range 1 to 65535 are covered together with the first value outside each.
    // Surrounding blanks are trimmed, but a sign is refused even where the number would fit, as in
    // +5. The 20-digit entry is larger than a 64-bit integer can hold and has to come back as no
    // port, not as a wrapped value.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"39551", 39551},
        {" 65535 ", 65535},
        {"1", 1},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"+5", std::nullopt},
        {"99999999999999999999", std::nullopt}};
    for (const auto& [text, port] : cases)
        EXPECT_EQ(ManualConnectController::parsePort(QString::fromLatin1(text)), port) << text;
}

TEST(ManualConnectTest, BadInputFailsWithoutCallingTheEngine) {
    TimerBank timers;
    DevicesEngine engine;
    ManualConnectController c;
    c.attach(&engine);
    // A host of blanks only counts as missing, although the port beside it is valid. The next call
    // reverses this with a good host and port 70000, above 65535. Neither waits for settle(), so
    // the refusal has to happen inside connectTo itself.
    c.connectTo(QStringLiteral("   "), QStringLiteral("39551"));
    EXPECT_EQ(c.state(), ManualConnectController::State::failed);
    c.connectTo(QStringLiteral("10.0.0.2"), QStringLiteral("70000"));
    EXPECT_EQ(c.state(), ManualConnectController::State::failed);
    EXPECT_EQ(engine.count("connectManual"), 0);
}

TEST(ManualConnectTest, SuccessHandsOverToPairingAndEngineErrorsFail) {
    TimerBank timers;
    DevicesEngine engine;
    ManualConnectController c;
    c.attach(&engine);
    QSignalSpy ready(&c, &ManualConnectController::pairingReady);
    c.connectTo(QStringLiteral("10.0.0.2"), QStringLiteral("39551"));  // no peer there: E_NET
    settle();
    EXPECT_EQ(c.state(), ManualConnectController::State::failed);
    // From here connectManual answers with a peer, so the same controller goes from failed to a
    // successful second attempt without being rebuilt.
    engine.manualAnswer = device("p9", "Desk", "ABCD");
    c.connectTo(QStringLiteral(" 10.0.0.2 "), QStringLiteral(" 4000 "));
    settle();
    ASSERT_EQ(ready.count(), 1);
    // The first attempt is in the log too, hence last(). The blanks typed around host and port
    // must be gone by the time the engine is called.
    EXPECT_EQ(engine.log.filter(QStringLiteral("connectManual")).last(),
              QStringLiteral("connectManual:10.0.0.2:4000"));
    // Comparing the whole filtered list shows that pairing began exactly once over both attempts:
    // the failed one must not have started any.
    EXPECT_EQ(engine.log.filter(QStringLiteral("beginPairing")),
              QStringList{QStringLiteral("beginPairing:p9")});
    const QVariantMap args = ready[0][0].toMap();
    EXPECT_EQ(args[QStringLiteral("peerId")].toString(), QStringLiteral("p9"));
    // A typed address leaves the code to be confirmed by the user, in contrast to an imported QR
    // payload, which sets autoConfirm to true.
    EXPECT_FALSE(args[QStringLiteral("autoConfirm")].toBool());
}

TEST(ManualConnectTest, TimeoutIgnoresTheLateSuccessAndRetryStartsAnew) {
    TimerBank timers;
    DevicesEngine engine;
    // The engine now returns an unfinished future, which keeps the controller in connecting until
    // the test either fires the timeout or finishes the promise.
    engine.holdConnect = true;
    ManualConnectController c;
    c.attach(&engine);
    QSignalSpy ready(&c, &ManualConnectController::pairingReady);
    c.connectTo(QStringLiteral("10.0.0.2"), QStringLiteral("39551"));
    EXPECT_EQ(c.state(), ManualConnectController::State::connecting);
    timers.fire(5s);
    EXPECT_EQ(c.state(), ManualConnectController::State::timeout);
    // The first attempt's promise is finished only after the timeout. It has to be done before the
    // next connectTo, because the engine keeps just the latest held promise and would replace this
    // one.
    engine.heldConnect->addResult(device("p9", "Desk", "ABCD"));
    engine.heldConnect->finish();
    settle();
    EXPECT_EQ(ready.count(), 0);
    EXPECT_EQ(c.state(), ManualConnectController::State::timeout);
    // Close while connecting shows the input, and a success still lands.
    c.connectTo(QStringLiteral("10.0.0.2"), QStringLiteral("39551"));
    // Going back to the input differs from a timeout: the attempt stays valid, so the result
    // delivered below still emits pairingReady, the first and only one in this test.
    c.backToInput();
    engine.heldConnect->addResult(device("p9", "Desk", "ABCD"));
    engine.heldConnect->finish();
    settle();
    EXPECT_EQ(ready.count(), 1);
}

// Common setup for the QR tests. Members are destroyed in reverse order, so the controller goes
// first, while the engine, the log and the timer bank it works with still exist.
struct QrRig {
    TimerBank timers;
    LogCapture logs;
    DevicesEngine engine;
    QrConnectController c;
    QrRig(const QString& mode) {
        c.attach(&engine);
        // The mode is set by property name, as QML would do it. A misspelt name would not fail to
        // compile; Qt would just store a dynamic property and the controller would keep its
        // default.
        c.setProperty("mode", mode);
        engine.statusValue.localId = QStringLiteral("0a1b2c3d-4e5f-6789-abcd-ef0123456789");
        // The untrusted stranger comes first on purpose of the checks below: code that took the
        // first untrusted device in place of the matching one would end up with it and not with
        // p1.
        engine.deviceList = {device("stranger", "Untrusted", "9999"), device("p1", "Desk", "ABCD")};
    }
};

TEST(QrScanTest, ExpiredPayloadIsRefusedBeforeTheEngine) {
    QrRig rig(QStringLiteral("scan"));
    // The clock is pinned to 2000000000 seconds and the payload's exp is 1999999999, so it ran out
    // one second ago.
    setClockForTests([] { return qint64(2'000'000'000); });
    QSignalSpy problem(&rig.c, &QrConnectController::problem);
    rig.c.importText(pairingQr(R"({"host":"10.0.0.2","port":39551,"id":"p1","exp":1999999999})"));
    // The override outlives the rig, so it is taken back before the checks; a failing ASSERT
    // returns early and would otherwise leave the fixed clock to later tests.
    setClockForTests({});
    EXPECT_EQ(rig.engine.count("importQrPayload"), 0);
    ASSERT_EQ(problem.count(), 1);
    EXPECT_EQ(problem[0][0].toString(), QStringLiteral("invalid"));
    EXPECT_FALSE(rig.c.busy());
}

TEST(QrScanTest, ARefusedPayloadIsNeverPairedByAnotherRoad) {
    struct Case {
        QByteArray json;
        QString error;
        QString toast;
    } cases[] = {
        {R"({"host":"10.0.0.2","port":39551,"id":"p1"})", QStringLiteral("E_QR_EXPIRED"),
         QStringLiteral("invalid")},
        {R"({"r":"room","s":"sig","id":"p1"})", QStringLiteral("E_ROOM_EXPIRED"),
         QStringLiteral("relay")},
    };
    for (const auto& k : cases) {
        QrRig rig(QStringLiteral("scan"));
        // The import fails while manualAnswer is set, so a detour over connectManual with the
        // payload's host and port would succeed. The zero counts below therefore prove that no
        // detour was tried, not that one failed.
        rig.engine.failImport = true;
        rig.engine.importError = k.error;
        rig.engine.manualAnswer = device("p1", "Desk", "ABCD");
        QSignalSpy problem(&rig.c, &QrConnectController::problem);
        QSignalSpy ready(&rig.c, &QrConnectController::pairingReady);
        rig.c.importText(pairingQr(k.json));
        settle();
        EXPECT_EQ(rig.engine.count("connectManual"), 0);
        EXPECT_EQ(rig.engine.count("beginPairing"), 0);
        EXPECT_EQ(ready.count(), 0);
        ASSERT_EQ(problem.count(), 1);
        // The engine's code decides the message: E_QR_EXPIRED is reported as invalid,
        // E_ROOM_EXPIRED as relay. The code itself goes to the log, which is checked next.
        EXPECT_EQ(problem[0][0].toString(), k.toast);
        EXPECT_TRUE(rig.logs.text().contains(QStringLiteral("qr import failed: ") + k.error));
    }
}

TEST(QrScanTest, ImportedPayloadGoesToPairingWithItsOwnPeerOnly) {
    QrRig rig(QStringLiteral("scan"));
    QSignalSpy ready(&rig.c, &QrConnectController::pairingReady);
    QSignalSpy problem(&rig.c, &QrConnectController::problem);
    // This payload has a fingerprint but no id, so the peer must be found among the listed
    // devices: ABCD skips the stranger with 9999 and picks p1.
    rig.c.importText(pairingQr(R"({"host":"10.0.0.2","port":39551,"fp":"ABCD","name":"Desk"})"));
    settle();
    ASSERT_EQ(ready.count(), 1);
    const QVariantMap args = ready[0][0].toMap();
    EXPECT_EQ(args[QStringLiteral("peerId")].toString(), QStringLiteral("p1"));  // by fingerprint
    EXPECT_EQ(args[QStringLiteral("peerName")].toString(), QStringLiteral("Desk"));
    EXPECT_TRUE(args[QStringLiteral("autoConfirm")].toBool());
    // No id and nothing matching: an error, never the first untrusted device.
    QrRig other(QStringLiteral("scan"));
    QSignalSpy otherReady(&other.c, &QrConnectController::pairingReady);
    QSignalSpy otherProblem(&other.c, &QrConnectController::problem);
    // The fingerprint 7777 matches neither 9999 nor ABCD, so there is nobody to pair with.
    other.c.importText(pairingQr(R"({"host":"10.0.0.2","port":39551,"fp":"7777"})"));
    settle();
    EXPECT_EQ(otherReady.count(), 0);
    EXPECT_EQ(otherProblem.count(), 1);
}

TEST(QrShowTest, ShowsThePayloadAndRenewsOneAtATime) {
    QrRig rig(QStringLiteral("show"));
    rig.engine.qrPayload =
        pairingQr(R"({"host":"10.0.0.2","port":39551,"id":"0a1b2c3d-4e5f","fp":"AB"})");
    rig.c.start();
    settle();
    EXPECT_EQ(rig.c.payload(), rig.engine.qrPayload);
    // The short code is the first eight characters of the id 0a1b2c3d-..., in upper case and split
    // into two groups of four.
    EXPECT_EQ(rig.c.shortCode(), QStringLiteral("0A1B-2C3D"));
    // A fingerprint under four characters gives way to the one of this device's id.
    EXPECT_EQ(rig.c.fingerprint(), fingerprintSuffixFromDeviceId(rig.engine.statusValue.localId));
    EXPECT_EQ(rig.c.secondsLeft(), 120);  // no expiry: 120

    // Set only after the first load, so that load finished at once and is not in heldQr; index 0
    // there will be the renewal.
    rig.engine.holdQr = true;
    // After 119 ticks one of the 120 seconds is left, so the export count must still be 1.
    for (int i = 0; i < 119; ++i)
        rig.timers.fire(1s);
    EXPECT_EQ(rig.engine.count("exportQrPayload"), 1);
    rig.timers.fire(1s);  // the lifetime ends: one renewal
    // A further tick while the renewal is pending must not start another export, or the count
    // would grow each second until the engine answered.
    rig.timers.fire(1s);
    EXPECT_EQ(rig.engine.count("exportQrPayload"), 2);
    rig.c.load(false);  // a Retry while the renewal runs waits for it
    EXPECT_EQ(rig.engine.count("exportQrPayload"), 2);
    // Finishing the renewal does two things: its text is dropped because a newer load was asked
    // for, and that waiting load now makes the third export, held at index 1.
    rig.engine.heldQr[0]->addResult(QStringLiteral("CRVN1:stale"));
    rig.engine.heldQr[0]->finish();
    settle();
    // The superseded result is not shown; the waiting load runs.
    EXPECT_NE(rig.c.payload(), QStringLiteral("CRVN1:stale"));
    EXPECT_EQ(rig.engine.count("exportQrPayload"), 3);
    rig.engine.heldQr[1]->addResult(QStringLiteral("CRVN1:fresh"));
    rig.engine.heldQr[1]->finish();
    settle();
    EXPECT_EQ(rig.c.payload(), QStringLiteral("CRVN1:fresh"));
    // The new text carries no expiry that could be read, so the countdown starts again from the
    // full 120 seconds.
    EXPECT_EQ(rig.c.secondsLeft(), 120);
}

TEST(QrShowTest, CrossNetworkFailureFallsBackToTheLanCode) {
    QrRig rig(QStringLiteral("show"));
    rig.engine.qrPayload = pairingQr(R"({"host":"10.0.0.2","port":39551,"id":"p1"})");
    // The call itself succeeds; the failure is carried in the result's ok and error fields, so the
    // controller must look at the result and not only catch exceptions.
    rig.engine.crossnet.ok = false;
    rig.engine.crossnet.error = QStringLiteral("E_RELAY");
    QSignalSpy problem(&rig.c, &QrConnectController::problem);
    rig.c.start();
    settle();
    rig.c.toggleCrossNetwork();
    settle();
    ASSERT_EQ(problem.count(), 1);
    EXPECT_EQ(problem[0][0].toString(), QStringLiteral("relay"));
    // After the failure the switch is off again and the LAN payload is shown, so the user is not
    // left with an empty code.
    EXPECT_FALSE(rig.c.crossNetwork());
    EXPECT_EQ(rig.c.payload(), rig.engine.qrPayload);
}

TEST(QrShowTest, CopySaysCopiedOnlyOnceTheClipboardHoldsIt) {
    QrRig rig(QStringLiteral("show"));
    rig.engine.qrPayload = pairingQr(R"({"host":"10.0.0.2","port":39551,"id":"p1"})");
    rig.c.start();
    settle();
    QSignalSpy copied(&rig.c, &QrConnectController::copied);
    QSignalSpy failed(&rig.c, &QrConnectController::copyFailed);
    rig.c.copy();
    // Whether a clipboard takes the text depends on the platform the tests run on. The test
    // accepts either outcome, but exactly one signal must come, and copied only if the text can be
    // read back.
    EXPECT_EQ(copied.count() + failed.count(), 1);
    if (copied.count() == 1) {
        EXPECT_EQ(QGuiApplication::clipboard()->text(), rig.engine.qrPayload);
    }
}

TEST(AllDevicesTest, SearchFiltersAndTrustFromTheRows) {
    SessionRig rig;
    rig.engine.deviceList = {
        device("d1", "beta", "ab12", false, QStringLiteral("linux"), QStringLiteral("mdns")),
        device("d2", "Alpha", "CD34", true, std::nullopt, QStringLiteral("beacon")),
        device("d3", "gamma", "EF56", true, QStringLiteral("windows"), QStringLiteral("mdns"))};
    rig.poll();
    // Only d3 enters the trust rows. The poll before it supplied the list of devices, so the two
    // sources disagree about d2.
    rig.trusted.syncFromEngine({device("d3", "gamma", "EF56", true)});
    AllDevicesController c;
    c.attach(rig.session.get(), &rig.trusted);
    c.start();
    // d2 calls itself trusted but is not in the rows: unverified.
    ASSERT_EQ(c.trustedDevices().size(), 1);
    ASSERT_EQ(c.unverifiedDevices().size(), 2);
    // The engine lists beta before Alpha, yet Alpha comes first here, so the controller does not
    // keep the engine's order.
    EXPECT_EQ(c.unverifiedDevices()[0].toMap()[QStringLiteral("name")].toString(),
              QStringLiteral("Alpha"));
    // Fingerprints are searched without regard to case in both directions, and blanks alone filter
    // nothing. Trust 1 keeps the trusted device, 2 the other two, 0 all three. An unset QVariant
    // switches the platform or source filter off.
    struct Case {
        QString search;
        int trust;
        QVariant platform, source;
        int count;
    } cases[] = {{QStringLiteral("AB12"), 0, {}, {}, 1},
                 {QStringLiteral("cd34"), 0, {}, {}, 1},
                 {QStringLiteral("   "), 0, {}, {}, 3},
                 {{}, 1, {}, {}, 1},
                 {{}, 2, {}, {}, 2},
                 {{}, 0, QString(""), {}, 1},
                 {{}, 0, {}, QStringLiteral("mdns"), 2},
                 {{}, 0, QStringLiteral("macos"), {}, 0}};
    // Each round sets all four filters, so nothing carries over from the case before.
    for (const auto& k : cases) {
        c.setSearch(k.search);
        c.setTrustFilter(k.trust);
        c.setPlatformFilter(k.platform);
        c.setSourceFilter(k.source);
        EXPECT_EQ(c.trustedDevices().size() + c.unverifiedDevices().size(), k.count)
            << k.search.toStdString() << " " << k.trust;
    }
    // The last case left the macos filter on, which matches no device, and still the platform
    // choices are complete: they come from all devices, not from the filtered ones.
    EXPECT_EQ(c.platforms(),
              (QStringList{QString(), QStringLiteral("linux"), QStringLiteral("windows")}));
    EXPECT_TRUE(c.anyFilter());
}

TEST(TrustedScreenTest, ReportsWhatTheEngineDid) {
    // error: the engine's failure, empty when the call succeeds. The engine
    // lists "t1" throughout unless it removed it; a reload shows exactly that.
    struct Case {
        // The action doubles as the expected first argument of finished and as the start of the
        // expected log line.
        const char* action;
        bool forgetAnswer;
        QString error;
        QString outcome;
        // How often the list is read back from the engine. An ordinary failure reads nothing and
        // so keeps the stale t1 and t2 on screen; the other outcomes reload once and drop t2.
        int reloads;
        QStringList rows;
    } cases[] = {
        {"forget", true, {}, QStringLiteral("done"), 1, {}},
        {"forget", false, {}, QStringLiteral("unknown"), 1, {QStringLiteral("t1")}},
        {"revoke", true, {}, QStringLiteral("done"), 1, {QStringLiteral("t1")}},
        {"revoke",
         true,
         QStringLiteral("trust store locked"),
         QStringLiteral("failed"),
         0,
         {QStringLiteral("t1"), QStringLiteral("t2")}},
        {"forget",
         true,
         QStringLiteral("E_NET"),
         QStringLiteral("failed"),
         0,
         {QStringLiteral("t1"), QStringLiteral("t2")}},
        // The trust file could not be written: nothing changed in the
        // engine, and the list is read back from it.
        {"revoke",
         true,
         QStringLiteral("E_TRUST_STORE"),
         QStringLiteral("unsaved"),
         1,
         {QStringLiteral("t1")}},
        {"forget",
         true,
         QStringLiteral("E_TRUST_STORE"),
         QStringLiteral("unsaved"),
         1,
         {QStringLiteral("t1")}},
    };
    for (const auto& k : cases) {
        const std::string tag = std::string(k.action) + " " + k.error.toStdString();
        // A fresh log and rig for each case keep the counts apart; otherwise reloads and failure
        // lines of earlier cases would add up.
        LogCapture log;
        SessionRig rig;
        const bool forget = QByteArray(k.action) == "forget";
        rig.engine.forgetAnswer = k.forgetAnswer;
        // Revoke needs its own flag, because revokeError has a default text. For forget, a
        // non-empty forgetError is enough.
        rig.engine.failRevoke = !forget && !k.error.isEmpty();
        rig.engine.revokeError = k.error;
        rig.engine.forgetError = forget ? k.error : QString();
        // The engine double does not remove anything by itself, so its list is prepared as it
        // should look after the call: empty if the forget succeeds, otherwise still holding t1.
        const bool removes = forget && k.error.isEmpty() && k.forgetAnswer;
        if (!removes)
            rig.engine.trustedList = {device("t1", "Desk", "ABCD", true)};
        // The screen's list is stale ("t2" is gone from the engine).
        rig.trusted.syncFromEngine(
            {device("t1", "Desk", "ABCD", true), device("t2", "Laptop", "EEEE", true)});
        TrustedController c;
        c.attach(&rig.engine, rig.session.get(), &rig.trusted);
        c.start();
        QSignalSpy done(&c, &TrustedController::finished);
        if (forget)
            c.forget(QStringLiteral("t1"), QStringLiteral("Desk"));
        else
            c.revoke(QStringLiteral("t1"), QStringLiteral("Desk"));
        settle();
        ASSERT_EQ(done.count(), 1) << tag;
        EXPECT_EQ(done[0][0].toString(), QLatin1String(k.action)) << tag;
        EXPECT_EQ(done[0][1].toString(), k.outcome) << tag;
        EXPECT_EQ(done[0][2].toString(), QStringLiteral("Desk")) << tag;
        // The expected 0 for plain failures also means that attach and start do not read the list
        // themselves.
        EXPECT_EQ(rig.engine.count("listTrusted"), k.reloads) << tag;
        QStringList ids;
        for (const auto& r : rig.trusted.rows())
            ids << r.id;
        EXPECT_EQ(ids, k.rows) << tag;
        // A failure is logged with the engine's code, never as done.
        if (!k.error.isEmpty()) {
            EXPECT_EQ(
                log.countOf(QStringLiteral("%1 failed: %2").arg(QLatin1String(k.action), k.error)),
                1)
                << tag;
        }
    }
}

TEST(TrustedScreenTest, OnlineFollowsTheIdAlone) {
    SessionRig rig;
    // The online device named other shares the fingerprint EEEE with the trusted t2 but not its
    // id. Matching by fingerprint would wrongly show t2 as online.
    rig.engine.deviceList = {device("t1", "Desk", "ABCD", true),
                             device("other", "Desk2", "EEEE", true)};
    rig.poll();
    rig.trusted.syncFromEngine(
        {device("t1", "Desk", "ABCD", true), device("t2", "Laptop", "EEEE", true)});
    TrustedController c;
    c.attach(&rig.engine, rig.session.get(), &rig.trusted);
    c.start();
    const auto rows = c.rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(rows[0].toMap()[QStringLiteral("online")].toBool());
    EXPECT_FALSE(rows[1].toMap()[QStringLiteral("online")].toBool());
}

}  // namespace
