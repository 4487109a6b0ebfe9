/*
 * Checks how settings move from a setter through the data store to the log and the native engine.
 * AppSettings runs either with a null store, where values live in memory, or with an AppDataStore
 * on a temporary directory, where setters return at once and lastWrite() gives the future to wait
 * on. The engine test swaps in a stub library and reads back the calls it recorded. Failed writes
 * are provoked by a SQL trigger planted in the store's own file. The log is process-wide state, so
 * tests that read it reset it before and after and point it at their own directory.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "core/db/app_data_store.h"
#include "core/engine/native_engine.h"
#include "core/log/crvn_log.h"
#include "core/settings/app_settings.h"
#include "stub_control.h"

using namespace crvn::ui;
using crvn::ui::test::StubControl;

TEST(AppSettings, SettersTrimAndNotifyOnlyOnChange) {
    QTemporaryDir logs;
    CrvnLog::resetForTests();
    CrvnLog::initialize(logs.path());
    AppSettings s(nullptr);
    QSignalSpy spy(&s, &AppSettings::changed);

    s.setDeviceDisplayName(QStringLiteral("  Desk  "));
    EXPECT_EQ(s.deviceDisplayName(), QStringLiteral("Desk"));
    s.setDeviceDisplayName(QStringLiteral("Desk"));
    // Both calls trim to "Desk", so the second finds the value unchanged and the count stays at 1.
    EXPECT_EQ(spy.count(), 1);

    s.setReceiveDirectory(QStringLiteral("/tmp/in"));
    s.setReceiveDirectory(QStringLiteral("   "));
    EXPECT_TRUE(s.receiveDirectory().isEmpty());
    // The path is the second signal and the blank string the third, because blank trims to empty
    // and differs from "/tmp/in".
    EXPECT_EQ(spy.count(), 3);
    const QString log = CrvnLog::readPersisted().result();
    EXPECT_TRUE(log.contains(QStringLiteral("[CRVN/INFO/settings]")));
    EXPECT_TRUE(log.contains(QStringLiteral("receive directory updated")));
    EXPECT_TRUE(log.contains(QStringLiteral("receive directory reset to platform default")));

    s.setLocale(UiLocale{QStringLiteral("en"), QStringLiteral("US"), {}});
    s.setLocale(UiLocale{QStringLiteral("en"), QStringLiteral("US"), QStringLiteral("Latn")});
    s.setLocale(UiLocale{QStringLiteral("iw"), {}, {}});
    s.setLocale(UiLocale{QStringLiteral("he"), {}, {}});
    s.setLocale(UiLocale{QStringLiteral("my"), QStringLiteral("BU"), {}});
    s.setLocale(UiLocale{QStringLiteral("my"), QStringLiteral("MM"), {}});
    // Six calls raise the count only from 3 to 6. iw and BU are withdrawn codes for he and MM, so
    // those pairs name the same language and the same region.
    EXPECT_EQ(spy.count(), 6);

    s.completeOnboarding();
    s.completeOnboarding();
    s.setThemeMode(ThemeMode::dark);
    s.setThemeMode(ThemeMode::dark);
    EXPECT_EQ(spy.count(), 8);
    // Resets the log while its temporary directory still exists, since that directory is deleted
    // when the test returns.
    CrvnLog::resetForTests();
}

TEST(AppSettings, FreshDefaultsKeepReportsOff) {
    AppSettings s(nullptr);
    const ConnectedSettings c = s.connectedSettings();
    EXPECT_FALSE(c.update || c.crash || c.analytics || c.nat || c.relay);
    EXPECT_TRUE(s.saveToGallery());
}

TEST(AppSettings, ApplyConnectedForcesRelayForNatNotifiesAndUsesDefaultEndpoints) {
    QTemporaryDir dir;
    auto store = AppDataStore::open(dir.path()).result();
    StubControl stub;
    auto opened = CrvnFfi::tryOpen(stub.locations());
    ASSERT_TRUE(opened.ffi);
    NativeEngine engine(std::move(opened.ffi));
    stub.reset();

    AppSettings s(store);
    s.setConnectedNat(true);
    // The spy is created after this write has ended, so the single signal counted below comes from
    // applying the settings and not from the NAT setter.
    s.lastWrite().waitForFinished();
    QSignalSpy spy(&s, &AppSettings::changed);
    s.applyConnectedToEngine(engine).waitForFinished();
    EXPECT_TRUE(s.connectedRelay());
    EXPECT_EQ(spy.count(), 1);
    // The comparison is on exact text, so key order and the absence of spaces matter too.
    EXPECT_EQ(stub.lastArg("crvn_set_connected_json"),
              QStringLiteral(
                  R"({"update":false,"crash":false,"analytics":false,"nat":true,"relay":true})"));
    EXPECT_EQ(stub.lastArg("crvn_set_stun_endpoint"), AppSettings::defaultStunEndpoint());
    EXPECT_EQ(stub.lastArg("crvn_set_relay_endpoint"), AppSettings::defaultRelayEndpoint());
    // 3478 is the standard STUN port.
    EXPECT_TRUE(AppSettings::defaultStunEndpoint().endsWith(QStringLiteral(":3478")));
    EXPECT_TRUE(AppSettings::defaultRelayEndpoint().endsWith(QStringLiteral(":39552")));
    // The relay switch forced on by NAT must reach the store as well as memory, or a later run
    // would load NAT without it.
    EXPECT_TRUE(store->loadAppSettings().result().connectedRelay);

    // A refused step costs only itself: the later ones still run, in order,
    // and the caller hears of the refusal.
    for (const char* refused :
         {"crvn_set_connected_json", "crvn_set_stun_endpoint", "crvn_set_relay_endpoint"}) {
        SCOPED_TRACE(refused);
        stub.reset();
        stub.setInt(refused, -1);
        EXPECT_THROW(s.applyConnectedToEngine(engine).waitForFinished(), std::exception);
        const QString calls = stub.calls();
        // indexOf gives the first match, or -1 if there is none, so records left from an earlier
        // pass would spoil the order check. The three comparisons also prove presence: a missing
        // relay call gives -1, which cannot exceed the STUN position.
        const qsizetype connected = calls.indexOf(QStringLiteral("crvn_set_connected_json"));
        const qsizetype stun = calls.indexOf(QStringLiteral("crvn_set_stun_endpoint"));
        const qsizetype relay = calls.indexOf(QStringLiteral("crvn_set_relay_endpoint"));
        EXPECT_GE(connected, 0);
        EXPECT_LT(connected, stun);
        EXPECT_LT(stun, relay);
    }
}

TEST(AppDataStore, SettingsSurviveAReopenAndTheLastWriteWins) {
    QTemporaryDir dir;
    {
        auto store = AppDataStore::open(dir.path()).result();
        AppSettings s(store);
        // None of these 50 writes is waited for. Only the last future is, further down, so the
        // reopened store shows whether they landed in order: the final value is "name 49".
        for (int i = 0; i < 50; ++i)
            s.setDeviceDisplayName(QStringLiteral("name %1").arg(i));
        s.setConnectedAnalytics(true);
        s.setLocale(UiLocale{QStringLiteral("zh"), QStringLiteral("CN"), QStringLiteral("Hans")});
        s.setThemeMode(ThemeMode::light);
        s.lastWrite().waitForFinished();
        store
            ->syncTrustedFromEngine(
                {{QStringLiteral("id1"), QStringLiteral("Box"), QStringLiteral("AB12"), {}}})
            .waitForFinished();
    }
    auto store = AppDataStore::open(dir.path()).result();
    AppSettings s(store);
    // Constructing AppSettings on a store is followed by an explicit load() of the stored values.
    s.load(store->loadAppSettings().result());
    EXPECT_EQ(s.deviceDisplayName(), QStringLiteral("name 49"));
    EXPECT_TRUE(s.connectedAnalytics());
    // UiLocale takes language, region, script, while the tag puts the script before the region:
    // zh, CN, Hans becomes zh_Hans_CN.
    EXPECT_EQ(s.localeTag(), QStringLiteral("zh_Hans_CN"));
    EXPECT_EQ(s.themeMode(), ThemeMode::light);
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("crvn_local.db"))));
    const auto trusted = store->loadTrusted().result();
    ASSERT_EQ(trusted.size(), 1);
    EXPECT_EQ(trusted[0].name, QStringLiteral("Box"));

    store->addHistoryEntry(R"({"id":"b1"})").waitForFinished();
    store->addHistoryEntry(R"({"id":"b2"})").waitForFinished();
    EXPECT_EQ(store->loadHistory().result(),
              (QList<QByteArray>{R"({"id":"b1"})", R"({"id":"b2"})"}));
}

// A write the store refuses (as a full disk would) is not waited for by the
// setter, yet it reaches the log as an uncaught error; the value stays set.
TEST(AppSettings, AFailedWriteIsLoggedAsAnUncaughtError) {
    QTemporaryDir dir, logs;
    CrvnLog::resetForTests();
    CrvnLog::initialize(logs.path());
    auto store = AppDataStore::open(dir.path()).result();
    {
        // The block destroys the query and the handle before removeDatabase, which Qt requires of
        // a connection being removed. The trigger belongs to the database schema, so it outlives
        // this connection and also fires on the store's own inserts. The store must be opened
        // first, because the trigger needs the settings table.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("refuser"));
        db.setDatabaseName(dir.filePath(QStringLiteral("crvn_local.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(
            q.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON settings "
                                  "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); "
                                  "END")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("refuser"));
    AppSettings s(store);
    s.setThemeMode(ThemeMode::dark);
    EXPECT_EQ(s.themeMode(), ThemeMode::dark);
    // Waiting on the future rethrows the write's error here, although the setter itself returned
    // normally.
    EXPECT_THROW(s.lastWrite().waitForFinished(), std::exception);
    // Lets work posted to this thread run before the flush, so the error line is in the file when
    // it is read.
    QCoreApplication::processEvents();
    CrvnLog::flush().waitForFinished();
    QFile f(logs.filePath(QStringLiteral("logs/crvn.log")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(f.readAll());
    CrvnLog::resetForTests();
    EXPECT_TRUE(log.contains(QStringLiteral("[CRVN/ERROR/engine]"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("uncaught platform error: settings write failed: ")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("database or disk is full"))) << log.toStdString();
}

TEST(AppDataStore, TheStoreAndItsJournalAreTheUsersAlone) {
    QTemporaryDir dir;
    const auto store = AppDataStore::open(dir.path()).result();
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    // The -wal file is SQLite's write-ahead log. It is normally removed when the last connection
    // closes, so the store has to stay open during these checks.
    for (const char* name : {"crvn_local.db", "crvn_local.db-wal"}) {
        const QString path = dir.filePath(QLatin1String(name));
        ASSERT_TRUE(QFile::exists(path)) << name;
        // Qt on Unix also reports the current user's rights as ReadUser and WriteUser, which are
        // masked out. Mode 0600 then equals ownerOnly, while 0644 would leave the group and other
        // read bits and fail.
        EXPECT_EQ(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser), ownerOnly)
            << name;
    }
}

TEST(AppDataStore, OpenFailsWhereNoDatabaseCanBe) {
    QTemporaryDir dir;
    // A regular file stands where a directory would be needed, so "file/sub" cannot be created
    // whatever rights the test runs with.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(AppDataStore::open(dir.filePath(QStringLiteral("file/sub"))).waitForFinished(),
                 std::exception);
}

// The log and the screens hear the write's result, never the intent: a
// folder the store refused is not logged as updated, and one it kept is.
TEST(AppSettings, TheReceiveFolderIsLoggedAsTheWriteEnded) {
    QTemporaryDir dir, logs;
    CrvnLog::resetForTests();
    CrvnLog::initialize(logs.path());
    // Flushes before reading, and gives an empty string if the file cannot be opened. An empty
    // result would satisfy a check for absent text, so the refused case below also looks for text
    // that must be present.
    const auto logText = [&] {
        CrvnLog::flush().waitForFinished();
        QFile f(logs.filePath(QStringLiteral("logs/crvn.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    auto store = AppDataStore::open(dir.path()).result();
    AppSettings s(store);
    QSignalSpy failed(&s, &AppSettings::writeFailed);
    s.setReceiveDirectory(QStringLiteral("/tmp/kept"));
    s.lastWrite().waitForFinished();
    // The outcome is handled on this thread after the write ends, so events are processed before
    // the log and the spy are checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(logText().contains(QStringLiteral("receive directory updated")));
    EXPECT_EQ(failed.count(), 0);

    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("refuser2"));
        db.setDatabaseName(dir.filePath(QStringLiteral("crvn_local.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(
            q.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON settings "
                                  "BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("refuser2"));
    // Removes the "updated" line left by the first, successful write, which would otherwise fail
    // the check that no such line exists.
    CrvnLog::clearPersisted().waitForFinished();
    s.setReceiveDirectory(QStringLiteral("/tmp/lost"));
    EXPECT_THROW(s.lastWrite().waitForFinished(), std::exception);
    QCoreApplication::processEvents();
    const QString log = logText();
    CrvnLog::resetForTests();
    EXPECT_FALSE(log.contains(QStringLiteral("receive directory updated"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("receive directory not saved: "))) << log.toStdString();
    // The spy has watched both writes, so 1 means that only the refused one was signalled.
    EXPECT_EQ(failed.count(), 1);
}
