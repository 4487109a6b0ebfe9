#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/log/crvn_log.h"
#include "core/services/app_maintenance.h"
#include "core/services/app_permissions.h"
#include "core/services/receive_location.h"

using namespace crvn::ui;

namespace {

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
    Status status(const QString&) override { return next(); }
    Status request(const QString&) override { return next(); }
    bool openAppSettings() override { return true; }

  private:
    Status next() {
        ++calls;
        if (throws)
            throw std::runtime_error("service gone");
        return answer;
    }
};

struct PermissionsFixture : ::testing::Test {
    std::shared_ptr<ScriptedPermissions> service = std::make_shared<ScriptedPermissions>();
    void SetUp() override {
        AppPermissions::resetHintsForTests();
        AppPermissions::setServiceForTests(service);
    }
    void TearDown() override { AppPermissions::setServiceForTests(nullptr); }
};

}  // namespace

TEST_F(PermissionsFixture, KeysAnswerByTheirKindAndServiceStatus) {
    using S = RuntimePermissionService::Status;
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
    service->answer = RuntimePermissionService::Status::permanentlyDenied;
    EXPECT_TRUE(AppPermissions::isPermanentlyDenied("camera").result());
    EXPECT_FALSE(AppPermissions::isPermanentlyDenied("lan").result());
    EXPECT_FALSE(AppPermissions::isPermanentlyDenied("files").result());
    service->throws = true;
    EXPECT_FALSE(AppPermissions::isPermanentlyDenied("camera").result());
}

TEST(DesktopPermissions, NoSettingsPageIsAnsweredNoNotRaised) {
    AppPermissions::setServiceForTests(nullptr);
    EXPECT_FALSE(AppPermissions::openSettings().result());
    EXPECT_TRUE(AppPermissions::isGranted("camera").result());
}

struct MaintenanceFixture : ::testing::Test {
    QTemporaryDir data;
    QString inbox;
    void SetUp() override {
        CrvnLog::resetForTests();
        CrvnLog::initialize(data.path());
        CrvnLog::flush().waitForFinished();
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
    EXPECT_EQ(AppMaintenanceService::cacheBytes(inbox).result(), logBytes() + 60);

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
    EXPECT_TRUE(
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

// Root writes anywhere, so the refusal is checked in a child that drops to
// an unprivileged user.
TEST(ReceiveLocation, UnwritableFolderIsRefusedWithItsReason) {
    if (geteuid() != 0 && qEnvironmentVariableIsEmpty("CRVN_PROBE_DIR")) {
        QTemporaryDir tmp;
        QDir().mkpath(tmp.filePath("ro"));
        QFile::setPermissions(tmp.filePath("ro"), QFile::ReadOwner | QFile::ExeOwner);
        EXPECT_THROW(ReceiveLocationService::validateWritable(tmp.filePath("ro")),
                     std::runtime_error);
        return;
    }
    if (!qEnvironmentVariableIsEmpty("CRVN_PROBE_DIR")) {
        try {
            ReceiveLocationService::validateWritable(qEnvironmentVariable("CRVN_PROBE_DIR"));
            std::printf("PROBE-ACCEPTED\n");
        } catch (const std::exception& e) {
            std::printf("PROBE-REFUSED %s\n", e.what());
        }
        return;
    }
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (setpriv.isEmpty())
        GTEST_SKIP() << "setpriv is not installed";
    QTemporaryDir tmp;
    const QString ro = tmp.filePath("ro");
    QDir().mkpath(ro);
    QFile::setPermissions(tmp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(ro, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                  QFile::ReadOther | QFile::ExeOther);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CRVN_PROBE_DIR", ro);
    env.insert("HOME", tmp.path());
    child.setProcessEnvironment(env);
    child.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                          QCoreApplication::applicationFilePath(),
                          "--gtest_filter=ReceiveLocation.UnwritableFolderIsRefusedWithItsReason"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    if (out.contains("error while loading shared libraries") ||
        child.exitStatus() != QProcess::NormalExit)
        GTEST_SKIP() << "the test binary cannot run as an unprivileged user: " << out.toStdString();
    EXPECT_TRUE(out.contains("PROBE-REFUSED cannot write to " + ro + ": ")) << out.toStdString();
    EXPECT_TRUE(
        QDir(ro).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}
