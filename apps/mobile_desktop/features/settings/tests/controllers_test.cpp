/*
 * Tests the settings, history, batch-browsing and error-detail controllers against a TestEngine
 * whose answers and failures each test sets. The fixtures wire engine, stores and controller
 * through one AppContext, and results are read from the stores, the engine's recorded calls and
 * the emitted toasts. Answers come back through the event loop, so a test acts, lets the loop run
 * and then checks. The last test reads the engine's sources to find the error codes that need an
 * entry of their own.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDirIterator>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app_context.h"
#include "core/history/transfer_history.h"
#include "core/log/crvn_log.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "corvane/l10n/app_localizations.h"
#include "error_info.h"
#include "history_batch_controller.h"
#include "history_controller.h"
#include "settings_controller.h"
#include "test_engine.h"

using namespace crvn::ui;
using crvn::ui::testing::TestEngine;

namespace {

// One pass is not enough where answers chain: an import, for example, asks for the trusted list
// only after its own answer has arrived.
void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// The controller is declared after the engine, the stores and the context it uses. Members are
// destroyed in reverse order, so it goes before them.
struct SettingsFixture : ::testing::Test {
    TestEngine engine;
    AppSettings settings{nullptr};
    TrustedDeviceStore trusted{nullptr};
    AppContext context;
    SettingsController ctl;
    std::vector<QString> toasts;
    void SetUp() override {
        context.setEngineApi(&engine);
        context.setAppSettings(&settings);
        context.setTrustedStore(&trusted);
        // The context is a MEMBER property over a private field, so the test sets it by name, as
        // QML would.
        ctl.setProperty("context", QVariant::fromValue<QObject*>(&context));
        QObject::connect(&ctl, &SettingsController::toast,
                         [this](const QString& m, const QString&) { toasts.push_back(m); });
    }
};

DeviceInfo device(const QString& id, const QString& name) {
    DeviceInfo d;
    d.id = id;
    d.name = name;
    // All test devices share one suffix, so the checks have to tell them apart by id.
    d.fingerprintSuffix = "ab12";
    d.trusted = true;
    return d;
}

}  // namespace

TEST_F(SettingsFixture, CrossNetworkSwitchesBothPathsAndReachesTheEngine) {
    ctl.setConnectedSwitch("crossNet", true);
    // The settings move at once, before any event is processed; only the engine's side needs
    // settle().
    EXPECT_TRUE(settings.connectedNat());
    EXPECT_TRUE(settings.connectedRelay());
    settle();
    // Two settings changed, yet the engine gets one call that carries both.
    ASSERT_EQ(engine.connectedCalls.size(), 1);
    EXPECT_TRUE(engine.connectedCalls[0].nat);
    EXPECT_TRUE(engine.connectedCalls[0].relay);
    // localMode() follows the applied state, so it turns false only after the engine has accepted
    // the switches.
    EXPECT_FALSE(ctl.localMode());

    ctl.setConnectedSwitch("crossNet", false);
    settle();
    EXPECT_FALSE(settings.connectedNat() || settings.connectedRelay());
    EXPECT_TRUE(ctl.localMode());
}

TEST_F(SettingsFixture, AFailedApplyRevertsTheSwitchAndSaysSo) {
    struct Case {
        // The first case fails at the switches themselves, the second at a later step of the same
        // apply. Both must end with everything switched back.
        const char* tag;
        bool failConnected;
        bool failStun;
    } cases[] = {{"engine refuses the switches", true, false},
                 {"engine refuses a later endpoint", false, true}};
    // The fixture is shared by the cases: the second starts from what the first one's revert left
    // behind.
    for (const Case& c : cases) {
        toasts.clear();
        engine.connectedCalls.clear();
        engine.failSetConnected = c.failConnected;
        engine.failStun = c.failStun;
        ctl.setConnectedSwitch("crossNet", true);
        settle();
        EXPECT_FALSE(settings.connectedNat()) << c.tag;
        EXPECT_FALSE(settings.connectedRelay()) << c.tag;
        EXPECT_TRUE(ctl.localMode()) << c.tag;
        // A single toast: the revert itself must not announce anything further.
        ASSERT_EQ(toasts.size(), 1u) << c.tag;
        EXPECT_TRUE(toasts[0].contains("switched back")) << c.tag;
        // The engine is handed the previous switches again.
        ASSERT_FALSE(engine.connectedCalls.isEmpty()) << c.tag;
        EXPECT_FALSE(engine.connectedCalls.last().nat) << c.tag;
    }
}

TEST_F(SettingsFixture, DeviceNameSavesTrimmedAndDefaultAsEmpty) {
    // start() sets the default name that the last save below is compared with.
    ctl.start();
    // The cache size is measured away from this thread; its label turning non-empty shows that the
    // load has ended.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !ctl.cacheSizeLabel().isEmpty(); }, 10000));
    // Only blanks: the save returns before it touches the store or the engine.
    ctl.saveDeviceName("   ");
    EXPECT_TRUE(engine.displayNames.isEmpty());
    ctl.saveDeviceName("  Desk  ");
    EXPECT_EQ(settings.deviceDisplayName(), "Desk");
    // The default typed with blanks around it still counts as the default and is stored as empty.
    ctl.saveDeviceName(" " + ctl.defaultDeviceName() + " ");
    EXPECT_EQ(settings.deviceDisplayName(), "");
    // Two names for three saves: the blank one sent nothing, while the default was sent by its
    // real name and not as "".
    EXPECT_EQ(engine.displayNames, QStringList({"Desk", ctl.defaultDeviceName()}));
}

TEST_F(SettingsFixture, LanguageAndThemeCycleBackToSystem) {
    QStringList langs, themes;
    // Three steps are one full round from the start values, so the last entry of each list must be
    // the first state again.
    for (int i = 0; i < 3; ++i) {
        ctl.cycleLanguage();
        langs << settings.localeTag();
        ctl.cycleTheme();
        themes << settings.themeModeName();
    }
    EXPECT_EQ(langs, QStringList({"zh", "en", ""}));
    EXPECT_EQ(themes, QStringList({"dark", "light", "system"}));
}

TEST_F(SettingsFixture, ForgetReportsWhatTheEngineDid) {
    QTemporaryDir logHome;
    // The log is reset so that initialize() can point it at the temporary folder, where the check
    // below reads it back.
    CrvnLog::resetForTests();
    CrvnLog::initialize(logHome.path());
    struct Case {
        // 1 means removed, 0 means the engine did not know the device, and -1 fails with the given
        // error text. left is the number of rows expected afterwards.
        int answer;
        const char* error;
        const char* toast;
        int left;
    } cases[] = {
        {1, "", "Forgot Laptop", 0},
        {0, "", "Laptop was no longer trusted", 1},
        {-1, "forgetDevice error", "Couldn't forget Laptop: forgetDevice error", 1},
        // The trust file could not be written: the engine still
        // trusts the device, and the toast says the change was lost.
        {-1, "E_TRUST_STORE", "Couldn't forget Laptop: the change could not be saved to disk", 1}};
    for (const Case& c : cases) {
        engine.trustedList = {device("id-1", "Laptop")};
        // The screen's list is stale: what it shows afterwards can only
        // come from the engine's own list.
        trusted.syncFromEngine({device("id-1", "Laptop"), device("id-9", "Old")}).waitForFinished();
        toasts.clear();
        engine.forgetAnswer = c.answer;
        engine.forgetError = c.error;
        ctl.forget("id-1", "Laptop");
        settle();
        ASSERT_EQ(toasts.size(), 1u) << c.error;
        EXPECT_EQ(toasts[0], c.toast);
        // "id-9" was never in the engine's list, so it must be gone in every case, the failing
        // ones included: each branch reads the list again.
        ASSERT_EQ(trusted.rows().size(), c.left) << c.answer << c.error;
        if (c.left) {
            EXPECT_EQ(trusted.rows()[0].id, "id-1") << c.error;
        }
        // Only a failed call writes this log line; an answer of 0 is a normal outcome.
        if (c.answer < 0) {
            EXPECT_TRUE(CrvnLog::readPersisted().result().contains(
                QStringLiteral("forget failed: ") + c.error))
                << c.error;
        }
    }
    // The log must let go of the folder before logHome removes it at the end of the test.
    CrvnLog::resetForTests();
}

TEST_F(SettingsFixture, VaultPassphraseRuleAndImportOutcomes) {
    // Nine characters as typed but five after trimming, so it is refused.
    ctl.exportVault("  12345  ");
    ctl.importVault("CRVNV1:x", "12345");
    EXPECT_TRUE(engine.exportPassphrases.isEmpty());
    EXPECT_TRUE(engine.imports.isEmpty());
    // Six after trimming is just enough, and the engine receives the trimmed form.
    ctl.exportVault("  123456  ");
    settle();
    EXPECT_EQ(engine.exportPassphrases, QStringList({"123456"}));

    toasts.clear();
    engine.trustedList = {device("id-2", "Phone"), device("id-3", "Tab")};
    // Both values come with blanks around them, and the engine must see neither with them.
    ctl.importVault("  CRVNV1:payload ", " secret1 ");
    settle();
    ASSERT_EQ(engine.imports.size(), 1);
    EXPECT_EQ(engine.imports[0], std::make_pair(QString("CRVNV1:payload"), QString("secret1")));
    // This toast is the last one because a list refresh that succeeds adds none of its own.
    EXPECT_EQ(toasts.back(), "Merged 2 devices");
    // The rows come from the engine's trusted list, read after the merge, and not from the merged
    // count.
    EXPECT_EQ(trusted.rows().size(), 2);
    // One device is one, not "device(s)".
    engine.importAnswer = 1;
    ctl.importVault("CRVNV1:payload", "secret1");
    settle();
    EXPECT_EQ(toasts.back(), "Merged 1 device");
    engine.importAnswer = 2;

    // From here on the import fails. The vault's own codes are put into words, with the code in
    // brackets at the end.
    engine.importError = "E_VAULT_BADSIG";
    ctl.importVault("CRVNV1:payload", "secret1");
    settle();
    // A wrong pass phrase is said in words; the code stays for a report.
    EXPECT_EQ(toasts.back(), "Wrong passphrase, or the vault was altered (E_VAULT_BADSIG)");
    engine.importError = "E_VAULT_FORMAT";
    ctl.importVault("CRVNV1:pay", "secret1");
    settle();
    EXPECT_EQ(toasts.back(),
              "This is not a complete CRVNV1 vault: copy all of it (E_VAULT_FORMAT)");
    // A failure the vault has no words for is shown as the engine gave it.
    engine.importError = "E_TRUST_STORE";
    ctl.importVault("CRVNV1:payload", "secret1");
    settle();
    EXPECT_EQ(toasts.back(), "E_TRUST_STORE");
}

TEST_F(SettingsFixture, ClearCacheIsRefusedWhileATransferRuns) {
    QSignalSpy confirm(&ctl, &SettingsController::clearCacheConfirmationNeeded);
    // Paused is the least obvious of the active phases, so it is the one tried here.
    engine.snapshotValue.phase = TransferPhase::paused;
    ctl.requestClearCache();
    settle();
    EXPECT_EQ(confirm.count(), 0);
    EXPECT_TRUE(toasts.back().startsWith("A transfer is active"));

    // The same request passes once the phase is idle, so the refusal above came from the phase
    // alone.
    engine.snapshotValue.phase = TransferPhase::idle;
    ctl.requestClearCache();
    settle();
    EXPECT_EQ(confirm.count(), 1);
    // A transfer that starts while the dialog is open is caught after it.
    engine.snapshotValue.phase = TransferPhase::transferring;
    toasts.clear();
    ctl.confirmClearCache();
    settle();
    // Just the refusal: a clear that ran all the same would add a second toast.
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_TRUE(toasts[0].startsWith("A transfer is active"));
}

TEST_F(SettingsFixture, ClearCacheUsesTheEnginesInbox) {
    QTemporaryDir inbox;
    // An empty file is enough, since the service reports a number of items and not their bytes. It
    // is closed so that nothing holds it open during the clear.
    QFile f(inbox.filePath("a.bin.crvn.partial"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The engine's snapshot names this folder, and a name given there wins over the controller's
    // own fallback.
    engine.snapshotValue.receiveInboxDir = inbox.path();
    ctl.confirmClearCache();
    // The clear runs on the maintenance worker; wait for its answer.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !toasts.empty(); }, 10000));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], "Cache cleared (1 temporary items)");
    // The toast only gives a count; this shows that the file itself has gone.
    EXPECT_FALSE(QFile::exists(inbox.filePath("a.bin.crvn.partial")));
    // The size is measured again after a clear; let that finish too.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !ctl.cacheSizeLabel().isEmpty(); }, 10000));
}

TEST(CacheSize, Formats) {
    // The values sit on both sides of the unit limits. 1048575 is one byte short of a megabyte:
    // 1023.999 KB rounds to "1024.0 KB", because the unit is chosen before rounding.
    struct Case {
        qint64 n;
        const char* text;
    } cases[] = {{0, "0 B"},          {1023, "1023 B"},
                 {1024, "1.0 KB"},    {1048575, "1024.0 KB"},
                 {1048576, "1.0 MB"}, {1073741824, "1.00 GB"}};
    for (const Case& c : cases)
        EXPECT_EQ(SettingsController::formatCacheSize(c.n), c.text) << c.n;
}

namespace {

struct HistoryFixture : ::testing::Test {
    TestEngine engine;
    // Declared before the context and the controller, which only borrow it, so it outlives both.
    std::unique_ptr<TransferHistoryStore> history = TransferHistoryStore::unbound();
    TrustedDeviceStore trusted{nullptr};
    AppContext context;
    HistoryController ctl;
    void SetUp() override {
        context.setEngineApi(&engine);
        context.setHistoryStore(history.get());
        context.setTrustedStore(&trusted);
        ctl.setProperty("context", QVariant::fromValue<QObject*>(&context));
        // Runs on an empty history; the tests add their entries afterwards.
        ctl.start();
    }
    // Adds a failed outgoing batch of two files and returns it, so that a test can build the
    // entry's key. paths and fileNames run in parallel: index 1 is the same file in both. Without
    // a device the entry has no recorded target.
    TransferHistoryEntry failedSend(std::optional<QString> device) {
        TransferHistoryEntry e;
        e.peerName = "Laptop";
        e.outgoing = true;
        e.status = HistoryRowStatus::failed;
        e.time = QDateTime::currentDateTime();
        e.paths = {"/data/out/report.pdf", "/data/out/pics/a.jpg"};
        e.fileNames = {"report.pdf", "pics/a.jpg"};
        e.fileCount = 2;
        e.deviceId = device;
        history->add(e).waitForFinished();
        return e;
    }
};

}  // namespace

// A batch's title carries its count and failed files as the session stored
// them; the row's second line says each once, in the row's language.
TEST_F(HistoryFixture, ARowSaysItsFileCountOnceInEitherLanguage) {
    // title is the stored form, with its count in front and "fail 1" behind; details is the
    // expected second line. The album case has a count but no names, and the last case is a single
    // file, whose count is left out.
    struct Case {
        const char* title;
        qint64 count;
        QStringList names;
        const char* language;
        const char* details;
    } cases[] = {
        {"4 · holiday/IMG_0001.jpg",
         4,
         {"holiday/IMG_0001.jpg", "holiday/IMG_0002.jpg", "holiday/IMG_0003.jpg",
          "holiday/IMG_0004.jpg"},
         "zh",
         "46.0 MB · 4 个文件 · holiday/IMG_0001.jpg"},
        {"4 · holiday/IMG_0001.jpg",
         4,
         {"holiday/IMG_0001.jpg", "holiday/IMG_0002.jpg", "holiday/IMG_0003.jpg",
          "holiday/IMG_0004.jpg"},
         "en",
         "46.0 MB · 4 files · holiday/IMG_0001.jpg"},
        {"3 · a.mkv · fail 1",
         3,
         {"a.mkv", "b.mkv", "c.mkv"},
         "en",
         "46.0 MB · 3 files · a.mkv · 1 failed"},
        {"3 · a.mkv · fail 1",
         3,
         {"a.mkv", "b.mkv", "c.mkv"},
         "zh",
         "46.0 MB · 3 个文件 · a.mkv · 失败 1"},
        {"2 · album", 2, {}, "en", "46.0 MB · 2 files · album"},
        {"report.pdf", 1, {"report.pdf"}, "en", "46.0 MB · report.pdf"},
    };
    for (const Case& c : cases) {
        // Leaves one row per case, so rows[0] is the entry added just below.
        history->clear().waitForFinished();
        TransferHistoryEntry e;
        e.peerName = "Studio";
        // A received batch, which segment 0 lists; the tests for sent ones use segment 1.
        e.outgoing = false;
        e.totalBytes = 46 * 1024 * 1024;
        e.time = QDateTime::currentDateTime();
        e.title = c.title;
        e.fileCount = c.count;
        e.fileNames = c.names;
        history->add(e).waitForFinished();
        // Set before the rows are read, since their text depends on the active language.
        corvane::l10n::setActiveLanguage(QString::fromLatin1(c.language));
        ctl.setSegment(0);
        ctl.start();
        const QVariantList rows = ctl.rows();
        ASSERT_EQ(rows.size(), 1) << c.title;
        // The expected text holds Chinese and a middle dot, so it has to be decoded as UTF-8.
        EXPECT_EQ(rows[0].toMap().value("details").toString(), QString::fromUtf8(c.details))
            << c.title << " " << c.language;
    }
    // The language is shared by the whole process, and other tests compare English text.
    corvane::l10n::setActiveLanguage(QStringLiteral("en"));
}

// A row carries the code its own batch ended with, or none: a completed or
// declined batch is not shown as a failure.
TEST_F(HistoryFixture, EachRowCarriesTheCodeOfItsOwnEnding) {
    // Status and code are independent: a partial batch is a success that keeps its code, and a
    // failure without a code shows none rather than a made-up one.
    struct Case {
        HistoryRowStatus status;
        std::optional<QString> code;
        const char* shown;
    } cases[] = {
        {HistoryRowStatus::success, std::nullopt, ""},
        {HistoryRowStatus::canceled, std::nullopt, ""},
        {HistoryRowStatus::success, QStringLiteral("E_PARTIAL_BATCH"), "E_PARTIAL_BATCH"},
        {HistoryRowStatus::failed, QStringLiteral("E_TRANSFER_FAILED"), "E_TRANSFER_FAILED"},
        {HistoryRowStatus::failed, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        history->clear().waitForFinished();
        TransferHistoryEntry e;
        e.peerName = "Studio";
        e.outgoing = true;
        e.status = c.status;
        e.errorCode = c.code;
        e.time = QDateTime::currentDateTime();
        e.fileNames = {"a.txt"};
        history->add(e).waitForFinished();
        ctl.setSegment(1);
        const QVariantList rows = ctl.rows();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].toMap().value("errorCode").toString(), QString::fromLatin1(c.shown))
            << toString(c.status).toStdString();
    }
}

TEST_F(HistoryFixture, ResendSendsRecordedNamesToTheRecordedDevice) {
    const auto e = failedSend(QString("dev-1"));
    QSignalSpy resent(&ctl, &HistoryController::resent);
    ctl.setSegment(1);
    // No target is named, so the device recorded with the entry has to be used.
    ctl.resend(HistoryController::entryKey(e), "");
    settle();
    ASSERT_EQ(engine.sends.size(), 1);
    const auto& [items, peer] = engine.sends[0];
    ASSERT_EQ(items.size(), 2);
    // The path says where to read the file and the name what to call it, so the "pics/" folder
    // survives the second send.
    EXPECT_EQ(items[1].path, "/data/out/pics/a.jpg");
    EXPECT_EQ(items[1].name, "pics/a.jpg");
    EXPECT_EQ(peer, QString("dev-1"));
    EXPECT_EQ(resent.count(), 1);
}

TEST_F(HistoryFixture, ResendWithoutAKnownTargetAsksForOne) {
    // An entry without a device leaves the controller nothing to send to.
    const auto e = failedSend(std::nullopt);
    QSignalSpy needs(&ctl, &HistoryController::resendNeedsTarget);
    ctl.resend(HistoryController::entryKey(e), "");
    // Checked without settle(): the question is asked directly, before any engine call.
    EXPECT_EQ(needs.count(), 1);
    EXPECT_TRUE(engine.sends.isEmpty());
    // The same entry with a chosen device now goes out to that device.
    ctl.resend(HistoryController::entryKey(e), "dev-9");
    settle();
    ASSERT_EQ(engine.sends.size(), 1);
    EXPECT_EQ(engine.sends[0].second, QString("dev-9"));
}

// A refused resend says why, in words: the engine's reason, and pairing
// again where the other device no longer trusts this one.
TEST_F(HistoryFixture, AFailedResendSaysWhyAndKeepsTheEntry) {
    const auto e = failedSend(QString("dev-1"));
    engine.failSend = true;
    QString toast;
    QObject::connect(&ctl, &HistoryController::toast,
                     [&](const QString& m, const QString&) { toast = m; });
    // Pairs of the engine's error and the toast it must give. Two different errors share one text
    // because the user has to do the same thing for both.
    const std::vector<std::pair<QString, QString>> cases{
        {"trusted peer address missing", "Cannot send: pair and trust a peer first"},
        {"E_UNTRUSTED", "Cannot send: pair and trust a peer first"},
        {"E_REMOTE_UNTRUSTED", "The other device no longer trusts this one: pair again"},
        {"E_TRANSFER_FAILED", "Couldn't send again: Connection lost"},
    };
    for (const auto& [error, text] : cases) {
        engine.sendError = error;
        ctl.resend(HistoryController::entryKey(e), "");
        settle();
        EXPECT_EQ(toast, text) << error.toStdString();
    }
    // Four failed attempts later there is still the one entry: none removed it, and none added
    // another.
    EXPECT_EQ(history->items().size(), 1);
}

TEST(HistoryBatch, TreeBrowsingBackForwardAndSearch) {
    HistoryBatchController b;
    // The second name uses backslashes and must still land in the same folder "a" as the first.
    b.setNames({"a/1.txt", "a\\b\\2.txt", "3.txt"});
    auto names = [&] {
        QStringList out;
        for (const QVariant& v : b.entries())
            out << v.toMap().value("name").toString();
        return out;
    };
    // The top level shows "a" once, although two names lie under it, and puts it before the file.
    EXPECT_EQ(names(), QStringList({"a", "3.txt"}));
    b.enter(1);  // a file: nothing
    EXPECT_EQ(names(), QStringList({"a", "3.txt"}));
    b.enter(0);
    EXPECT_EQ(names(), QStringList({"b", "1.txt"}));
    b.enter(0);
    // Three crumbs for two steps down: the top, "a" and "b".
    ASSERT_EQ(b.crumbs().size(), 3);
    EXPECT_EQ(b.crumbs()[1].toMap().value("key").toString(), "a");
    // The last crumb is the folder already open, so it carries no key to jump to.
    EXPECT_FALSE(b.crumbs()[2].toMap().value("key").isValid());
    b.goBack();
    b.goBack();
    EXPECT_FALSE(b.canGoBack());
    b.goBack();  // at the top, Back stays put
    EXPECT_EQ(names(), QStringList({"a", "3.txt"}));
    EXPECT_TRUE(b.canGoForward());
    // Entering a folder begins a new path, and what Forward would have led to is dropped.
    b.enter(0);
    EXPECT_FALSE(b.canGoForward());
    // The empty key stands for the top level.
    b.jumpTo("");
    b.setQuery("TXT");
    // The search ignores case and stays on the current level: the .txt files inside "a" are not
    // found from here.
    EXPECT_EQ(names(), QStringList({"3.txt"}));
    b.setQuery("");
    b.sortBy("name");
    EXPECT_EQ(names(), QStringList({"a", "3.txt"}));  // folders stay first
}

// The error and about screens export the same package as everything else:
// no pairing code and no relay credential reach the clipboard.
TEST(ErrorDetail, TheDiagnosticsExportHidesPairingCodesAndTheRelayCredential) {
    // The export has to know the credential to hide it, so it is set before the export runs.
    qputenv("CRVN_RELAY_CREDENTIAL", "proof-7f3a9c");
    TestEngine engine;
    // Holds one harmless line and the two values to hide. The harmless one must survive, or an
    // empty export would pass the test as well.
    engine.diagnostics =
        QStringLiteral("engine up\nlast_mdns_event=pairing sas=482913\nrelay proof-7f3a9c in use");
    AppContext context;
    context.setEngineApi(&engine);
    ErrorDetailController ctl;
    ctl.setProperty("context", QVariant::fromValue<QObject*>(&context));
    QStringList toasts;
    QObject::connect(&ctl, &ErrorDetailController::toast,
                     [&](const QString& m, const QString&) { toasts << m; });
    // Cleared first, so that text left by an earlier test cannot be taken for the export.
    QGuiApplication::clipboard()->clear();
    ctl.exportDiagnostics();
    // The toast marks the end of the export, so the clipboard is read only after it.
    QTRY_COMPARE_WITH_TIMEOUT(toasts.size(), 1, 10000);
    const QString copied = QGuiApplication::clipboard()->text();
    // The variable belongs to the whole process and would otherwise reach later tests.
    qunsetenv("CRVN_RELAY_CREDENTIAL");
    EXPECT_EQ(toasts.front(), QStringLiteral("Diagnostics copied"));
    EXPECT_TRUE(copied.contains(QStringLiteral("engine up"))) << copied.toStdString();
    EXPECT_FALSE(copied.contains(QStringLiteral("482913"))) << copied.toStdString();
    EXPECT_FALSE(copied.contains(QStringLiteral("proof-7f3a9c"))) << copied.toStdString();
}

// A code the engine raises never falls through to the generic entry (or to
// "Engine failed to start"): the engine's sources are the list of codes.
TEST(ErrorDetail, EveryCodeTheEngineRaisesHasItsOwnEntry) {
    // A made-up code stands for an unknown one; its title is what a code without an entry falls
    // back to.
    const QString generic = errorInfoFor("E_SOMETHING_NEW", false).title;
    EXPECT_EQ(generic, "Something went wrong");
    EXPECT_EQ(errorInfoFor("ENGINE_BOOT", false).title, "Engine failed to start");
    // Finds quoted codes and captures them without the quotes. The pattern itself contains a
    // bracket followed by a quote, which would end a plain raw string, hence the "re" delimiter.
    const QRegularExpression literal(R"re("(E_[A-Z0-9_]+))re");
    QSet<QString> codes;
    QDirIterator it(CRVN_ENGINE_SOURCE_DIR, {"*.cpp", "*.h"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Codes written in tests, fuzzers and benchmarks need not be ones the engine raises.
        if (path.contains("/tests/") || path.contains("/fuzz/") || path.contains("/bench/"))
            continue;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString text = QString::fromUtf8(f.readAll());
        for (auto m = literal.globalMatch(text); m.hasNext();)
            codes.insert(m.next().captured(1));
    }
    // With a wrong source folder the set would be empty and the loop below would pass without
    // checking anything.
    ASSERT_GT(codes.size(), 20) << "the engine's sources were not found";
    for (const QString& code : codes) {
        // Each language is compared with its own generic titles, so an entry present in only one
        // of them is noticed.
        for (const bool zh : {false, true}) {
            const ErrorInfo info = errorInfoFor(code, zh);
            EXPECT_NE(info.title, errorInfoFor("E_SOMETHING_NEW", zh).title) << code.toStdString();
            EXPECT_NE(info.title, errorInfoFor("ENGINE_BOOT", zh).title) << code.toStdString();
            EXPECT_EQ(info.causes.size(), 2) << code.toStdString();
            EXPECT_EQ(info.actions.size(), 2) << code.toStdString();
        }
    }
}
