/*
 * Checks the permission, maintenance and receive folder services behind the settings screen,
 * calling them directly and, for a refused folder, through the controller too. Permissions and
 * logging keep process-wide state, so their fixtures install or reset it before each test and undo
 * it afterwards. File tests work in temporary folders and compare exact sizes, counts and names.
 * The unwritable folder test may start itself again as another user, because root would not be
 * stopped by the permission bits; the child prints its answers and the parent checks them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdio>

#include "app_context.h"
#include "core/log/crvn_log.h"
#include "core/settings/app_settings.h"
#include "core/services/app_maintenance.h"
#include "core/services/app_permissions.h"
#include "core/services/receive_location.h"
#include "settings_controller.h"
#include "unprivileged.h"

using namespace crvn::ui;

namespace {

// Creates missing parent folders and writes exactly the given number of bytes, so tests can add up
// sizes. A failed open ends only this helper, not the test.
void writeFile(const QString& path, qsizetype bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'x'));
}

class ScriptedPermissions final : public RuntimePermissionService {
  public:
    Status answer = Status::denied;
    bool throws = false;
    int calls = 0;
    // Status and request share one path, so either counts as asking the service and either can be
    // made to throw.
    Status status(const QString&) override { return next(); }
    Status request(const QString&) override { return next(); }
    bool openAppSettings() override { return true; }

  private:
    Status next() {
        // Counted before the throw, so a call that fails still shows that the service was asked.
        ++calls;
        if (throws)
            throw std::runtime_error("service gone");
        return answer;
    }
};

struct PermissionsFixture : ::testing::Test {
    // The fixture keeps its own reference, so a test can change the answer after the service has
    // been installed.
    std::shared_ptr<ScriptedPermissions> service = std::make_shared<ScriptedPermissions>();
    void SetUp() override {
        AppPermissions::resetHintsForTests();
        AppPermissions::setServiceForTests(service);
    }
    // Without this the scripted answers would leak into later tests in the same process.
    void TearDown() override { AppPermissions::setServiceForTests(nullptr); }
};

}  // namespace

TEST_F(PermissionsFixture, KeysAnswerByTheirKindAndServiceStatus) {
    using S = RuntimePermissionService::Status;
    // Three kinds of key appear. Lan and nearby are granted without asking, even with a denying
    // service; files and bluetooth are refused without asking, even with a granting one; camera,
    // photos and notify follow the service. A limited answer counts as granted, and a throwing
    // service counts as a refusal.
    struct Case {
        const char* key;
        S status;
        bool throws;
        bool granted;
        bool asksService;
    } cases[] = {
        {"lan", S::denied, false, true, false},     {"nearby", S::denied, false, true, false},
        {"files", S::granted, false, false, false}, {"camera", S::granted, false, true, true},
        {"photos", S::limited, false, true, true},  {"notify", S::denied, false, false, true},
        {"camera", S::granted, true, false, true},  {"bluetooth", S::granted, false, false, false},
    };
    for (const Case& c : cases) {
        service->answer = c.status;
        service->throws = c.throws;
        // Reset for each row, or one asked key would make all later rows look asked.
        service->calls = 0;
        EXPECT_EQ(AppPermissions::isGranted(QString::fromLatin1(c.key)).result(), c.granted)
            << c.key;
        EXPECT_EQ(service->calls > 0, c.asksService) << c.key;
    }
}

TEST_F(PermissionsFixture, SnapshotKeepsKeyOrderAndPlatformNeedsNoKeys) {
    const auto snap = AppPermissions::snapshot({"lan", "files"}).result();
    ASSERT_EQ(snap.size(), 2);
    EXPECT_EQ(snap[0], std::make_pair(QString("lan"), true));
    EXPECT_EQ(snap[1], std::make_pair(QString("files"), false));
    EXPECT_TRUE(AppPermissions::platformKeys().isEmpty());
    EXPECT_TRUE(AppPermissions::snapshot({}).result().isEmpty());
}

TEST_F(PermissionsFixture, PermanentDenialOnlyForMappedKeys) {
    // Only camera may pass this answer on: lan and files stay false whatever the service says.
    // When the service throws, the result is false rather than an exception.
    service->answer = RuntimePermissionService::Status::permanentlyDenied;
    EXPECT_TRUE(AppPermissions::isPermanentlyDenied("camera").result());
    EXPECT_FALSE(AppPermissions::isPermanentlyDenied("lan").result());
    EXPECT_FALSE(AppPermissions::isPermanentlyDenied("files").result());
    service->throws = true;
    EXPECT_FALSE(AppPermissions::isPermanentlyDenied("camera").result());
}

TEST(DesktopPermissions, NoSettingsPageIsAnsweredNoNotRaised) {
    // With no scripted service in place, the platform's own behaviour answers: camera counts as
    // granted and there is no settings page to open.
    AppPermissions::setServiceForTests(nullptr);
    EXPECT_FALSE(AppPermissions::openSettings().result());
    EXPECT_TRUE(AppPermissions::isGranted("camera").result());
}

struct MaintenanceFixture : ::testing::Test {
    QTemporaryDir data;
    QString inbox;
    void SetUp() override {
        // The logger is shared by the whole process, so it is reset before being pointed at this
        // test's folder. The flush lets pending lines reach the disk before sizes are compared.
        CrvnLog::resetForTests();
        CrvnLog::initialize(data.path());
        CrvnLog::flush().waitForFinished();
        // Only the path is set; the folder does not exist until a test writes into it.
        inbox = data.filePath("inbox");
    }
    void TearDown() override { CrvnLog::resetForTests(); }
    qint64 logBytes() { return CrvnLog::persistedLogBytes().result(); }
};

TEST_F(MaintenanceFixture, CountsAndClearsOnlyTemporaryEntries) {
    writeFile(inbox + "/photo.jpg", 100);
    writeFile(inbox + "/photo.jpg.crvn.partial", 10);
    writeFile(inbox + "/photo.jpg.crvn.bitmap", 20);
    writeFile(inbox + "/sub/deep/a.bin.crvn.resume", 30);
    writeFile(inbox + "/shout.CRVN.PARTIAL", 40);
    // The three matching files give 10 + 20 + 30 = 60 on top of the logs. The finished photo is
    // left out, and so is the upper-case name, since suffixes are matched by case.
    EXPECT_EQ(AppMaintenanceService::cacheBytes(inbox).result(), logBytes() + 60);

    // The count covers the temporary files, one of them two folders down, and not the log files,
    // although those are cleared too.
    EXPECT_EQ(AppMaintenanceService::clearLogsAndTemporaryFiles(inbox).result(), 3);
    EXPECT_TRUE(QFile::exists(inbox + "/photo.jpg"));
    EXPECT_TRUE(QFile::exists(inbox + "/shout.CRVN.PARTIAL"));
    EXPECT_FALSE(QFile::exists(inbox + "/photo.jpg.crvn.partial"));
    EXPECT_FALSE(QFile::exists(inbox + "/sub/deep/a.bin.crvn.resume"));
    EXPECT_EQ(AppMaintenanceService::cacheBytes(inbox).result(), 0);
}

TEST_F(MaintenanceFixture, NoInboxStillClearsTheLogs) {
    CrvnLog::settings("a line before clearing");
    CrvnLog::flush().waitForFinished();
    // Makes sure there is something to clear, so that the zero at the end means something.
    EXPECT_GT(logBytes(), 0);
    EXPECT_EQ(AppMaintenanceService::cacheBytes(data.filePath("absent")).result(), logBytes());
    EXPECT_EQ(AppMaintenanceService::clearLogsAndTemporaryFiles(data.filePath("absent")).result(),
              0);
    EXPECT_EQ(logBytes(), 0);
}

TEST_F(MaintenanceFixture, TheLoggerKeepsWritingAfterAClear) {
    // Lines handed to the logger just before the clear are on its queue; the
    // clear runs behind them and the next line starts a fresh file.
    for (int i = 0; i < 50; ++i)
        CrvnLog::files("before " + QString::number(i));
    AppMaintenanceService::clearLogsAndTemporaryFiles(inbox).waitForFinished();
    CrvnLog::files("after the clear");
    const QString text = CrvnLog::readPersisted().result();
    EXPECT_TRUE(text.contains("after the clear"));
    EXPECT_FALSE(text.contains("before 49"));
}

TEST(ReceiveLocation, DisplayShortensSlashPathsOnly) {
    // Paths with more than two parts keep the last two behind an ellipsis; /data/in has just two
    // and stays whole. Empty parts are dropped, so /a//b///c/ counts as a, b, c and becomes …/b/c.
    // Backslash paths are left alone.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"/home/me/Downloads", "…/me/Downloads"},
        {"/data/in", "/data/in"},
        {"C:\\Users\\me\\Downloads", "C:\\Users\\me\\Downloads"},
        {"/a//b///c/", "…/b/c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReceiveLocationService::displayPath(QString::fromUtf8(c.in)),
                  QString::fromUtf8(c.out))
            << c.in;
}

TEST(ReceiveLocation, WritableFolderIsCreatedAndLeftClean) {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("new/nested");
    ReceiveLocationService::validateWritable(dir);
    EXPECT_TRUE(QDir(dir).exists());
    // Hidden entries are listed too, so a leftover trial file would be noticed even under a dotted
    // name.
    EXPECT_TRUE(
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

namespace {

// What choosing `dir` as the receive folder answers: from the service, and
// from the settings screen over a stored earlier folder.
QString probeReceiveFolder(const QString& dir) {
    QString out;
    try {
        ReceiveLocationService::validateWritable(dir);
        out += "SERVICE accepted\n";
    } catch (const std::exception& e) {
        out += "SERVICE refused " + QString::fromUtf8(e.what()) + "\n";
    }
    AppSettings settings{nullptr};
    // A known earlier value, so the STORED line shows whether a refused choice overwrote it.
    settings.setReceiveDirectory("/srv/earlier", false);
    AppContext context;
    context.setAppSettings(&settings);
    SettingsController ctl;
    ctl.setProperty("context", QVariant::fromValue<QObject*>(&context));
    QString toast;
    QObject::connect(&ctl, &SettingsController::toast,
                     [&](const QString& m, const QString&) { toast = m; });
    // The toast is read right after this call with no event loop in between, so it has to be
    // emitted before the call returns.
    ctl.chooseReceiveDirectory(dir);
    out += "TOAST " + toast + "\nSTORED " + settings.receiveDirectory() + "\n";
    return out;
}

}  // namespace

// The folder is read-only for everyone but its owner, root; the check runs
// as nobody (as the user itself when the tests do not run as root).
TEST(ReceiveLocation, UnwritableFolderIsRefusedWithItsReason) {
    // Set only for the copy started as nobody: it prints its findings and leaves the checks to the
    // parent.
    if (!qEnvironmentVariableIsEmpty("CRVN_PROBE_DIR")) {
        std::printf("%s", qPrintable(probeReceiveFolder(qEnvironmentVariable("CRVN_PROBE_DIR"))));
        return;
    }
    struct Case {
        const char* tag;
        const char* sub;      // below the read-only folder
        const char* reason;   // what the refusal names
    } cases[] = {{"existing folder", "ro", "cannot write to "},
                 {"missing folder inside it", "ro/new", "cannot create folder "}};
    QTemporaryDir tmp;
    const QString ro = tmp.filePath("ro");
    QDir().mkpath(ro);
    const auto readOnly = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    // A temporary folder is created for its owner alone; others need read and search rights here,
    // or nobody would fail at this level instead of at the folder under test.
    QFile::setPermissions(tmp.path(), readOnly | QFile::WriteOwner);
    // An ordinary user owns the folder, so the owner's write bit must go as well. Under root it
    // can stay, because nobody falls under the rights for others.
    QFile::setPermissions(ro, geteuid() == 0 ? readOnly | QFile::WriteOwner : readOnly);
    for (const Case& c : cases) {
        const QString dir = tmp.filePath(c.sub);
        QString out;
        if (geteuid() != 0) {
            out = probeReceiveFolder(dir);
        } else {
            QProcessEnvironment env;
            env.insert("CRVN_PROBE_DIR", dir);
            env.insert("HOME", tmp.path());
            const UnprivilegedRun run =
                runAsNobody("ReceiveLocation.UnwritableFolderIsRefusedWithItsReason", env);
            // If the switch of user is not possible here, the test is skipped with the reason
            // rather than failed.
            if (!run.ran)
                GTEST_SKIP() << run.why.toStdString();
            out = run.out;
        }
        // The refusal must name the folder that was chosen: for the second case the text ends in
        // ro/new, not in the read-only parent.
        const QString reason = QString::fromUtf8(c.reason) + dir;
        EXPECT_TRUE(out.contains("SERVICE refused " + reason)) << c.tag << "\n" << out.toStdString();
        EXPECT_TRUE(out.contains("TOAST Can't use that folder. Choose a writable location. (" +
                                 reason))
            << c.tag << "\n"
            << out.toStdString();
        EXPECT_TRUE(out.contains("STORED /srv/earlier\n")) << c.tag << "\n" << out.toStdString();
        // A refused choice must leave nothing behind, neither a trial file nor the missing
        // subfolder.
        EXPECT_TRUE(
            QDir(ro).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
            << c.tag;
    }
    // Gives the owner write access again before the temporary folder is removed.
    QFile::setPermissions(ro, readOnly | QFile::WriteOwner);
}
