// The settings screen's controller on the real engine library. The library
// holds one engine per process, so every installation runs in a process of
// its own: the test starts this binary again with CRVN_INSTALLATION naming
// the side it plays and the data folder it owns.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <memory>

#include "app_context.h"
#include "core/engine/crvn_ffi.h"
#include "core/engine/native_engine.h"
#include "core/log/crvn_log.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "settings_controller.h"

using namespace crvn::ui;

namespace {

// Upper bound for each wait; a wait ends as soon as its condition holds, so only a failing run
// spends it. It stays well under the 60 seconds runSide allows, so a side whose wait runs out can
// still report which check failed before it is killed.
constexpr int kWaitMs = 20000;
// The blank inside belongs to the phrase. The export side adds blanks around it and the import
// side uses it bare, so a successful merge also shows that outer blanks do not count.
const QString kPassphrase = QStringLiteral("harbour lights");

// One installation: the engine library on its own data folder, with the
// settings screen's controller over it.
struct Installation {
    // If the library does not open, engine stays null and error holds the reason, so callers must
    // assert engine before anything else. The data folder is set and waited for before the context
    // sees the engine, and the context is filled before the controller receives it.
    explicit Installation(const QString& data) {
        LibraryLocations where;
        where.explicitPath = QStringLiteral(CRVN_ENGINE_LIBRARY);
        auto opened = CrvnFfi::tryOpen(where);
        if (!opened.ffi) {
            error = opened.error;
            return;
        }
        engine = std::make_unique<NativeEngine>(std::move(opened.ffi));
        engine->setDataDir(data).waitForFinished();
        context.setEngineApi(engine.get());
        context.setAppSettings(&settings);
        context.setTrustedStore(&trusted);
        ctl.setProperty("context", QVariant::fromValue<QObject*>(&context));
        QObject::connect(&ctl, &SettingsController::toast,
                         [this](const QString& m, const QString&) { toasts << m; });
    }
    // Here n is the total since construction, not the number of new messages, which is why
    // importSide waits for 1, 2, 3 and then 4. The wait runs the event loop, letting asynchronous
    // results reach the controller.
    bool waitForToasts(qsizetype n) {
        return QTest::qWaitFor([&] { return toasts.size() >= n; }, kWaitMs);
    }
    // Waits for an exact row count, unlike waitForToasts, so surplus rows fail the wait as missing
    // ones do.
    bool waitForTrusted(qsizetype n) {
        return QTest::qWaitFor([&] { return trusted.rows().size() == n; }, kWaitMs);
    }
    // Sorted, so comparisons do not depend on the order in which the store keeps its rows.
    QStringList trustedNames() const {
        QStringList out;
        for (const DeviceInfo& d : trusted.asDeviceInfo())
            out << d.name;
        out.sort();
        return out;
    }

    QString error;
    // Declaration order matters: members are destroyed in reverse, so the controller goes before
    // the context, and the context before the engine, settings and store it was given by pointer.
    std::unique_ptr<NativeEngine> engine;
    AppSettings settings{nullptr};
    TrustedDeviceStore trusted{nullptr};
    AppContext context;
    SettingsController ctl;
    QStringList toasts;
};

// trust.json as an earlier run of the engine left it.
void seedTrust(const QString& data, const QList<std::pair<QString, QString>>& devices) {
    QJsonArray rows;
    int n = 0;
    for (const auto& [id, name] : devices) {
        // The suffix is the first 16 hex digits of the id's SHA-256, so it is stable between runs
        // and differs per id. The counter gives the first row trustedAt 1700000001 and the second
        // 1700000002.
        rows.append(QJsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("name"), name},
            // Each device's own fingerprint: rows that share one are one device.
            {QStringLiteral("fingerprintSuffix"),
             QString::fromLatin1(QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256)
                                     .toHex()
                                     .left(16))},
            {QStringLiteral("trustedAt"), 1700000000 + ++n},
            {QStringLiteral("sasBinding"), QString()},
            {QStringLiteral("identityPubkey"), QString()},
            {QStringLiteral("revokedAt"), QJsonValue::Null},
        });
    }
    QDir().mkpath(data);
    QFile f(data + QStringLiteral("/trust.json"));
    // A failed assertion leaves only this helper; the calling test is marked failed but carries
    // on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(rows).toJson());
}

// Returns the ids sorted. A file that cannot be opened or parsed gives an empty list, which fails
// the callers' comparisons instead of stopping the test.
QStringList idsIn(const QString& trustJson) {
    QFile f(trustJson);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList ids;
    for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll()).array())
        ids << v.toObject().value(QStringLiteral("id")).toString();
    ids.sort();
    return ids;
}

struct Side {
    // Stays -1 unless the process ended normally, so a crash or a kill cannot pass for exit code
    // 0.
    int exitCode = -1;
    QString out;
};

// Runs `test` of this binary again as the installation `role` on `data`.
Side runSide(const QString& test, const QString& role, const QString& data,
             const QProcessEnvironment& extra = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Written as role=folder, for example export=/tmp/a, the form installationRole takes apart in
    // the child.
    env.insert(QStringLiteral("CRVN_INSTALLATION"), role + QLatin1Char('=') + data);
    // The identity seed goes to a folder of the installation, never a keyring.
    env.insert(QStringLiteral("XDG_DATA_HOME"), data + QStringLiteral("/xdg"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // Applied last, so a caller's entry replaces an inherited or preset variable of the same name.
    for (const QString& k : extra.keys())
        env.insert(k, extra.value(k));
    QProcess p;
    p.setProcessEnvironment(env);
    // Failure messages of the child arrive in the same text as its printed lines, so the parent
    // can show everything when a side fails.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test});
    Side s;
    // A child that hangs is killed after a minute, then waited for again so that the process
    // object is not destroyed while it still runs.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    s.out = QString::fromUtf8(p.readAll());
    s.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return s;
}

// The role and data folder this process plays, or empty when it is the test
// that starts the installations.
std::pair<QString, QString> installationRole() {
    const QString v = qEnvironmentVariable("CRVN_INSTALLATION");
    // Splits at the first equals sign, so a folder whose path contains another one survives. An
    // unset variable has none and yields two empty strings, which match no role.
    const qsizetype eq = v.indexOf(QLatin1Char('='));
    if (eq < 0)
        return {};
    return {v.left(eq), v.mid(eq + 1)};
}

// Picks the first line that starts with the tag out of the child's mixed output, such as the test
// framework's own lines. No match gives an empty string, which the caller must check.
QString lineAfter(const QString& out, const QString& tag) {
    for (const QString& line : out.split(QLatin1Char('\n')))
        if (line.startsWith(tag))
            return line.mid(tag.size()).trimmed();
    return {};
}

void exportSide(const QString& data) {
    Installation a(data);
    ASSERT_TRUE(a.engine) << a.error.toStdString();
    a.ctl.start();
    // Both seeded devices must be loaded before the export, since the import side later expects
    // exactly two to be merged.
    ASSERT_TRUE(a.waitForTrusted(2)) << a.trusted.rows().size();
    // Emptied first, so the text read below can only have been put there after this point.
    QGuiApplication::clipboard()->clear();
    a.ctl.exportVault(QStringLiteral("  ") + kPassphrase + QStringLiteral(" "));
    ASSERT_TRUE(a.waitForToasts(1));
    EXPECT_EQ(a.toasts.last().toStdString(), "Encrypted vault copied to clipboard");
    const QString vault = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(vault.startsWith(QStringLiteral("CRVNV1:"))) << vault.toStdString();
    // Standard output is the way back to the parent process. lineAfter reads a single line, so the
    // vault has to be free of line breaks.
    std::printf("VAULT %s\n", qPrintable(vault));
}

void importSide(const QString& data) {
    const QString vault = qEnvironmentVariable("CRVN_VAULT_TEXT");
    Installation b(data);
    ASSERT_TRUE(b.engine) << b.error.toStdString();
    b.ctl.start();
    ASSERT_TRUE(b.waitForTrusted(1));

    // A wrong pass phrase is refused, said in words with the engine's code,
    // and merges nothing.
    b.ctl.importVault(vault, QStringLiteral("harbour light"));
    ASSERT_TRUE(b.waitForToasts(1));
    EXPECT_EQ(b.toasts.last().toStdString(),
              "Wrong passphrase, or the vault was altered (E_VAULT_BADSIG)");
    // A text cut short when copied is not a vault.
    b.ctl.importVault(vault.left(vault.size() / 2), kPassphrase);
    ASSERT_TRUE(b.waitForToasts(2));
    EXPECT_EQ(b.toasts.last().toStdString(),
              "This is not a complete CRVNV1 vault: copy all of it (E_VAULT_FORMAT)");
    // Asks the engine itself rather than the screen's store: after two refusals it still knows
    // only the seeded device.
    EXPECT_EQ(b.engine->listTrusted().result().size(), 1);

    // Pasted with the blanks a clipboard brings along.
    b.ctl.importVault(QStringLiteral("\n") + vault + QStringLiteral("  \n"), kPassphrase);
    ASSERT_TRUE(b.waitForToasts(3));
    EXPECT_EQ(b.toasts.last().toStdString(), "Merged 2 devices");
    // The toast and the store's rows are waited for separately, so nothing here relies on which of
    // them comes first. One seeded device plus two merged makes three.
    ASSERT_TRUE(b.waitForTrusted(3)) << b.trusted.rows().size();
    EXPECT_EQ(b.trustedNames(), QStringList({"Desk", "Laptop", "Phone"}));
    // The list the screen shows is compared with the store by name, to catch a controller that
    // still presents the rows from before the merge.
    QStringList shown;
    for (const QVariant& v : b.ctl.trustedDevices())
        shown << v.toMap().value(QStringLiteral("name")).toString();
    shown.sort();
    EXPECT_EQ(shown, b.trustedNames());

    // The same vault again adds nobody twice.
    b.ctl.importVault(vault, kPassphrase);
    ASSERT_TRUE(b.waitForToasts(4));
    EXPECT_EQ(b.toasts.last().toStdString(), "Merged 0 devices");
    EXPECT_EQ(b.engine->listTrusted().result().size(), 3);
}

void cacheSide(const QString& data) {
    // The UI log is set up on the same folder before the engine starts, so both log files end up
    // in its logs subfolder.
    CrvnLog::initialize(data);
    Installation c(data);
    ASSERT_TRUE(c.engine) << c.error.toStdString();
    const QString logs = data + QStringLiteral("/logs");
    const QString engineLog = logs + QStringLiteral("/crvn-engine.log");
    const QString uiLog = logs + QStringLiteral("/crvn.log");
    CrvnLog::settings(QStringLiteral("line before the clear"));
    // Log lines are written asynchronously; without this wait the existence check on the file
    // could run too early.
    CrvnLog::flush().waitForFinished();
    ASSERT_TRUE(QFile::exists(engineLog));
    ASSERT_TRUE(QFile::exists(uiLog));

    // An unfinished receive in the engine's own inbox.
    const QString inbox = c.engine->transferSnapshot().result().receiveInboxDir;
    ASSERT_FALSE(inbox.isEmpty());
    QDir().mkpath(inbox);
    QFile partial(inbox + QStringLiteral("/movie.mkv.crvn.partial"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.write(QByteArray(4096, 'x'));
    partial.close();
    // A finished file beside the partial one, with the same base name; it must survive the clear,
    // and only the partial counts in the toast.
    QFile kept(inbox + QStringLiteral("/movie.mkv"));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();

    QSignalSpy confirm(&c.ctl, &SettingsController::clearCacheConfirmationNeeded);
    c.ctl.requestClearCache();
    // The wait needs the signal to arrive while the event loop runs, after requestClearCache has
    // returned. The clear itself is started by the confirmation that follows.
    ASSERT_TRUE(confirm.wait(kWaitMs));
    c.ctl.confirmClearCache();
    ASSERT_TRUE(c.waitForToasts(1));
    EXPECT_EQ(c.toasts.last().toStdString(), "Cache cleared (1 temporary items)");
    EXPECT_FALSE(QFile::exists(partial.fileName()));
    EXPECT_TRUE(QFile::exists(kept.fileName()));

    // Both writers go on logging into fresh files; nothing of before is left.
    CrvnLog::settings(QStringLiteral("line after the clear"));
    CrvnLog::flush().waitForFinished();
    // Called to make the engine write one more log line, which must land in the file looked up by
    // the same path.
    c.engine->setDeviceOs(QStringLiteral("linux")).waitForFinished();
    // An unreadable file reads as empty text. That alone would satisfy the checks for absent
    // lines, so each log is also checked for a line it must contain.
    auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    const QString ui = read(uiLog);
    const QString engine = read(engineLog);
    EXPECT_TRUE(ui.contains(QStringLiteral("line after the clear"))) << ui.toStdString();
    EXPECT_FALSE(ui.contains(QStringLiteral("line before the clear"))) << ui.toStdString();
    EXPECT_TRUE(engine.contains(QStringLiteral("device platform configured")))
        << engine.toStdString();
    // The data folder was configured in the constructor, before the clear, so its line must not
    // have survived.
    EXPECT_FALSE(engine.contains(QStringLiteral("data directory configured")))
        << engine.toStdString();
}

}  // namespace

TEST(EngineSettings, AVaultExportedOnOneInstallationMergesIntoAnother) {
    // The same test body serves three processes: the parent gets an empty role and goes on below,
    // while a child branches off into its side. Without these branches each child would start
    // children of its own.
    const auto [role, data] = installationRole();
    if (role == QLatin1String("export"))
        return exportSide(data);
    if (role == QLatin1String("import"))
        return importSide(data);
    QTemporaryDir a, b;
    // The two installations share no device, so the union after the merge has three ids and any
    // lost or doubled row shows.
    seedTrust(a.path(), {{QStringLiteral("peer-laptop-7f1c"), QStringLiteral("Laptop")},
                         {QStringLiteral("peer-phone-22d0"), QStringLiteral("Phone")}});
    seedTrust(b.path(), {{QStringLiteral("peer-desk-90ab"), QStringLiteral("Desk")}});
    const QString test =
        QStringLiteral("EngineSettings.AVaultExportedOnOneInstallationMergesIntoAnother");

    // The sides run one after the other because the import needs the vault text the export
    // printed. A failed assertion in a child turns into a non-zero exit code here.
    const Side exported = runSide(test, QStringLiteral("export"), a.path());
    ASSERT_EQ(exported.exitCode, 0) << exported.out.toStdString();
    const QString vault = lineAfter(exported.out, QStringLiteral("VAULT "));
    ASSERT_FALSE(vault.isEmpty()) << exported.out.toStdString();

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("CRVN_VAULT_TEXT"), vault);
    const Side imported = runSide(test, QStringLiteral("import"), b.path(), extra);
    ASSERT_EQ(imported.exitCode, 0) << imported.out.toStdString();
    // The merge is on disk, for the next start of that installation.
    EXPECT_EQ(idsIn(b.filePath(QStringLiteral("trust.json"))),
              QStringList({"peer-desk-90ab", "peer-laptop-7f1c", "peer-phone-22d0"}));
    // The exporting installation is left as it was.
    EXPECT_EQ(idsIn(a.filePath(QStringLiteral("trust.json"))),
              QStringList({"peer-laptop-7f1c", "peer-phone-22d0"}));
}

TEST(EngineSettings, ClearingTheCacheLeavesBothLogsWriting) {
    // Run in a child as well, so that the engine and the process-wide log start fresh on a folder
    // of their own.
    const auto [role, data] = installationRole();
    if (role == QLatin1String("cache"))
        return cacheSide(data);
    QTemporaryDir c;
    const Side side =
        runSide(QStringLiteral("EngineSettings.ClearingTheCacheLeavesBothLogsWriting"),
                QStringLiteral("cache"), c.path());
    EXPECT_EQ(side.exitCode, 0) << side.out.toStdString();
}
