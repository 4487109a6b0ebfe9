#include "app_data_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAtomicInt>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "../log/crvn_log.h"

namespace crvn::ui {
namespace {

// An SQL failure, sorted by what start-up does about it.
struct StoreError : std::runtime_error {
    enum class Kind { other, damaged, locked };
    StoreError(const std::string& text, Kind k) : std::runtime_error(text), kind(k) {}
    Kind kind;
};

StoreError::Kind kindOf(const QSqlError& err) {
    // SQLite's primary result codes; the extended ones keep them in the low byte.
    constexpr int kBusy = 5, kLocked = 6, kCorrupt = 11, kNotADatabase = 26;
    bool ok = false;
    const int code = err.nativeErrorCode().toInt(&ok) & 0xff;
    if (!ok)
        return StoreError::Kind::other;
    if (code == kCorrupt || code == kNotADatabase)
        return StoreError::Kind::damaged;
    if (code == kBusy || code == kLocked)
        return StoreError::Kind::locked;
    return StoreError::Kind::other;
}

[[noreturn]] void fail(const QString& what, const QSqlError& err) {
    throw StoreError((what + QStringLiteral(": ") + err.text()).toStdString(), kindOf(err));
}

QSqlQuery exec(QSqlDatabase& db, const QString& sql, const QVariantList& binds = {}) {
    QSqlQuery q(db);
    if (!q.prepare(sql))
        fail(sql, q.lastError());
    for (const QVariant& b : binds)
        // An empty text is stored as "", never as NULL.
        q.addBindValue(b.typeId() == QMetaType::QString && b.toString().isNull()
                           ? QVariant(QStringLiteral(""))
                           : b);
    if (!q.exec())
        fail(sql, q.lastError());
    return q;
}

const std::array<const char*, 2> kCompanions{"-wal", "-shm"};

std::optional<struct stat> entryAt(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

quint32 bigEndian(const unsigned char* p, int n) {
    quint32 v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// What is wrong with the database file and its companions before SQLite
// sees them: anything but a plain file (a link, a FIFO, a device) is never
// opened, and a file shorter than its own header says was cut off.
std::optional<QString> damageBeforeOpening(const QString& path) {
    for (const QString& p :
         {path, path + QLatin1String(kCompanions[0]), path + QLatin1String(kCompanions[1])}) {
        const auto info = entryAt(p);
        if (info && !S_ISREG(info->st_mode))
            return QFileInfo(p).fileName() + (S_ISLNK(info->st_mode)
                                                  ? QStringLiteral(" is a link")
                                                  : QStringLiteral(" is not a plain file"));
    }
    const auto info = entryAt(path);
    if (!info || info->st_size == 0)
        return std::nullopt;
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;  // SQLite reports what it cannot open
    unsigned char header[100];
    const ssize_t got = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof header))
        return QStringLiteral("shorter than a database header");
    if (std::memcmp(header, "SQLite format 3", 16) != 0)
        return QStringLiteral("file is not a database");
    const quint32 rawPage = bigEndian(header + 16, 2);
    const qint64 pageSize = rawPage == 1 ? 65536 : rawPage;
    const bool countValid = bigEndian(header + 24, 4) == bigEndian(header + 92, 4);
    const qint64 pages = bigEndian(header + 28, 4);
    // With a write-ahead log beside it the file alone is not the database: a
    // checkpoint cut short leaves its first page counting pages that are
    // still only in the log, which SQLite reads whole. The size rule holds
    // only for a file that stands alone.
    const auto wal = entryAt(path + QLatin1String(kCompanions[0]));
    const bool standsAlone = !wal || wal->st_size == 0;
    if (standsAlone && countValid && pageSize >= 512 && pages > 0 &&
        info->st_size < pages * pageSize)
        return QStringLiteral("cut off at %1 of %2 bytes").arg(info->st_size).arg(pages * pageSize);
    return std::nullopt;
}

// Renames the database and its companions beside it, stamped with the time;
// never deletes them and never follows a link. Returns the database's new path.
QString setAside(const QString& path) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; entryAt(aside) || entryAt(aside + QLatin1String(kCompanions[0])); ++n)
        aside = path + QStringLiteral(".damaged-") + stamp + u'-' + QString::number(n);
    const auto move = [](const QString& from, const QString& to) {
        if (!entryAt(from))
            return;
        if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
            throw std::runtime_error("cannot set aside " + from.toStdString() + ": " +
                                     std::strerror(errno));
    };
    move(path, aside);
    for (const char* suffix : kCompanions)
        move(path + QLatin1String(suffix), aside + QLatin1String(suffix));
    return aside;
}

// The store holds peer names and ids: owner-only. SQLite gives its journal
// files the database file's bits, so those follow. The mode is changed on
// the file itself, never through a link.
void createOwnerOnly(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path.toStdString() + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600)
        (void)::fchmod(fd, 0600);
    ::close(fd);
}

void closeConnection(const QString& name) {
    {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

void openConnection(const QString& path, const QString& name, std::chrono::milliseconds lockWait) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    // Another process holding the store is waited for this long, then the
    // open fails: a store in use is never taken for a damaged one.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(lockWait.count()));
    if (!db.open())
        fail(QStringLiteral("open ") + path, db.lastError());
    exec(db, QStringLiteral("PRAGMA journal_mode=WAL"));
    exec(db,
         QStringLiteral(
             "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
    exec(db, QStringLiteral("CREATE TABLE IF NOT EXISTS history (seq INTEGER PRIMARY KEY "
                            "AUTOINCREMENT, entry TEXT NOT NULL)"));
    exec(db, QStringLiteral(
                 "CREATE TABLE IF NOT EXISTS trusted (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                 "fingerprint_suffix TEXT NOT NULL, os TEXT NOT NULL)"));
    // What start-up reads next, walked once here so damage inside the tables
    // is found while the file can still be set aside.
    for (const QString& sql :
         {QStringLiteral("SELECT key, length(value) FROM settings"),
          QStringLiteral("SELECT id, name, fingerprint_suffix, os FROM trusted"),
          QStringLiteral("SELECT seq, typeof(entry) FROM history ORDER BY seq DESC LIMIT %1")
              .arg(AppDataStore::kHistoryRowsKept)}) {
        QSqlQuery q = exec(db, sql);
        while (q.next()) {
        }
        if (q.lastError().isValid())
            fail(sql, q.lastError());
    }
}

// The longest value a setting takes, in UTF-16 units as the screens count.
qsizetype maxSettingChars(const QString& key) {
    if (key == QLatin1String("deviceDisplayName"))
        return kMaxDisplayNameChars;
    if (key == QLatin1String("receiveDirectory"))
        return kMaxDirectoryChars;
    if (key == QLatin1String("relayEndpoint") || key == QLatin1String("stunEndpoint"))
        return kMaxEndpointChars;
    return kMaxShortSettingChars;
}

// A history row with its file names and paths cut to the first ones: two
// binds, the number of each kept.
constexpr const char* kCutRow =
    "json_set(entry, '$.fileNames', (SELECT json_group_array(value) FROM (SELECT value FROM "
    "json_each(entry, '$.fileNames') LIMIT ?)), '$.paths', (SELECT json_group_array(value) "
    "FROM (SELECT value FROM json_each(entry, '$.paths') LIMIT ?)))";

// Rows beyond the newest ones kept are never shown again: they go. Returns
// how many went.
int trimHistoryTable(QSqlDatabase& db) {
    return exec(db,
                QStringLiteral("DELETE FROM history WHERE seq < (SELECT seq FROM history ORDER "
                               "BY seq DESC LIMIT 1 OFFSET ?)"),
                {AppDataStore::kHistoryRowsKept - 1})
        .numRowsAffected();
}

QString boolText(bool b) {
    return b ? QStringLiteral("1") : QStringLiteral("0");
}

// Runs body inside one transaction; a failure rolls it back and is raised.
template <typename F>
void inTransaction(QSqlDatabase& db, F body) {
    if (!db.transaction())
        fail(QStringLiteral("begin"), db.lastError());
    try {
        body();
    } catch (...) {
        db.rollback();
        throw;
    }
    if (!db.commit()) {
        const QSqlError err = db.lastError();
        db.rollback();
        fail(QStringLiteral("commit"), err);
    }
}

}  // namespace

QFuture<std::shared_ptr<AppDataStore>> AppDataStore::open(const QString& dir,
                                                          std::chrono::milliseconds lockWait) {
    static QAtomicInt serial;
    std::shared_ptr<AppDataStore> store(new AppDataStore);
    store->path_ = QDir(dir).filePath(QLatin1String(kFileName));
    store->connection_ = QStringLiteral("crvn_local_%1").arg(serial.fetchAndAddRelaxed(1));
    store->worker_ = std::make_unique<SerialExecutor>("crvn-ui-db");
    return store->worker_->run([store, lockWait]() {
        if (!QDir().mkpath(QFileInfo(store->path_).absolutePath()))
            throw std::runtime_error("cannot create " + store->path_.toStdString());
        std::optional<QString> damage = damageBeforeOpening(store->path_);
        for (int attempt = 0;; ++attempt) {
            if (damage) {
                store->setAside_ = setAside(store->path_);
                store->damage_ = *damage;
                CrvnLog::e(QStringLiteral("settings"), QStringLiteral("data store unreadable (") +
                                                           *damage +
                                                           QStringLiteral("), set aside as ") +
                                                           QFileInfo(store->setAside_).fileName() +
                                                           QStringLiteral("; a new one was made"));
            }
            createOwnerOnly(store->path_);
            try {
                openConnection(store->path_, store->connection_, lockWait);
                return store;
            } catch (const StoreError& error) {
                closeConnection(store->connection_);
                if (error.kind == StoreError::Kind::locked)
                    throw std::runtime_error("the data store is in use by another process: " +
                                             std::string(error.what()));
                // A file SQLite itself calls damaged is set aside once; a new
                // file it cannot use is not this file's fault.
                if (error.kind != StoreError::Kind::damaged || attempt > 0)
                    throw;
                damage = QString::fromStdString(error.what());
            }
        }
    });
}

AppDataStore::~AppDataStore() {
    if (!worker_)
        return;
    const QString name = connection_;
    auto close = [name] {
        {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (db.isValid())
                db.close();
        }
        QSqlDatabase::removeDatabase(name);
    };
    if (worker_->onWorker())
        close();
    else
        worker_->run(close).waitForFinished();
}

QFuture<AppSettingsValues> AppDataStore::loadAppSettings() {
    return worker_->run([name = connection_] {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        // A value longer than any setting takes is not even handed to Qt.
        QSqlQuery q =
            exec(db,
                 QStringLiteral("SELECT key, CASE WHEN length(CAST(value AS BLOB)) <= ? "
                                "THEN value END, length(CAST(value AS BLOB)) FROM settings"),
                 {4 * kMaxSettingChars});
        AppSettingsValues v;
        while (q.next()) {
            const QString key = q.value(0).toString();
            const QString value = q.value(1).toString();
            if (q.value(1).isNull() || value.size() > maxSettingChars(key)) {
                // Held to what the settings screens take: the default stays.
                CrvnLog::e(QStringLiteral("settings"),
                           QStringLiteral("stored setting ") + key.left(64) +
                               QStringLiteral(" dropped: %1 bytes, more than it can hold")
                                   .arg(q.value(2).toLongLong()));
                continue;
            }
            const bool on = value == QLatin1String("1");
            if (key == QLatin1String("locale"))
                v.locale = UiLocale::fromTag(value);
            else if (key == QLatin1String("themeMode"))
                v.themeMode = themeModeFrom(value);
            else if (key == QLatin1String("onboardingCompleted"))
                v.onboardingCompleted = on;
            else if (key == QLatin1String("saveToGallery"))
                v.saveToGallery = on;
            else if (key == QLatin1String("connectedUpdate"))
                v.connectedUpdate = on;
            else if (key == QLatin1String("connectedCrash"))
                v.connectedCrash = on;
            else if (key == QLatin1String("connectedAnalytics"))
                v.connectedAnalytics = on;
            else if (key == QLatin1String("connectedNat"))
                v.connectedNat = on;
            else if (key == QLatin1String("connectedRelay"))
                v.connectedRelay = on;
            else if (key == QLatin1String("relayEndpoint"))
                v.relayEndpoint = value;
            else if (key == QLatin1String("stunEndpoint"))
                v.stunEndpoint = value;
            else if (key == QLatin1String("deviceDisplayName"))
                v.deviceDisplayName = value;
            else if (key == QLatin1String("receiveDirectory"))
                v.receiveDirectory = value;
        }
        return v;
    });
}

QFuture<void> AppDataStore::persistAppSettings(const AppSettingsValues& v) {
    return worker_->run([name = connection_, v] {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        const QList<std::pair<QString, QString>> rows{
            {QStringLiteral("locale"), v.locale ? v.locale->toTag() : QString()},
            {QStringLiteral("themeMode"), toString(v.themeMode)},
            {QStringLiteral("onboardingCompleted"), boolText(v.onboardingCompleted)},
            {QStringLiteral("saveToGallery"), boolText(v.saveToGallery)},
            {QStringLiteral("connectedUpdate"), boolText(v.connectedUpdate)},
            {QStringLiteral("connectedCrash"), boolText(v.connectedCrash)},
            {QStringLiteral("connectedAnalytics"), boolText(v.connectedAnalytics)},
            {QStringLiteral("connectedNat"), boolText(v.connectedNat)},
            {QStringLiteral("connectedRelay"), boolText(v.connectedRelay)},
            {QStringLiteral("relayEndpoint"), v.relayEndpoint},
            {QStringLiteral("stunEndpoint"), v.stunEndpoint},
            {QStringLiteral("deviceDisplayName"), v.deviceDisplayName},
            {QStringLiteral("receiveDirectory"), v.receiveDirectory}};
        inTransaction(db, [&] {
            for (const auto& [key, value] : rows)
                exec(db,
                     QStringLiteral("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)"),
                     {key, value});
        });
    });
}

QFuture<void> AppDataStore::syncTrustedFromEngine(const QList<TrustedDeviceRow>& rows) {
    return worker_->run([name = connection_, rows] {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        inTransaction(db, [&] {
            exec(db, QStringLiteral("DELETE FROM trusted"));
            for (const auto& r : rows)
                exec(db,
                     QStringLiteral("INSERT OR REPLACE INTO trusted (id, name, fingerprint_suffix, "
                                    "os) VALUES (?, ?, ?, ?)"),
                     {r.id, r.name, r.fingerprintSuffix, r.os});
        });
    });
}

QFuture<QList<TrustedDeviceRow>> AppDataStore::loadTrusted() {
    return worker_->run([name = connection_] {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        QSqlQuery q = exec(
            db,
            QStringLiteral("SELECT id, name, fingerprint_suffix, os FROM trusted ORDER BY rowid"));
        QList<TrustedDeviceRow> out;
        while (q.next())
            out << TrustedDeviceRow{q.value(0).toString(), q.value(1).toString(),
                                    q.value(2).toString(), q.value(3).toString()};
        return out;
    });
}

QFuture<void> AppDataStore::addHistoryEntry(const QByteArray& json) {
    return worker_->run([name = connection_, json] {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        inTransaction(db, [&] {
            exec(db, QStringLiteral("INSERT INTO history (entry) VALUES (?)"),
                 {QString::fromUtf8(json)});
            trimHistoryTable(db);
        });
    });
}

QFuture<void> AppDataStore::replaceNewestHistoryEntry(const QByteArray& json) {
    return worker_->run([name = connection_, json] {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        inTransaction(db, [&] {
            const int updated = exec(db,
                                     QStringLiteral("UPDATE history SET entry = ? WHERE seq = "
                                                    "(SELECT MAX(seq) FROM history)"),
                                     {QString::fromUtf8(json)})
                                    .numRowsAffected();
            if (updated == 0)
                exec(db, QStringLiteral("INSERT INTO history (entry) VALUES (?)"),
                     {QString::fromUtf8(json)});
        });
    });
}

QFuture<void> AppDataStore::trimHistory() {
    return worker_->run([name = connection_] {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        int dropped = 0;
        inTransaction(db, [&] {
            dropped = trimHistoryTable(db);
            // Huge rows an older build kept are stored cut, once.
            const int cut =
                exec(db,
                     QStringLiteral("UPDATE history SET entry = ") + QLatin1String(kCutRow) +
                         QStringLiteral(" WHERE length(CAST(entry AS BLOB)) > ? AND "
                                        "json_valid(entry)"),
                     {kHistoryRowNames, kHistoryRowNames, kPlainHistoryRowBytes})
                    .numRowsAffected();
            if (cut > 0)
                dropped += 10 * kHistoryRowsKept + 1;  // their space goes back too
        });
        // A table an older build let grow gives its space back to the disk.
        if (dropped > 10 * kHistoryRowsKept) {
            exec(db, QStringLiteral("VACUUM"));
            exec(db, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
    });
}

QFuture<void> AppDataStore::clearHistory() {
    return worker_->run([name = connection_] {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        exec(db, QStringLiteral("DELETE FROM history"));
    });
}

QFuture<QList<QByteArray>> AppDataStore::loadHistory() {
    return worker_->run([name = connection_] {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        // Only the rows kept are read, newest first from the index of seq. A
        // row an older build stored with every name of a huge batch comes
        // with its names cut to what a row keeps now, cut by SQLite itself.
        QSqlQuery q =
            exec(db,
                 QStringLiteral("SELECT CASE WHEN length(CAST(entry AS BLOB)) <= ? THEN "
                                "entry WHEN json_valid(entry) THEN ") +
                     QLatin1String(kCutRow) +
                     QStringLiteral(" END FROM history ORDER BY seq DESC LIMIT ?"),
                 {kPlainHistoryRowBytes, kHistoryRowNames, kHistoryRowNames, kHistoryRowsKept});
        QList<QByteArray> out;
        while (q.next())
            if (!q.value(0).isNull())
                out.prepend(q.value(0).toString().toUtf8());
        return out;
    });
}

}  // namespace crvn::ui
