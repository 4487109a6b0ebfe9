/*
 * Tests the engine wrapper against a stub of the native library, whose return codes, texts and
 * last error are scripted per exported function. A call on NativeEngine goes to a worker and comes
 * back as a future; the stub records the arguments, the order of calls and the strings handed out
 * but not yet freed. The tests then compare the exception text, the UI log and those records. A
 * last error is consumed when it is read, so it has to be scripted again for each failure that
 * should carry one.
 */
#include "core/engine/native_engine.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/engine/engine_error.h"
#include "core/log/crvn_log.h"
#include "stub_control.h"

using namespace crvn::ui;
using crvn::ui::test::StubControl;

namespace {

// Gives each test its own log folder, stub and engine. The engine is the last member because it
// works on the library the stub controls and must not outlive it.
class NativeEngineTest : public ::testing::Test {
  protected:
    // The log is opened before the engine exists so that the engine's messages have somewhere to
    // go. The stub is reset last, which leaves the test with clean records after the library has
    // been opened.
    void SetUp() override {
        CrvnLog::resetForTests();
        CrvnLog::initialize(logHome.path());
        auto opened = CrvnFfi::tryOpen(stub.locations());
        ASSERT_TRUE(opened.ffi);
        engine = std::make_unique<NativeEngine>(std::move(opened.ffi));
        stub.reset();
    }
    // The engine goes before the log is reset, since its calls write error lines to that log.
    void TearDown() override {
        engine.reset();
        CrvnLog::resetForTests();
    }

    // Returns a marker, not an empty string, on success, so that an error with an empty message
    // cannot be mistaken for it. The result is fetched as well when there is one; a void future
    // has none, hence the compile-time branch.
    template <typename T>
    QString errorOf(QFuture<T> f) {
        try {
            f.waitForFinished();
            if constexpr (!std::is_void_v<T>)
                f.result();
        } catch (const EngineError& e) {
            return e.message();
        }
        return QStringLiteral("<no error>");
    }

    // Reads the log back from disk, everything since SetUp included, so a loop over cases sees the
    // lines of earlier cases too.
    QString uiLog() { return CrvnLog::readPersisted().result(); }

    QTemporaryDir logHome;
    StubControl stub;
    std::unique_ptr<NativeEngine> engine;
};

}  // namespace

TEST_F(NativeEngineTest, CheckedOperationsCarryLabelCodeAndReason) {
    struct Case {
        const char* fn;
        std::function<QFuture<void>(NativeEngine&)> op;
        const char* label;
    };
    // The label is the name used in the message and the log, and it differs from the exported
    // function: crvn_import_qr is reported as importQr.
    const std::vector<Case> cases{
        {"crvn_accept_transfer", [](NativeEngine& e) { return e.acceptTransfer(); }, "accept"},
        {"crvn_reject_transfer", [](NativeEngine& e) { return e.rejectTransfer(); }, "reject"},
        {"crvn_set_data_dir", [](NativeEngine& e) { return e.setDataDir(QStringLiteral("/d")); },
         "setDataDir"},
        {"crvn_import_qr", [](NativeEngine& e) { return e.importQrPayload(QStringLiteral("x")); },
         "importQr"},
        {"crvn_set_connected_json", [](NativeEngine& e) { return e.setConnected({}); },
         "setConnected"},
    };
    for (const auto& c : cases) {
        stub.reset();
        // Any non-zero code would do; -2 shows that the number itself reaches the message, as in
        // "native accept failed (-2): E_X".
        stub.setInt(c.fn, -2);
        stub.setLastError("E_X");
        EXPECT_EQ(errorOf(c.op(*engine)),
                  QStringLiteral("native %1 failed (-2): E_X").arg(QLatin1String(c.label)));
        EXPECT_TRUE(uiLog().contains(QStringLiteral("[CRVN/ERROR/engine]")));
        EXPECT_TRUE(uiLog().contains(
            QStringLiteral("native operation failed operation=%1 code=-2 reason=E_X")
                .arg(QLatin1String(c.label))));
        // No string may be left over: the error text the library handed out has to be freed on the
        // failure path as well.
        EXPECT_EQ(stub.live(), 0) << c.fn;
        stub.setInt(c.fn, 0);
        EXPECT_EQ(errorOf(c.op(*engine)), QStringLiteral("<no error>"));
    }
}

TEST_F(NativeEngineTest, SendFailureCarriesTheReasonOrTheFallbackCode) {
    // The code stays at -1 for both sends below, but the error text serves only the first, which
    // takes it.
    stub.setInt("crvn_send_files_json", -1);
    stub.setLastError("E_REMOTE_UNTRUSTED");
    const QList<SendFileItem> items{{QStringLiteral("/tmp/a"), QStringLiteral("a")}};
    EXPECT_EQ(errorOf(engine->sendFilesNamed(items, QStringLiteral("peer"))),
              QStringLiteral("E_REMOTE_UNTRUSTED"));
    // Pins the exact request: compact JSON with the items first and the peer after them.
    EXPECT_EQ(stub.lastArg("crvn_send_files_json"),
              QStringLiteral(R"({"items":[{"path":"/tmp/a","name":"a"}],"peerId":"peer"})"));
    // No reason is left for this send, so the fallback code is thrown and the log line ends right
    // after "reason=".
    EXPECT_EQ(errorOf(engine->sendFilesNamed(items, std::nullopt)),
              QLatin1String(NativeEngine::kSendFailedCode));
    const QString log = uiLog();
    EXPECT_TRUE(log.contains(QStringLiteral(
        "native send failed operation=sendFilesNamed code=-1 reason=E_REMOTE_UNTRUSTED")));
    EXPECT_TRUE(log.contains(
        QStringLiteral("native send failed operation=sendFilesNamed code=-1 reason=\n")));
}

// A trust change the engine could not store throws the engine's own code
// (the settings and trusted screens word E_TRUST_STORE themselves) and logs
// it; a failure that left no code is named by its operation.
TEST_F(NativeEngineTest, TrustChangesCarryTheEngineCodeAndLogIt) {
    struct Case {
        const char* fn;
        const char* label;
        std::function<QFuture<void>(NativeEngine&)> op;
    };
    // forgetDevice yields a yes or no. Converting its future to a void one drops the value but
    // keeps the exception, so both operations fit one table.
    const std::vector<Case> cases{
        {"crvn_forget_device", "forgetDevice",
         [](NativeEngine& e) { return QFuture<void>(e.forgetDevice(QStringLiteral("dev-1"))); }},
        {"crvn_revoke_device", "revokeDevice",
         [](NativeEngine& e) { return e.revokeDevice(QStringLiteral("dev-1")); }},
    };
    for (const auto& c : cases) {
        const QString label = QLatin1String(c.label);
        stub.reset();
        stub.setInt(c.fn, -1);
        stub.setLastError("E_TRUST_STORE");
        EXPECT_EQ(errorOf(c.op(*engine)), QStringLiteral("E_TRUST_STORE")) << c.fn;
        EXPECT_EQ(stub.lastArg(c.fn), QStringLiteral("dev-1")) << c.fn;
        EXPECT_EQ(stub.live(), 0) << c.fn;
        EXPECT_TRUE(uiLog().contains(
            QStringLiteral("native trust change failed operation=%1 code=-1 reason=E_TRUST_STORE")
                .arg(label)))
            << c.fn;
        // The code was taken: the next failure without one does not reuse it.
        EXPECT_EQ(errorOf(c.op(*engine)), label + QStringLiteral(" error")) << c.fn;
        // Zero is no failure for either function. For forgetDevice it means that nothing was
        // forgotten, which is an answer and does not throw.
        stub.setInt(c.fn, 0);
        EXPECT_EQ(errorOf(c.op(*engine)), QStringLiteral("<no error>")) << c.fn;
    }
}

TEST_F(NativeEngineTest, YesNoAndCountResults) {
    // Only 1 counts as a yes: 2 is read as no, and a negative value throws. The exception then
    // names the operation and not the engine's code, unlike the trust changes.
    stub.setInt("crvn_confirm_sas", 2);
    EXPECT_FALSE(engine->confirmSas(QStringLiteral("123456")).result());
    stub.setInt("crvn_confirm_sas", 1);
    EXPECT_TRUE(engine->confirmSas(QStringLiteral("123456")).result());
    stub.setInt("crvn_confirm_sas", -1);
    stub.setLastError("E_PAIRING_LOCKED");
    EXPECT_EQ(errorOf(engine->confirmSas(QStringLiteral("1"))), QStringLiteral("confirmSas error"));

    // Here 0 and 1 are the two answers, while revokeDevice below has no result and treats 0 as
    // plain success.
    stub.setInt("crvn_forget_device", 0);
    EXPECT_FALSE(engine->forgetDevice(QStringLiteral("d")).result());
    stub.setInt("crvn_forget_device", 1);
    EXPECT_TRUE(engine->forgetDevice(QStringLiteral("d")).result());
    EXPECT_EQ(stub.lastArg("crvn_forget_device"), QStringLiteral("d"));

    stub.setInt("crvn_revoke_device", 0);
    EXPECT_EQ(errorOf(engine->revokeDevice(QStringLiteral("d"))), QStringLiteral("<no error>"));
    stub.setInt("crvn_revoke_device", -1);
    stub.setLastError("E_NOT_FOUND");
    EXPECT_EQ(errorOf(engine->revokeDevice(QStringLiteral("d"))), QStringLiteral("E_NOT_FOUND"));

    // A value of zero or more is a count and is passed on, here 3. The stub records several text
    // arguments joined with a bar.
    stub.setInt("crvn_import_trust_vault", 3);
    EXPECT_EQ(
        engine->importTrustVault(QStringLiteral("CRVNV1:x"), QStringLiteral("secret")).result(), 3);
    EXPECT_EQ(stub.lastArg("crvn_import_trust_vault"), QStringLiteral("CRVNV1:x|secret"));
    stub.setInt("crvn_import_trust_vault", -1);
    stub.setLastError("E_VAULT_BADSIG");
    EXPECT_EQ(errorOf(engine->importTrustVault(QStringLiteral("v"), QStringLiteral("p"))),
              QStringLiteral("E_VAULT_BADSIG"));

    // No text is scripted for the export, so the library returns null, and the last error becomes
    // the exception.
    stub.setLastError("E_VAULT_WEAK_PASSPHRASE");
    EXPECT_EQ(errorOf(engine->exportTrustVault(QStringLiteral("abc"))),
              QStringLiteral("E_VAULT_WEAK_PASSPHRASE"));
    // Nothing is scripted for this call. The address and port still have to arrive joined as
    // host:port.
    EXPECT_EQ(errorOf(engine->connectManual(QStringLiteral("10.0.0.9"), 39551)),
              QStringLiteral("E_NET"));
    EXPECT_EQ(stub.lastArg("crvn_connect_manual"), QStringLiteral("10.0.0.9:39551"));

    // The earlier error texts are used up, so this failure is named by its operation alone.
    stub.setInt("crvn_note_discovered_peer_json", -1);
    EXPECT_EQ(errorOf(engine->noteDiscoveredPeer(QStringLiteral("i"), QStringLiteral("n"),
                                                 QStringLiteral("h"), 1, QStringLiteral("f"),
                                                 QStringLiteral("o"))),
              QStringLiteral("noteDiscoveredPeer failed"));
    EXPECT_EQ(stub.lastArg("crvn_note_discovered_peer_json"),
              QStringLiteral(R"({"id":"i","name":"n","host":"h","port":1,"fp":"f","os":"o"})"));
    EXPECT_EQ(stub.live(), 0);
}

TEST_F(NativeEngineTest, TextResultsAreFreedAndNullReadsEmpty) {
    stub.setText("crvn_status_json", R"({"version":"1.2","discoveryRunning":true})");
    stub.setText("crvn_list_devices_json", R"([{"id":"a"}])");
    stub.setText("crvn_export_diagnostics", "crvn-diagnostics\nport=39551\n");
    // status() runs twice, listDevices() and exportDiagnostics() once each, which makes the four
    // strings freed below. The status text holds no port, so 39551 is the value used when the
    // field is absent.
    EXPECT_EQ(engine->status().result().version, QStringLiteral("1.2"));
    EXPECT_EQ(engine->status().result().listenPort, 39551);
    EXPECT_EQ(engine->listDevices().result().size(), 1);
    EXPECT_TRUE(
        engine->exportDiagnostics().result().startsWith(QStringLiteral("crvn-diagnostics")));
    EXPECT_EQ(stub.freed(), 4);
    EXPECT_EQ(stub.live(), 0);

    // Null texts: nothing to free; the readers of JSON fail on them.
    EXPECT_TRUE(engine->exportQrPayload().result().isEmpty());
    // A null text has three outcomes: the QR payload is empty, the cross-network code reports not
    // ok, and the transfer snapshot throws. The count of freed strings stays at four through all
    // of them.
    EXPECT_FALSE(engine->exportCrossnetQr().result().ok);
    EXPECT_NE(errorOf(engine->transferSnapshot()), QStringLiteral("<no error>"));
    EXPECT_EQ(stub.freed(), 4);
}

TEST_F(NativeEngineTest, CallsRunOffTheCallingThreadInCallOrder) {
    // Holds the first export inside the library until release(). Waiting for its arrival makes
    // sure the worker is really in it before the next calls are queued.
    stub.block("crvn_start_discovery");
    auto first = engine->startDiscovery();
    stub.waitArrived("crvn_start_discovery");
    // The caller got its futures back while the export is still running.
    auto second = engine->setDisplayName(QStringLiteral("n"));
    auto third = engine->stopDiscovery();
    EXPECT_FALSE(first.isFinished());
    EXPECT_FALSE(second.isFinished());
    stub.release();
    // Waiting for the last future is enough: the calls run one after another, so the two before it
    // must have finished by then.
    third.waitForFinished();
    EXPECT_TRUE(first.isFinished() && second.isFinished());
    EXPECT_EQ(stub.calls(),
              QStringLiteral("crvn_start_discovery,crvn_set_display_name,crvn_stop_discovery"));
}

TEST_F(NativeEngineTest, LastErrorBelongsToTheFailedCall) {
    // A failing call followed at once by another: the reason is read inside
    // the failing call's own task, before the next export runs.
    stub.setInt("crvn_pause_transfer", -1);
    stub.setLastError("E_NO_TRANSFER");
    auto pause = engine->pauseTransfer();
    auto resume = engine->resumeTransfer();
    EXPECT_EQ(errorOf(pause), QStringLiteral("native pause failed (-1): E_NO_TRANSFER"));
    // The recorded order is the proof: the error is fetched between pause and resume. Had it been
    // read after resume started, it could have belonged to the wrong call. A successful resume
    // fetches none.
    resume.waitForFinished();
    EXPECT_EQ(stub.calls(),
              QStringLiteral("crvn_pause_transfer,crvn_take_last_error,crvn_resume_transfer"));
}
