#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/db/app_data_store.h"
#include "core/desktop/color_ref.h"
#include "core/desktop/win_accent.h"
#include "core/log/crvn_log.h"
#include "core/settings/app_settings.h"
#include "main/ui_startup.h"
#include "stub_control.h"

using namespace crvn::ui;
using crvn::ui::test::StubControl;

namespace {

struct StartupFixture : ::testing::Test {
    void SetUp() override { CrvnLog::resetForTests(); }
    void TearDown() override { CrvnLog::resetForTests(); }
    QString uiLog() {
        CrvnLog::flush().waitForFinished();
        QFile f(home.filePath(QStringLiteral("logs/crvn.log")));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QString::fromUtf8(f.readAll());
    }
    QTemporaryDir home;
};

// The accent side of the window controls, as the host offers it.
class FakeControls : public QObject {
    Q_OBJECT
  public:
    Q_INVOKABLE QVariant getAccentColor() {
        ++asked;
        return reply;
    }
    int asked = 0;
    QVariant reply;
  Q_SIGNALS:
    void accentChanged(const QVariant& colour);
};

}  // namespace

TEST_F(StartupFixture, RunsOnTheEngineLibraryAndConfiguresIt) {
    StubControl stub;
    stub.setText(
        "crvn_list_trusted_json",
        R"([{"id":"t1","name":"Box","fingerprintSuffix":"AB12"},{"id":"t2","fingerprintSuffix":"0000"}])");
    UiStartupOptions o;
    o.engineLocations = stub.locations();
    o.dataDir = home.path();
    auto ctx = runUiStartup(o);
    EXPECT_EQ(ctx->boot.backend, EngineBackend::native);
    EXPECT_TRUE(ctx->configured);
    const QString log = uiLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[CRVN/INFO/engine]")));
    EXPECT_TRUE(log.contains(QStringLiteral("backend=native")));
    EXPECT_TRUE(log.contains(QStringLiteral("setDeviceOs=linux")));
    EXPECT_TRUE(log.contains(QStringLiteral("application data directory configured")));
    EXPECT_EQ(stub.lastArg("crvn_set_data_dir"), home.path());
    EXPECT_EQ(stub.lastArg("crvn_set_device_os"), QStringLiteral("linux"));
    const QString calls = stub.calls();
    EXPECT_LT(calls.indexOf(QStringLiteral("crvn_set_data_dir")),
              calls.indexOf(QStringLiteral("crvn_set_connected_json")));
    EXPECT_LT(calls.indexOf(QStringLiteral("crvn_set_relay_endpoint")),
              calls.indexOf(QStringLiteral("crvn_set_display_name")));
    const auto trusted = ctx->store->loadTrusted().result();
    ASSERT_EQ(trusted.size(), 1);  // the row without a known fingerprint is not kept
    EXPECT_EQ(trusted[0].id, QStringLiteral("t1"));
}

TEST_F(StartupFixture, WithoutTheLibraryRunsOnMockAndSaysSo) {
    QTemporaryDir nowhere;
    UiStartupOptions o;
    o.engineLocations.executableDir = nowhere.path();
    o.dataDir = home.path();
    auto ctx = runUiStartup(o);
    EXPECT_EQ(ctx->boot.backend, EngineBackend::mock);
    EXPECT_TRUE(ctx->configured);
    const QString log = uiLog();
    EXPECT_TRUE(log.contains(QStringLiteral("backend=mock")));
    EXPECT_TRUE(log.contains(QStringLiteral("[CRVN/ERROR/engine]")));
    EXPECT_TRUE(log.contains(QStringLiteral("transfers are unavailable")));
}

TEST_F(StartupFixture, RefusedDataDirFallsBackToDefaultsWithoutAStore) {
    StubControl stub;
    stub.setInt("crvn_set_data_dir", -1);
    stub.setLastError("E_IDENTITY_STORE");
    UiStartupOptions o;
    o.engineLocations = stub.locations();
    o.dataDir = home.path();
    auto ctx = runUiStartup(o);
    EXPECT_FALSE(ctx->configured);
    EXPECT_FALSE(ctx->store);
    ASSERT_TRUE(ctx->settings);
    EXPECT_FALSE(ctx->settings->connectedAnalytics());
    EXPECT_TRUE(uiLog().contains(QStringLiteral(
        "setDataDir failed: Bad state: native setDataDir failed (-1): E_IDENTITY_STORE")));
    // The UI is told why, so it stops at the splash instead of onboarding.
    EXPECT_EQ(ctx->dataDirFailure,
              QStringLiteral("Bad state: native setDataDir failed (-1): E_IDENTITY_STORE"));
    EXPECT_FALSE(QFile::exists(home.filePath(QStringLiteral("crvn_local.db"))));
}

TEST_F(StartupFixture, SettingsSurviveARestart) {
    UiStartupOptions o;
    o.engineLocations.executableDir = home.filePath(QStringLiteral("none"));
    o.dataDir = home.path();
    {
        auto ctx = runUiStartup(o);
        ctx->settings->setDeviceDisplayName(QStringLiteral("Studio"));
        ctx->settings->setConnectedRelay(true);
        ctx->settings->lastWrite().waitForFinished();
    }
    CrvnLog::resetForTests();
    auto again = runUiStartup(o);
    EXPECT_EQ(again->settings->deviceDisplayName(), QStringLiteral("Studio"));
    EXPECT_TRUE(again->settings->connectedRelay());
}

TEST(DisplayName, CustomThenHostThenPlatform) {
    EXPECT_EQ(displayNameFor(QStringLiteral("  Mine "), QStringLiteral("box")),
              QStringLiteral("Mine"));
    EXPECT_EQ(displayNameFor(QStringLiteral("   "), QStringLiteral("box")), QStringLiteral("box"));
    EXPECT_EQ(displayNameFor(QString(), QStringLiteral("localhost")), QStringLiteral("linux"));
    EXPECT_EQ(displayNameFor(QString(), QString()), QStringLiteral("linux"));
}

TEST(ColorRef, WireFormIsZeroBlueGreenRed) {
    struct Case {
        QColor colour;
        qint32 wire;
    };
    for (const Case& c :
         {Case{QColor(0x00, 0x78, 0xD4), 0x00D47800}, Case{QColor(255, 0, 0), 0x000000FF},
          Case{QColor(0, 0, 255), 0x00FF0000}, Case{QColor(0, 255, 0), 0x0000FF00}}) {
        EXPECT_EQ(toColorRef(c.colour), c.wire);
        EXPECT_EQ(fromColorRef(QVariant(c.wire)), c.colour);
    }
    EXPECT_FALSE(fromColorRef(QVariant()).has_value());
    EXPECT_FALSE(fromColorRef(QVariant(QStringLiteral("255"))).has_value());
    EXPECT_FALSE(fromColorRef(QVariant(0x1000000)).has_value());
    EXPECT_FALSE(fromColorRef(QVariant(-1)).has_value());
}

TEST(WinAccent, AsksOnceFollowsChangesAndIgnoresJunk) {
    FakeControls host;
    host.reply = QVariant(0x000000FF);
    WinAccent accent;
    EXPECT_EQ(accent.accentOrDefault(), QColor(0x00, 0x78, 0xD4));
    accent.init(&host);
    accent.init(&host);
    EXPECT_EQ(host.asked, 1);
    EXPECT_EQ(accent.accentOrDefault(), QColor(255, 0, 0));
    Q_EMIT host.accentChanged(QVariant(0x00FF0000));
    EXPECT_EQ(accent.accentOrDefault(), QColor(0, 0, 255));
    for (const QVariant& junk : {QVariant(), QVariant(QStringLiteral("x")), QVariant(0x1000000)})
        Q_EMIT host.accentChanged(junk);
    EXPECT_EQ(accent.accentOrDefault(), QColor(0, 0, 255));

    FakeControls silent;  // a host that knows no accent
    WinAccent fallback;
    fallback.init(&silent);
    EXPECT_FALSE(fallback.known());
    EXPECT_EQ(fallback.accentOrDefault(), QColor(0x00, 0x78, 0xD4));
}

#include "startup_test.moc"
