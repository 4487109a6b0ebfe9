/*
 * Runs the on-disk store against real SQLite files in temporary folders. The tests shape the
 * database file by hand, with raw writes or a second QSQLITE connection, then open it through
 * AppDataStore and compare what it loads. The store answers with futures, so a test waits for a
 * write before it closes the store or looks at the file. A raw connection has a name of its own,
 * and its handle and queries are dropped before removeDatabase is called on that name. One test
 * goes through TransferHistoryStore instead, to see what a batch becomes once stored.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <functional>

#include "core/db/app_data_store.h"
#include "core/history/transfer_history.h"
#include "core/settings/app_settings.h"

using namespace crvn::ui;

namespace {

// setAsideNames matches on a literal name rather than this constant, so the two have to be kept in
// step.
QString dbPath(const QTemporaryDir& dir) {
    return dir.filePath(QLatin1String(AppDataStore::kFileName));
}

// A failed ASSERT here only leaves this helper, not the test that called it; a caller has to look
// at HasFatalFailure to stop. An empty mode leaves the permissions the file was created with.
void writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions mode = {}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.close();
    if (mode) {
        ASSERT_TRUE(QFile::setPermissions(path, mode));
    }
}

// A store with settings and a few history rows, closed again.
void makeSoundStore(const QString& dir, int historyRows = 3) {
    // result() blocks until the store is open and throws what the open threw, so a failed set-up
    // can't pass for an empty store.
    auto store = AppDataStore::open(dir).result();
    AppSettings s(store);
    s.setThemeMode(ThemeMode::dark);
    // The setter only starts the write. Waiting for it puts the dark theme in the store before
    // this function returns, and later tests look for that theme to tell a kept store from a new
    // one.
    s.lastWrite().waitForFinished();
    // Rows are added one at a time, so their order is fixed: {"n":0}, {"n":1}, {"n":2} by default.
    for (int i = 0; i < historyRows; ++i)
        store->addHistoryEntry(QByteArray("{\"n\":") + QByteArray::number(i) + '}')
            .waitForFinished();
}

// The databases set aside, without the journals that went with them.
QStringList setAsideNames(const QTemporaryDir& dir) {
    QStringList out;
    // QDir::System is needed because entryList otherwise leaves out FIFOs and links whose target
    // is gone, and both are among the things set aside here.
    for (const QString& n : QDir(dir.path())
                                .entryList({QStringLiteral("crvn_local.db.damaged-*")},
                                           QDir::AllEntries | QDir::System))
        if (!n.endsWith(QStringLiteral("-wal")) && !n.endsWith(QStringLiteral("-shm")))
            out << n;
    return out;
}

// One kind of damage. make prepares the data folder and may put link targets in the second folder;
// check looks at that folder at the end and does nothing unless a case gives its own.
struct Damage {
    const char* name;
    std::function<void(const QTemporaryDir& dir, const QTemporaryDir& outside)> make;
    // What must hold outside the data folder afterwards.
    std::function<void(const QTemporaryDir& outside)> check = [](const QTemporaryDir&) {};
};

}  // namespace

// Every kind of damaged store is set aside beside itself, never deleted and
// never followed, and a new store takes its place that keeps what is written.
TEST(AppDataStore, ADamagedStoreIsSetAsideAndANewOneMade) {
    const QList<Damage> cases{
        {"garbage", [](const QTemporaryDir& d,
                       const QTemporaryDir&) { writeFile(dbPath(d), QByteArray(8192, 'x')); }},
        {"truncated",
         [](const QTemporaryDir& d, const QTemporaryDir&) {
             // The cut falls at half the size plus 100 bytes, so it is never on a page boundary: a
             // file of 8 pages of 4096 bytes, 32768 in all, is left with 16484, which is 4 pages
             // and 100 bytes.
             makeSoundStore(d.path(), 60);
             QFile f(dbPath(d));
             ASSERT_TRUE(f.resize(f.size() / 2 + 100));
             // A log left beside the file could still hold the missing pages and make the store
             // readable, as in the cut checkpoint test below.
             QFile::remove(dbPath(d) + QStringLiteral("-wal"));
             QFile::remove(dbPath(d) + QStringLiteral("-shm"));
         }},
        {"short header",
         [](const QTemporaryDir& d, const QTemporaryDir&) {
             // The size is given because a QByteArray made from a plain string stops at the first
             // NUL, and the NUL is part of the 16-byte SQLite signature. The rest of the 100-byte
             // header is missing.
             writeFile(dbPath(d), QByteArray("SQLite format 3\0", 16));
         }},
        {"fifo",
         [](const QTemporaryDir& d, const QTemporaryDir&) {
             // Opening a FIFO for reading normally blocks until a writer appears, so an open that
             // did not look at the file type first could hang here instead of failing.
             ASSERT_EQ(::mkfifo(QFile::encodeName(dbPath(d)).constData(), 0600), 0);
         }},
        {"link to /dev/zero",
         [](const QTemporaryDir& d, const QTemporaryDir&) {
             // Reading this target never reaches an end, so the link has to be recognised as one
             // and moved by its own name, without reading through it.
             ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), dbPath(d)));
         }},
        {"link to a 0644 file",
         [](const QTemporaryDir& d, const QTemporaryDir& out) {
             const QString target = out.filePath(QStringLiteral("other.db"));
             // The mode is set outright so that the umask has no say in it; the check below
             // compares it bit for bit.
             writeFile(target, "someone else's",
                       QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
             ASSERT_TRUE(QFile::link(target, dbPath(d)));
         },
         [](const QTemporaryDir& out) {
             const QString target = out.filePath(QStringLiteral("other.db"));
             struct stat info {};
             // stat on the target's own path shows what happened to the file itself. A chmod or a
             // truncating open that went through the link would change the mode or the bytes
             // compared next.
             ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
             EXPECT_EQ(info.st_mode & 0777, 0644u);
             QFile f(target);
             ASSERT_TRUE(f.open(QIODevice::ReadOnly));
             EXPECT_EQ(f.readAll(), QByteArray("someone else's"));
         }},
        {"dangling link",
         [](const QTemporaryDir& d, const QTemporaryDir& out) {
             // Opening this path with leave to create would make the missing target, outside the
             // data folder. The check looks for just that file.
             ASSERT_TRUE(QFile::link(out.filePath(QStringLiteral("made-here.db")), dbPath(d)));
         },
         [](const QTemporaryDir& out) {
             EXPECT_FALSE(QFileInfo::exists(out.filePath(QStringLiteral("made-here.db"))));
         }},
        {"link as its journal",
         [](const QTemporaryDir& d, const QTemporaryDir& out) {
             // The database itself is sound here and only its log is a link, yet the store is
             // still expected to be set aside: SQLite would otherwise write its log through the
             // link.
             makeSoundStore(d.path());
             // The link can't be made while a log has that name. The result is not checked because
             // a clean close may already have removed the log.
             QFile::remove(dbPath(d) + QStringLiteral("-wal"));
             ASSERT_TRUE(QFile::link(out.filePath(QStringLiteral("wal")),
                                     dbPath(d) + QStringLiteral("-wal")));
         },
         [](const QTemporaryDir& out) {
             EXPECT_FALSE(QFileInfo::exists(out.filePath(QStringLiteral("wal"))));
         }},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir, outside;
        c.make(dir, outside);
        // An ASSERT inside make returns from that lambda only, so without this the loop would go
        // on with a folder that was never damaged.
        if (::testing::Test::HasFatalFailure())
            return;
        std::shared_ptr<AppDataStore> store;
        // A failed open arrives as an exception from the future. It is caught for each case, so
        // one kind of damage that fails does not hide the results of the others.
        try {
            store = AppDataStore::open(dir.path()).result();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "open failed: " << e.what();
            continue;
        }
        const QStringList aside = setAsideNames(dir);
        // Exactly one: none would mean the old file was deleted or used as it was, two that it was
        // set aside twice.
        ASSERT_EQ(aside.size(), 1) << aside.join(u',').toStdString();
        EXPECT_EQ(QFileInfo(store->setAsidePath()).fileName(), aside[0]);
        EXPECT_FALSE(store->damage().isEmpty());
        // The new store is a plain owner-only file that keeps what is written.
        const QFileInfo made(dbPath(dir));
        EXPECT_TRUE(made.isFile() && !made.isSymLink());
        // Qt reports the current user's rights beside the owner's, so the read and write bits of
        // the user are masked out. What is left must be mode 0600; a group, other or execute bit
        // fails the comparison.
        EXPECT_EQ(made.permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                  QFile::ReadOwner | QFile::WriteOwner);
        AppSettings s(store);
        s.setThemeMode(ThemeMode::light);
        // Waiting on the future rethrows a failed write, so this proves the write went through and
        // not only that it was started.
        EXPECT_NO_THROW(s.lastWrite().waitForFinished());
        EXPECT_NO_THROW(store->addHistoryEntry("{}").waitForFinished());
        // One row, the one just added: nothing is carried over from the old file, not even from
        // the truncated case with its 60 rows.
        EXPECT_EQ(store->loadHistory().result().size(), 1);
        store.reset();
        // The second open shows that the theme reached the disk and that the new store counts as
        // sound, since nothing is set aside this time.
        auto again = AppDataStore::open(dir.path()).result();
        EXPECT_EQ(again->loadAppSettings().result().themeMode, ThemeMode::light);
        EXPECT_TRUE(again->setAsidePath().isEmpty());
        c.check(outside);
    }
}

// A store whose last checkpoint was cut short: its first page already
// counts pages that are still only in the write-ahead log, so the file is
// shorter than its header says, yet SQLite reads it whole. It is kept.
TEST(AppDataStore, AStoreWhoseCheckpointWasCutShortIsKept) {
    // The scene is built in dir, and its files are copied to the second folder while the
    // connection is still open. Closing the last connection normally checkpoints and removes the
    // log, which would undo the state the test needs.
    QTemporaryDir dir, copy;
    makeSoundStore(dir.path());
    qint64 pages = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "cut checkpoint");
        db.setDatabaseName(dbPath(dir));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // With automatic checkpoints off, the filler pages stay in the log and the database file
        // keeps its old length.
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0")));
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode=WAL")));
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE filler (x BLOB)")));
        // 100 blobs of 4000 bytes take about one 4096-byte page each, so the log holds some 100
        // pages the file does not have.
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO filler VALUES (randomblob(4000))")));
        // The count this connection sees includes pages that are only in the log, so it is the
        // size the file would have after a whole checkpoint.
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA page_count")) && q.next());
        pages = q.value(0).toLongLong();
        // The files as a kill in the middle of the checkpoint leaves them:
        // the log whole, the database file not yet grown.
        for (const char* suffix : {"", "-wal"})
            ASSERT_TRUE(QFile::copy(dbPath(dir) + QLatin1String(suffix),
                                    dbPath(copy) + QLatin1String(suffix)));
        db.close();
    }
    QSqlDatabase::removeDatabase("cut checkpoint");
    {
        QFile f(dbPath(copy));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // The precondition of the test: if the file already had its full length, the changed
        // header would describe it rightly and nothing would be tested.
        ASSERT_LT(f.size(), pages * 4096);
        // Bytes 28 to 31 of the SQLite header hold the database size in pages, highest byte first.
        // A count of 300 is written as 0, 0, 1, 44, since 1 * 256 + 44 = 300.
        ASSERT_TRUE(f.seek(28));
        const char count[4] = {static_cast<char>(pages >> 24), static_cast<char>(pages >> 16),
                               static_cast<char>(pages >> 8), static_cast<char>(pages)};
        ASSERT_EQ(f.write(count, 4), 4);
    }
    auto store = AppDataStore::open(copy.path()).result();
    EXPECT_TRUE(setAsideNames(copy).isEmpty());
    EXPECT_TRUE(store->damage().isEmpty());
    EXPECT_EQ(store->loadAppSettings().result().themeMode, ThemeMode::dark);
    EXPECT_EQ(store->loadHistory().result().size(), 3);
}

// A store another connection holds is waited for, then given up: never
// replaced, and what it holds is there once it is free again.
TEST(AppDataStore, AStoreInUseIsNeverTakenForADamagedOne) {
    QTemporaryDir dir;
    makeSoundStore(dir.path());
    const QString holder = QStringLiteral("holder");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), holder);
        db.setDatabaseName(dbPath(dir));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // In WAL mode BEGIN EXCLUSIVE alone still lets other connections read. The exclusive
        // locking mode shuts them out as well, so the open below can't get at the file in either
        // way.
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")));
        ASSERT_TRUE(q.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO history (entry) VALUES ('{}')")));
        // The short limit of 20 ms keeps the test quick. The lock must come out as a failed open;
        // the check after it makes sure it was not handled as damage.
        EXPECT_THROW(
            AppDataStore::open(dir.path(), std::chrono::milliseconds(20)).waitForFinished(),
            std::exception);
        EXPECT_TRUE(setAsideNames(dir).isEmpty());
        // The row inserted above goes with the rollback, so the count at the end is the 3 rows of
        // makeSoundStore and not 4.
        ASSERT_TRUE(q.exec(QStringLiteral("ROLLBACK")));
        db.close();
    }
    QSqlDatabase::removeDatabase(holder);
    auto store = AppDataStore::open(dir.path()).result();
    EXPECT_TRUE(store->setAsidePath().isEmpty());
    EXPECT_EQ(store->loadAppSettings().result().themeMode, ThemeMode::dark);
    EXPECT_EQ(store->loadHistory().result().size(), 3);
}

// The table keeps the newest rows the screens show, whatever an older build
// left in it, and loading reads only those.
TEST(AppDataStore, TheHistoryTableIsKeptToItsBound) {
    QTemporaryDir dir;
    const int older = 30 * AppDataStore::kHistoryRowsKept;
    {
        // This open only creates the tables. The old rows then go in by plain SQL, because
        // addHistoryEntry holds the table to its bound and could not overfill it.
        auto store = AppDataStore::open(dir.path()).result();
        store.reset();
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "old build");
        db.setDatabaseName(dbPath(dir));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // One transaction for all rows; otherwise each insert would be a commit of its own, which
        // is far slower.
        ASSERT_TRUE(db.transaction());
        // A row is its number followed by 200 spaces. The padding gives the table a size worth
        // measuring, and trimmed() brings the number back.
        for (int i = 0; i < older; ++i)
            ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO history (entry) VALUES ('%1%2')")
                                   .arg(i)
                                   .arg(QString(200, u' '))));
        ASSERT_TRUE(db.commit());
        db.close();
    }
    QSqlDatabase::removeDatabase("old build");
    // Counts through a connection of its own, past the store. It returns -1 when the file can't be
    // opened or queried, so a failure is not taken for an empty table.
    const auto rowsOnDisk = [&] {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "counter");
        db.setDatabaseName(dbPath(dir));
        int n = -1;
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT count(*) FROM history")) && q.next())
                n = q.value(0).toInt();
            db.close();
        }
        // The handle has to be let go first, as removeDatabase expects the connection to be out of
        // use.
        db = {};
        QSqlDatabase::removeDatabase("counter");
        return n;
    };
    auto store = AppDataStore::open(dir.path()).result();
    const QList<QByteArray> loaded = store->loadHistory().result();
    ASSERT_EQ(loaded.size(), AppDataStore::kHistoryRowsKept);
    // The newest rows are loaded, oldest first. If 100 were kept, 3000 would be written and the
    // list would run from 2900 to 2999.
    EXPECT_EQ(loaded.first().trimmed(), QByteArray::number(older - AppDataStore::kHistoryRowsKept));
    EXPECT_EQ(loaded.last().trimmed(), QByteArray::number(older - 1));

    // The rows an older build left go, and so does the space they took.
    const auto onDisk = [&] {
        // The log counts too, or rows merely moved between the two files would look like space
        // won. A file that is not there adds 0.
        return QFileInfo(dbPath(dir)).size() +
               QFileInfo(dbPath(dir) + QStringLiteral("-wal")).size();
    };
    const qint64 grown = onDisk();
    store->trimHistory().waitForFinished();
    EXPECT_EQ(rowsOnDisk(), AppDataStore::kHistoryRowsKept);
    // One row in 30 stays, so a quarter leaves ample room for overhead. Deleted rows alone only
    // leave free pages inside a SQLite file; the bound holds only if those pages are given back.
    EXPECT_LT(onDisk(), grown / 4);
    EXPECT_EQ(store->loadHistory().result().first().trimmed(),
              QByteArray::number(older - AppDataStore::kHistoryRowsKept));

    store->addHistoryEntry("new").waitForFinished();
    // The table was full, so the added row must have pushed the oldest one out.
    EXPECT_EQ(rowsOnDisk(), AppDataStore::kHistoryRowsKept);
    EXPECT_EQ(store->loadHistory().result().last(), QByteArray("new"));
}

// A row an older build stored with every name of a huge batch is read back
// with as many names as a row keeps now.
TEST(AppDataStore, AHugeOldRowIsReadBackCut) {
    QTemporaryDir dir;
    AppDataStore::open(dir.path()).waitForFinished();
    TransferHistoryEntry e;
    e.peerName = QStringLiteral("desk");
    e.fileCount = 50'000;
    for (int i = 0; i < e.fileCount; ++i) {
        e.fileNames << QStringLiteral("holiday/photo-%1.jpg").arg(i);
        e.paths << QStringLiteral("/home/u/holiday/photo-%1.jpg").arg(i);
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "old rows");
        db.setDatabaseName(dbPath(dir));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.prepare(QStringLiteral("INSERT INTO history (entry) VALUES (?)")));
        // Bound as a string, the entry is stored as text; a QByteArray would be stored as a blob.
        q.addBindValue(QString::fromUtf8(e.toJson()));
        ASSERT_TRUE(q.exec());
        // A row that can't be parsed must neither stop the load nor be altered or dropped by the
        // cutting.
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO history (entry) VALUES ('not json')")));
        db.close();
    }
    QSqlDatabase::removeDatabase("old rows");
    auto store = AppDataStore::open(dir.path()).result();
    const QList<QByteArray> rows = store->loadHistory().result();
    ASSERT_EQ(rows.size(), 2);
    const auto kept = TransferHistoryEntry::fromJson(rows[0]);
    ASSERT_TRUE(kept);
    // The count stays at 50,000 although the lists are cut, so the size of the batch is not lost
    // with the names.
    EXPECT_EQ(kept->fileCount, e.fileCount);
    EXPECT_EQ(kept->fileNames.size(), AppDataStore::kHistoryRowNames);
    EXPECT_EQ(kept->paths.size(), AppDataStore::kHistoryRowNames);
    // The cut takes names from the end: the last one kept has the index kHistoryRowNames - 1.
    EXPECT_EQ(kept->fileNames.last(),
              QStringLiteral("holiday/photo-%1.jpg").arg(AppDataStore::kHistoryRowNames - 1));
    EXPECT_EQ(rows[1], QByteArray("not json"));
    // Stored cut once start-up is over: later starts read small rows.
    store->trimHistory().waitForFinished();
    store.reset();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "sizes");
    db.setDatabaseName(dbPath(dir));
    ASSERT_TRUE(db.open());
    {
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT max(length(entry)) FROM history")) && q.next());
        // The maximum covers both rows, so the huge one must have been rewritten on disk and not
        // only shortened while loading.
        EXPECT_LE(q.value(0).toLongLong(), AppDataStore::kPlainHistoryRowBytes);
    }
    db.close();
    db = {};
    QSqlDatabase::removeDatabase("sizes");
    store = AppDataStore::open(dir.path()).result();
    // Reading the rewritten row gives the same names as before, so cutting a row a second time
    // takes nothing more away.
    EXPECT_EQ(TransferHistoryEntry::fromJson(store->loadHistory().result()[0])->fileNames,
              kept->fileNames);
}

// A batch of many files keeps a bounded row; its count still tells the batch.
TEST(TransferHistory, ARowKeepsABoundedNumberOfNames) {
    QTemporaryDir dir;
    auto data = AppDataStore::open(dir.path()).result();
    TransferHistoryStore history(data);
    TransferHistoryEntry e;
    e.peerName = QStringLiteral("desk");
    const int many = TransferHistoryEntry::kMaxStoredNames * 5;
    e.fileCount = many;
    for (int i = 0; i < many; ++i) {
        e.fileNames << QStringLiteral("photo-%1.jpg").arg(i);
        e.paths << QStringLiteral("/home/u/photo-%1.jpg").arg(i);
    }
    // One name is far too long by itself, to test the bound on a name's length apart from the
    // bound on their number.
    e.fileNames[0] = QString(100'000, u'n');
    const QFuture<void> added = history.add(e);
    // Processing events while waiting lets work that is due on this thread run; a blocking wait
    // would hold it up.
    while (!added.isFinished())
        QCoreApplication::processEvents();
    const QList<QByteArray> rows = data->loadHistory().result();
    ASSERT_EQ(rows.size(), 1);
    const auto kept = TransferHistoryEntry::fromJson(rows[0]);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->fileCount, many);
    EXPECT_EQ(kept->fileNames.size(), TransferHistoryEntry::kMaxStoredNames);
    EXPECT_EQ(kept->paths.size(), TransferHistoryEntry::kMaxStoredNames);
    EXPECT_EQ(kept->fileNames[0].size(), TransferHistoryEntry::kMaxStoredNameChars);
    // A neighbour of normal length stays whole: only the long name is shortened.
    EXPECT_EQ(kept->fileNames[1], QStringLiteral("photo-1.jpg"));
    // The list in memory is held to the same bound as the stored row.
    EXPECT_EQ(history.items().first().fileNames.size(), TransferHistoryEntry::kMaxStoredNames);
}

// Values read from the store are held to what the settings take when typed:
// an oversized one is dropped and its default stays; the others still load.
TEST(AppDataStore, OversizedSettingsAreDroppedOnLoad) {
    QTemporaryDir dir;
    makeSoundStore(dir.path());
    // 8,388,608 characters. The values are written by plain SQL because the settings' own setters
    // hold to the limits.
    const QString huge(8 * 1024 * 1024, u'a');
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "writer");
        db.setDatabaseName(dbPath(dir));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const char* key :
             {"deviceDisplayName", "receiveDirectory", "relayEndpoint", "locale"}) {
            ASSERT_TRUE(q.prepare(
                QStringLiteral("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)")));
            q.addBindValue(QLatin1String(key));
            q.addBindValue(huge);
            ASSERT_TRUE(q.exec());
        }
        ASSERT_TRUE(
            q.exec(QStringLiteral("INSERT OR REPLACE INTO settings (key, value) VALUES "
                                  "('stunEndpoint', 'stun.example:3478')")));
        db.close();
    }
    QSqlDatabase::removeDatabase("writer");
    auto store = AppDataStore::open(dir.path()).result();
    const AppSettingsValues v = store->loadAppSettings().result();
    EXPECT_TRUE(v.deviceDisplayName.isEmpty());
    EXPECT_TRUE(v.receiveDirectory.isEmpty());
    EXPECT_TRUE(v.relayEndpoint.isEmpty());
    // A dropped locale is no value at all, not an empty one.
    EXPECT_FALSE(v.locale.has_value());
    EXPECT_EQ(v.stunEndpoint, QStringLiteral("stun.example:3478"));
    EXPECT_EQ(v.themeMode, ThemeMode::dark);

    // The longest a setting takes still loads.
    AppSettings s(store);
    s.setDeviceDisplayName(QString(kMaxDisplayNameChars, u'b'));
    // The slash counts towards the limit, so one character fewer follows it and the path has
    // exactly the greatest length allowed.
    s.setReceiveDirectory(u'/' + QString(kMaxDirectoryChars - 1, u'd'));
    s.lastWrite().waitForFinished();
    const AppSettingsValues w = store->loadAppSettings().result();
    EXPECT_EQ(w.deviceDisplayName.size(), kMaxDisplayNameChars);
    EXPECT_EQ(w.receiveDirectory.size(), kMaxDirectoryChars);
}
