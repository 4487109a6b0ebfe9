#pragma once

#include <QFuture>
#include <QList>
#include <QString>
#include <chrono>
#include <memory>

#include "../common/serial_executor.h"
#include "../settings/app_settings_values.h"

namespace crvn::ui {

struct TrustedDeviceRow {
    QString id;
    QString name;
    QString fingerprintSuffix;
    QString os;
};

// The UI's own SQLite store "crvn_local.db": settings, history entries and a
// copy of the trusted devices. One connection on one worker thread, so writes
// reach the file in the order they were made.
class AppDataStore {
  public:
    static constexpr const char* kFileName = "crvn_local.db";
    // The history rows kept on disk: the newest ones, as many as the screens show.
    static constexpr int kHistoryRowsKept = 100;
    // A row read back holds at most this many file names and paths; a row
    // longer than kPlainHistoryRowBytes is cut to them as it is read.
    static constexpr int kHistoryRowNames = 2000;
    static constexpr int kPlainHistoryRowBytes = 1 << 20;

    // Opens or creates the database in dir; the future fails when it cannot.
    // A damaged file (not a database, cut off, or not a plain file: a link,
    // a FIFO, a device) is renamed beside itself with the time and a new
    // store made in its place; a store another process holds is waited for
    // up to lockWait, then the open fails and the file stays as it is.
    static QFuture<std::shared_ptr<AppDataStore>> open(
        const QString& dir, std::chrono::milliseconds lockWait = std::chrono::seconds(5));
    ~AppDataStore();

    QFuture<AppSettingsValues> loadAppSettings();
    QFuture<void> persistAppSettings(const AppSettingsValues& values);
    QFuture<void> syncTrustedFromEngine(const QList<TrustedDeviceRow>& rows);
    QFuture<QList<TrustedDeviceRow>> loadTrusted();
    // History entries are opaque JSON texts here. Adding one drops the rows
    // beyond kHistoryRowsKept; loading reads only those, oldest first.
    QFuture<void> addHistoryEntry(const QByteArray& json);
    // Puts json in the place of the newest row (adds it when there is none).
    QFuture<void> replaceNewestHistoryEntry(const QByteArray& json);
    QFuture<QList<QByteArray>> loadHistory();
    QFuture<void> clearHistory();
    // Drops the rows beyond kHistoryRowsKept (a table kept by an older build).
    QFuture<void> trimHistory();

    QString path() const { return path_; }
    // Where the damaged file found at open was moved, and why; empty when none was.
    QString setAsidePath() const { return setAside_; }
    QString damage() const { return damage_; }

  private:
    AppDataStore() = default;
    QString path_;
    QString connection_;
    QString setAside_;
    QString damage_;
    std::unique_ptr<SerialExecutor> worker_;
};

}  // namespace crvn::ui
