#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QPromise>
#include <QTemporaryDir>
#include <stdexcept>

#include "core/db/app_data_store.h"
#include "core/desktop/color_ref.h"
#include "core/desktop/win_accent.h"
#include "core/history/transfer_history.h"
#include "core/log/crvn_log.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "idle_engine.h"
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

// An engine offline: its STUN setter hangs (a name it cannot resolve) until
// the test lets it end, and its trusted list may be unreadable.
class OfflineEngine final : public crvn::ui::testing::IdleEngine {
  public:
    QStringList* calls;
    std::shared_ptr<QPromise<void>> stun;
    bool trustedUnreadable = false;
    explicit OfflineEngine(QStringList* log) : calls(log) {}
    QFuture<void> setDataDir(const QString&) override { return note("setDataDir"); }
    QFuture<void> setDisplayName(const QString&) override { return note("setDisplayName"); }
    QFuture<void> setDeviceOs(const QString&) override { return note("setDeviceOs"); }
    QFuture<void> setConnected(const ConnectedSettings&) override { return note("setConnected"); }
    QFuture<void> setRelayEndpoint(const QString&) override { return note("setRelayEndpoint"); }
    QFuture<EngineStatus> status() override {
        *calls << QStringLiteral("status");
        return IdleEngine::status();
    }
    QFuture<void> setStunEndpoint(const QString&) override {
        *calls << QStringLiteral("setStunEndpoint");
        stun = std::make_shared<QPromise<void>>();
        stun->start();
        return stun->future();
    }
    QFuture<QList<DeviceInfo>> listTrusted() override {
        *calls << QStringLiteral("listTrusted");
        if (trustedUnreadable)
            return failed<QList<DeviceInfo>>(QStringLiteral("E_TRUST_STORE"));
        return ready(QList<DeviceInfo>{});
    }

  private:
    QFuture<void> note(const char* call) {
        *calls << QLatin1String(call);
        return ok();
    }
};

UiStartupOptions offlineOptions(const QString& dir, QStringList* calls, OfflineEngine** made,
                                bool trustedUnreadable = false) {
    UiStartupOptions o;
    o.dataDir = dir;
    o.makeEngine = [calls, made, trustedUnreadable](const LibraryLocations&) {
        auto engine = std::make_unique<OfflineEngine>(calls);
        engine->trustedUnreadable = trustedUnreadable;
        *made = engine.get();
        return EngineBoot{std::move(engine), EngineBackend::native, {}};
    };
    return o;
}

}  // namespace

// The first frame never waits on the network: start-up ends while the STUN
// setter still hangs, and a refused STUN endpoint leaves the relay set.
TEST_F(StartupFixture, NeverWaitsOnTheConnectedSettingsAndOneRefusalCostsOnlyItself) {
    QStringList calls;
    OfflineEngine* engine = nullptr;
    auto ctx = runUiStartup(offlineOptions(home.path(), &calls, &engine));
    ASSERT_TRUE(engine);
    EXPECT_TRUE(ctx->configured);
    ASSERT_TRUE(engine->stun);
    EXPECT_EQ(calls.join(u','), QStringLiteral("setDataDir,setDisplayName,setDeviceOs,listTrusted,"
                                               "setConnected,setStunEndpoint"));

    engine->stun->setException(
        EngineError::state(QStringLiteral("native setStunEndpoint failed (-1): E_STUN_ENDPOINT")));
    engine->stun->finish();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.last(), QStringLiteral("setRelayEndpoint"));
    const QString log = uiLog();
    EXPECT_TRUE(log.contains(QStringLiteral("connected settings not applied: ")));
    EXPECT_TRUE(log.contains(QStringLiteral("E_STUN_ENDPOINT")));
    EXPECT_TRUE(log.contains(QStringLiteral("application data directory configured")));
}

// An unreadable trusted list costs only the trusted sync: the history is
// kept in the store and the rest of the start-up runs.
TEST_F(StartupFixture, AnUnreadableTrustedListKeepsTheHistoryInTheStore) {
    QStringList calls;
    OfflineEngine* engine = nullptr;
    {
        auto ctx = runUiStartup(offlineOptions(home.path(), &calls, &engine, true));
        EXPECT_TRUE(ctx->configured);
        ASSERT_TRUE(ctx->trusted);
        TransferHistoryEntry e;
        e.title = QStringLiteral("a.txt");
        const QFuture<void> added = ctx->history->add(e);
        while (!added.isFinished())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        engine->stun->finish();
        EXPECT_TRUE(uiLog().contains(QStringLiteral("trusted sync failed: ")));
    }
    CrvnLog::resetForTests();
    auto again = runUiStartup(offlineOptions(home.path(), &calls, &engine));
    ASSERT_EQ(again->history->items().size(), 1);
    EXPECT_EQ(again->history->items().first().title, QStringLiteral("a.txt"));
    engine->stun->finish();
}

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
    // The connected settings are not waited for; they reach the engine in order.
    while (!stub.calls().contains(QStringLiteral("crvn_set_relay_endpoint")))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const QString calls = stub.calls();
    EXPECT_LT(calls.indexOf(QStringLiteral("crvn_set_data_dir")),
              calls.indexOf(QStringLiteral("crvn_set_connected_json")));
    // The connected settings go last, so nothing of the start-up waits on them.
    EXPECT_LT(calls.indexOf(QStringLiteral("crvn_set_device_os")),
              calls.indexOf(QStringLiteral("crvn_set_connected_json")));
    const auto trusted = ctx->store->loadTrusted().result();
    ASSERT_EQ(trusted.size(), 1);  // the row without a known fingerprint is not kept
    EXPECT_EQ(trusted[0].id, QStringLiteral("t1"));
}

// On the engine library, whose calls run one after the other: a STUN setter
// that hangs in the library (a name it cannot resolve offline) holds none of
// the start-up, and the relay endpoint is set once it returns.
TEST_F(StartupFixture, AHangingStunSetterInTheLibraryHoldsNothingOfTheStartUp) {
    StubControl stub;
    stub.block("crvn_set_stun_endpoint");
    UiStartupOptions o;
    o.engineLocations = stub.locations();
    o.dataDir = home.path();
    auto ctx = runUiStartup(o);
    EXPECT_TRUE(ctx->configured);
    ASSERT_TRUE(ctx->history);
    ASSERT_TRUE(ctx->trusted);
    stub.waitArrived("crvn_set_stun_endpoint");
    EXPECT_FALSE(stub.calls().contains(QStringLiteral("crvn_set_relay_endpoint")));
    stub.release();
    while (!stub.calls().contains(QStringLiteral("crvn_set_relay_endpoint")))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(stub.lastArg("crvn_set_relay_endpoint"), AppSettings::defaultRelayEndpoint());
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

// A damaged store costs what it held, never the runs after it: it is set
// aside, the user is told once, and this run's settings reach a new store.
TEST_F(StartupFixture, ADamagedStoreIsSetAsideAndLaterRunsKeepTheirSettings) {
    {
        QFile garbage(home.filePath(QStringLiteral("crvn_local.db")));
        ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(4096, 'x'));
    }
    UiStartupOptions o;
    o.engineLocations.executableDir = home.filePath(QStringLiteral("none"));
    o.dataDir = home.path();
    {
        auto ctx = runUiStartup(o);
        EXPECT_TRUE(ctx->configured);
        ASSERT_TRUE(ctx->store);
        EXPECT_TRUE(ctx->storeSetAside.startsWith(QStringLiteral("crvn_local.db.damaged-")))
            << ctx->storeSetAside.toStdString();
        EXPECT_TRUE(QFile::exists(home.filePath(ctx->storeSetAside)));
        ctx->settings->completeOnboarding();
        ctx->settings->lastWrite().waitForFinished();
    }
    CrvnLog::resetForTests();
    auto again = runUiStartup(o);
    EXPECT_TRUE(again->settings->onboardingCompleted());
    EXPECT_TRUE(again->storeSetAside.isEmpty());
}

// A store whose open the test holds: the seam hands out the future of a
// promise the test ends, with a real store or with a failure.
struct HeldOpen {
    std::shared_ptr<QPromise<std::shared_ptr<AppDataStore>>> promise;
    int opens = 0;
    StoreOpening::Opener opener() {
        return [this](const QString&) {
            ++opens;
            promise = std::make_shared<QPromise<std::shared_ptr<AppDataStore>>>();
            promise->start();
            return promise->future();
        };
    }
    void open(const QString& dir) {
        promise->addResult(AppDataStore::open(dir).result());
        promise->finish();
    }
    void fail(const char* why) {
        promise->setException(std::make_exception_ptr(std::runtime_error(why)));
        promise->finish();
    }
};

void waitForState(StoreOpening& opening, StoreOpening::State state) {
    while (opening.state() != state)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A first run that finished onboarding, named the device and sent a file.
void seedFirstRun(const UiStartupOptions& o) {
    auto ctx = runUiStartup(o);
    ASSERT_TRUE(ctx->configured);
    ctx->settings->completeOnboarding();
    ctx->settings->setDeviceDisplayName(QStringLiteral("Studio"));
    TransferHistoryEntry e;
    e.title = QStringLiteral("a.txt");
    const QFuture<void> added = ctx->history->add(e);
    while (!added.isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ctx->settings->lastWrite().waitForFinished();
    CrvnLog::resetForTests();
}

// A store slower than the start-up's limit is waited for: the run does not
// start as new (no onboarding, its history and settings there once the
// store opens), nothing is written over the store meanwhile, and the poll
// waits for it too.
TEST_F(StartupFixture, AStoreSlowerThanTheLimitIsWaitedForNotReplacedByDefaults) {
    QStringList calls;
    OfflineEngine* engine = nullptr;
    UiStartupOptions o = offlineOptions(home.path(), &calls, &engine);
    seedFirstRun(o);

    HeldOpen held;
    o.openStore = held.opener();
    o.storeOpenLimit = std::chrono::milliseconds(0);
    auto ctx = runUiStartup(o);
    ASSERT_TRUE(ctx->storeOpening);
    EXPECT_EQ(ctx->storeOpening->state(), StoreOpening::State::opening);
    EXPECT_EQ(ctx->storeOpening->stateName(), QStringLiteral("opening"));
    EXPECT_FALSE(ctx->configured);
    EXPECT_FALSE(ctx->store);
    EXPECT_FALSE(uiLog().contains(QStringLiteral("setDataDir failed")));
    ctx->startSession();
    QCoreApplication::processEvents();
    EXPECT_FALSE(calls.contains(QStringLiteral("status")));  // the poll waits for the store

    held.open(home.path());
    waitForState(*ctx->storeOpening, StoreOpening::State::open);
    EXPECT_TRUE(ctx->configured);
    ASSERT_TRUE(ctx->store);
    EXPECT_TRUE(ctx->settings->onboardingCompleted());
    EXPECT_EQ(ctx->settings->deviceDisplayName(), QStringLiteral("Studio"));
    ASSERT_EQ(ctx->history->items().size(), 1);
    EXPECT_EQ(ctx->history->items().first().title, QStringLiteral("a.txt"));
    while (!calls.contains(QStringLiteral("status")))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // What the user changes now is kept.
    ctx->settings->setConnectedRelay(true);
    ctx->settings->lastWrite().waitForFinished();
    engine->stun->finish();
    ctx.reset();
    CrvnLog::resetForTests();
    o.openStore = {};
    o.storeOpenLimit = UiStartupOptions{}.storeOpenLimit;
    auto again = runUiStartup(o);
    EXPECT_TRUE(again->settings->connectedRelay());
    EXPECT_TRUE(again->settings->onboardingCompleted());
    engine->stun->finish();
}

// A store that fails to open leaves the run waiting at the splash with the
// reason; Retry opens it again and the user's settings come back.
TEST_F(StartupFixture, AStoreThatFailsWaitsForRetryAndOverwritesNothing) {
    QStringList calls;
    OfflineEngine* engine = nullptr;
    UiStartupOptions o = offlineOptions(home.path(), &calls, &engine);
    seedFirstRun(o);

    HeldOpen held;
    o.openStore = held.opener();
    o.storeOpenLimit = std::chrono::milliseconds(0);
    auto ctx = runUiStartup(o);
    held.fail("the data store is in use by another process: database is locked");
    waitForState(*ctx->storeOpening, StoreOpening::State::failed);
    EXPECT_EQ(ctx->storeOpening->failure(),
              QStringLiteral("the data store is in use by another process: database is locked"));
    EXPECT_FALSE(ctx->store);
    EXPECT_FALSE(ctx->settings->onboardingCompleted());
    EXPECT_TRUE(uiLog().contains(QStringLiteral(
        "setDataDir failed: the data store is in use by another process: database is locked")));
    // Retry does nothing while an open is under way, so one open at a time.
    ctx->storeOpening->retry();
    EXPECT_EQ(held.opens, 2);
    EXPECT_EQ(ctx->storeOpening->state(), StoreOpening::State::opening);
    ctx->storeOpening->retry();
    EXPECT_EQ(held.opens, 2);
    held.open(home.path());
    waitForState(*ctx->storeOpening, StoreOpening::State::open);
    EXPECT_TRUE(ctx->configured);
    EXPECT_TRUE(ctx->settings->onboardingCompleted());
    EXPECT_EQ(ctx->history->items().size(), 1);
    EXPECT_TRUE(ctx->storeOpening->failure().isEmpty());
    engine->stun->finish();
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
