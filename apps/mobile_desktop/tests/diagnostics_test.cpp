/*
 * Builds diagnostics packages from a scripted engine, telemetry and log files in a temporary
 * folder, and checks the text that comes out. A test writes its log files first, then starts the
 * log on the same folder, then waits for the package. The checks cover the order of the parts, the
 * removal of pairing codes and credentials, and the escaping of bidirectional controls. The last
 * test runs the redaction alone on a table of short texts.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/log/crvn_log.h"
#include "core/services/diagnostics_package.h"
#include "core/services/usage_telemetry.h"
#include "scripted_engine.h"
#include "settle.h"

using namespace crvn::ui;
using crvn::ui::testing::ScriptedEngine;

namespace {

using crvn::ui::test::settle;

void put(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// The log is shared by the whole process, so it is reset before and after each use. The destructor
// body runs before dir is destroyed, so the log is reset while its folder still exists. start() is
// separate so that a test can place old log files first.
struct LogDir {
    QTemporaryDir dir;
    LogDir() { CrvnLog::resetForTests(); }
    ~LogDir() { CrvnLog::resetForTests(); }
    void start() { CrvnLog::initialize(dir.path()); }
};

}  // namespace

TEST(DiagnosticsPackage, HoldsEverySectionInOrderAndNoPairingCodeOrRelayCredential) {
    LogDir d;
    const QString logs = d.dir.path() + "/logs";
    put(logs + "/crvn.log.1", "[CRVN/INFO/app] older ui line\n");
    put(logs + "/crvn.log",
        "[CRVN/INFO/discovery] inbound pairing from=desk sas=QW7K2P\n"
        "[CRVN/INFO/app] newer ui line pairingSas: QW7K2P\n");
    put(logs + "/crvn-engine.log.1", "[platform=linux] older engine line\n");
    // The last of these lines has no key before the secret, so no pattern can find it; it can only
    // be matched by its value, which the relay_credential file below supplies.
    put(logs + "/crvn-engine.log",
        "[platform=linux] pairing requested sas=\"QW7K2P\" peer=desk\n"
        "[platform=linux] relay allocate proof=relay-secret-77 endpoint=relay.example:39552\n"
        "[platform=linux] qr CRVN1:eyEbbNwgGu8831mmog_- exported\n"
        "[platform=linux] later the value relay-secret-77 alone\n");
    put(d.dir.path() + "/relay_credential", "relay-secret-77\n");
    d.start();

    ScriptedEngine engine;
    engine.statusValue.pairingSas = "QW7K2P";
    engine.diagnostics =
        "crvn-diagnostics\nport=39551\nlast_mdns_event=resolved desk\n"
        "{\"inboundPairingSas\":\"QW7K2P\",\"x\":1}";
    Telemetry telemetry;
    telemetry.recordTransfer(5, std::nullopt, 1, true, "desk", "success");

    const QString pkg = settle(buildDiagnosticsPackage(engine, telemetry, d.dir.path()));
    EXPECT_TRUE(pkg.startsWith("crvn-diagnostics\nport=39551\n"));
    const qsizetype tele = pkg.indexOf("\n\n--- Telemetry summary ---\n{");
    const qsizetype ui = pkg.indexOf("\n\n--- Wisp app logs ---\n");
    const qsizetype eng = pkg.indexOf("\n\n--- Engine logs ---\n");
    ASSERT_GT(tele, 0);
    EXPECT_GT(ui, tele);
    EXPECT_GT(eng, ui);
    EXPECT_LT(pkg.indexOf("older ui line"), pkg.indexOf("newer ui line"));
    EXPECT_LT(pkg.indexOf("older engine line"), pkg.indexOf("pairing requested"));
    // Redaction takes the value after proof= and leaves the rest of that line readable.
    EXPECT_GT(pkg.indexOf("endpoint=relay.example:39552"), eng);  // useful text stays
    for (const char* secret : {"QW7K2P", "relay-secret-77", "eyEbbNwgGu8831mmog"})
        EXPECT_FALSE(pkg.contains(secret)) << secret;
    // Two in the app log, four in the engine log and one in the engine's own text make 7.
    EXPECT_GE(pkg.count("[redacted]"), 7);
}

// Lines written before their writer escaped bidirectional controls, or by
// another writer, reach the package escaped as a log line is.
TEST(DiagnosticsPackage, BidirectionalControlsInEveryPartAreEscaped) {
    LogDir d;
    const QString logs = d.dir.path() + "/logs";
    put(logs + "/crvn.log", QStringLiteral("[CRVN/INFO/app] ui from=\u202Efdp.exe\n").toUtf8());
    put(logs + "/crvn-engine.log.1",
        QStringLiteral("[platform=linux] old peer=\u2067desk\u2069\n").toUtf8());
    put(logs + "/crvn-engine.log",
        QStringLiteral("[platform=linux] offer name=\u202Efdp.exe\u200F peer=\u061Cdesk\n")
            .toUtf8());
    d.start();
    ScriptedEngine engine;
    engine.diagnostics = QStringLiteral("crvn-diagnostics\nlocal_name=\u202Ddesk\n");
    Telemetry telemetry;

    const QString pkg = settle(buildDiagnosticsPackage(engine, telemetry, d.dir.path()));
    for (const char16_t c : {u'\u202E', u'\u202D', u'\u2067', u'\u2069', u'\u200F', u'\u061C'})
        EXPECT_FALSE(pkg.contains(QChar(c))) << int(c);
    const qsizetype eng = pkg.indexOf("\n\n--- Engine logs ---\n");
    ASSERT_GT(eng, 0);
    EXPECT_GT(pkg.indexOf("offer name=\\u202efdp.exe\\u200f peer=\\u061cdesk"), eng);
    EXPECT_GT(pkg.indexOf("old peer=\\u2067desk\\u2069"), eng);
    EXPECT_GT(pkg.indexOf("ui from=\\u202efdp.exe"), 0);
    EXPECT_TRUE(pkg.startsWith("crvn-diagnostics\nlocal_name=\\u202ddesk\n"));
}

TEST(DiagnosticsPackage, WithoutLogFilesOnlyTheEngineTextAndTheSummary) {
    LogDir d;
    d.start();
    // The start-up line must be on disk before the file is removed, or a late write could bring
    // the file back.
    CrvnLog::flush().waitForFinished();
    QFile::remove(d.dir.path() + "/logs/crvn.log");  // the start-up line
    ScriptedEngine engine;
    engine.diagnostics = "crvn-diagnostics\nport=1";
    Telemetry telemetry;
    const QString pkg = settle(buildDiagnosticsPackage(engine, telemetry, d.dir.path()));
    // The summary is there even with nothing recorded, while a log part without files goes
    // together with its heading.
    EXPECT_TRUE(pkg.startsWith("crvn-diagnostics\nport=1\n\n--- Telemetry summary ---\n{"));
    EXPECT_FALSE(pkg.contains("--- Wisp app logs ---"));
    EXPECT_FALSE(pkg.contains("--- Engine logs ---"));
}

TEST(DiagnosticsPackage, RedactionTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A value ends at a space, quote or semicolon, and its key stays. sas_match and sasMatch only
    // begin like a key and are left alone, but falsehood is hidden, since only the key decides and
    // not how the value starts.
    const std::vector<Case> cases{
        {"sas=AB12CD next", "sas=[redacted] next"},
        {"\"pairingSas\": \"AB12CD\",", "\"pairingSas\": \"[redacted]\","},
        {"token=abc;rest", "token=[redacted];rest"},
        {"pairing code did not match", "pairing code did not match"},
        {"port=39551 beacon_tx=4", "port=39551 beacon_tx=4"},
        {"vault CRVNV1:QUJD-_x end", "vault [redacted] end"},
        {"sas_match=false code_tries=2", "sas_match=false code_tries=2"},
        {"\"sasMatch\": true}", "\"sasMatch\": true}"},
        {"sas=falsehood", "sas=[redacted]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(redactDiagnostics(c.in, {}), c.out) << c.in;
}
