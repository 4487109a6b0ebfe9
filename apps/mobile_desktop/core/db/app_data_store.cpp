#include "app_data_store.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <stdexcept>

namespace crvn::ui {
namespace {

[[noreturn]] void fail(const QString& what, const QSqlError& err) {
    throw std::runtime_error((what + QStringLiteral(": ") + err.text()).toStdString());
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

QFuture<std::shared_ptr<AppDataStore>> AppDataStore::open(const QString& dir) {
    static QAtomicInt serial;
    std::shared_ptr<AppDataStore> store(new AppDataStore);
    store->path_ = QDir(dir).filePath(QLatin1String(kFileName));
    store->connection_ = QStringLiteral("crvn_local_%1").arg(serial.fetchAndAddRelaxed(1));
    store->worker_ = std::make_unique<SerialExecutor>("crvn-ui-db");
    return store->worker_->run([store]() {
        if (!QDir().mkpath(QFileInfo(store->path_).absolutePath()))
            throw std::runtime_error("cannot create " + store->path_.toStdString());
        // The store holds peer names and ids: owner-only. SQLite gives its
        // journal files the database file's bits, so those follow.
        {
            QFile file(store->path_);
            if (file.open(QIODevice::ReadWrite)) {
                constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;
                if (file.permissions() != kOwnerOnly)
                    file.setPermissions(kOwnerOnly);
            }
        }
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), store->connection_);
        db.setDatabaseName(store->path_);
        if (!db.open())
            fail(QStringLiteral("open ") + store->path_, db.lastError());
        exec(db, QStringLiteral("PRAGMA journal_mode=WAL"));
        exec(
            db,
            QStringLiteral(
                "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
        exec(db, QStringLiteral(
                     "CREATE TABLE IF NOT EXISTS history (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "entry TEXT NOT NULL)"));
        exec(db, QStringLiteral(
                     "CREATE TABLE IF NOT EXISTS trusted (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                     "fingerprint_suffix TEXT NOT NULL, os TEXT NOT NULL)"));
        return store;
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
        QSqlQuery q = exec(db, QStringLiteral("SELECT key, value FROM settings"));
        AppSettingsValues v;
        while (q.next()) {
            const QString key = q.value(0).toString();
            const QString value = q.value(1).toString();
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
        exec(db, QStringLiteral("INSERT INTO history (entry) VALUES (?)"),
             {QString::fromUtf8(json)});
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
        QSqlQuery q = exec(db, QStringLiteral("SELECT entry FROM history ORDER BY seq"));
        QList<QByteArray> out;
        while (q.next())
            out << q.value(0).toString().toUtf8();
        return out;
    });
}

}  // namespace crvn::ui
