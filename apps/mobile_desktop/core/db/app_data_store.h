#pragma once

#include <QFuture>
#include <QList>
#include <QString>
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

    // Opens or creates the database in dir; the future fails when it cannot.
    static QFuture<std::shared_ptr<AppDataStore>> open(const QString& dir);
    ~AppDataStore();

    QFuture<AppSettingsValues> loadAppSettings();
    QFuture<void> persistAppSettings(const AppSettingsValues& values);
    QFuture<void> syncTrustedFromEngine(const QList<TrustedDeviceRow>& rows);
    QFuture<QList<TrustedDeviceRow>> loadTrusted();
    // History entries are opaque JSON texts here, oldest first.
    QFuture<void> addHistoryEntry(const QByteArray& json);
    QFuture<QList<QByteArray>> loadHistory();
    QFuture<void> clearHistory();

    QString path() const { return path_; }

  private:
    AppDataStore() = default;
    QString path_;
    QString connection_;
    std::unique_ptr<SerialExecutor> worker_;
};

}  // namespace crvn::ui
