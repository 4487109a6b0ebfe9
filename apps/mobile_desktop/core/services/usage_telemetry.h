#pragma once

#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "../common/serial_executor.h"
#include "../engine/engine_records.h"
#include "../session/engine_session.h"

class QNetworkAccessManager;

namespace crvn::ui {

// The local event log of finished batches and uncaught UI errors, kept in
// "telemetry.json" in the data directory. It never leaves the device.
class Telemetry : public QObject {
    Q_OBJECT
  public:
    static constexpr qsizetype kMaxEvents = 128;
    static constexpr qsizetype kRecent = 24;
    static constexpr qsizetype kMaxMessage = 400;

    // Without a data directory events are kept in memory only.
    explicit Telemetry(QString dataDir = {}, std::function<qint64()> clockMicros = {},
                       QObject* parent = nullptr);
    ~Telemetry() override;
    static Telemetry& instance();
    // Where the process-wide instance keeps its file; set once at start-up.
    void setDataDir(const QString& dir);

    void recordTransfer(qint64 bytes, const std::optional<QString>& errorCode, qint64 files,
                        bool outgoing, const QString& peerName, const QString& statusName);
    void recordError(const QString& kind, const QString& message);
    QString summaryJson();
    QJsonArray events();
    // Completes once every write started before it is on disk.
    QFuture<void> flush();

  private:
    void ensureLoaded();
    void add(QJsonObject event);
    QString nowText() const;

    QString file_;
    std::function<qint64()> clock_;
    bool loaded_ = false;
    QJsonArray events_;
    SerialExecutor writer_{"crvn-telemetry"};
};

// Usage reports to the configured service: the registration, a heartbeat
// every six hours and one report per finished batch. Only while the user's
// "analytics" switch is on; a 401 or 403 answer ends reporting for the run.
class TelemetryClient : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::seconds kHeartbeat{21'600};
    static constexpr std::chrono::milliseconds kConnectTimeout{10'000};
    struct Options {
        QUrl baseUrl;                                                // no reports without one
        std::function<std::unique_ptr<PollTimer>()> heartbeatTimer;  // a QTimer when none
        QString osVersion;                                           // the system's when empty
    };

    explicit TelemetryClient(Options options = {}, QObject* parent = nullptr);
    ~TelemetryClient() override;
    static TelemetryClient& instance();
    void setBaseUrl(const QUrl& url) { options_.baseUrl = url; }
    // The service's address from the environment (CRVN_USAGE_REPORT_URL): an
    // https address, or http to this machine's loopback; anything else is
    // refused so reports never go out in the clear.
    static QUrl baseUrlFromEnvironment();
    static bool acceptableBaseUrl(const QUrl& url);

    QFuture<void> start(const EngineStatus& status);
    QFuture<void> stop();
    QFuture<void> transferEvent(const QString& direction, std::chrono::milliseconds duration,
                                qint64 files, bool ok, qint64 bytes);
    bool disabled() const { return disabled_; }
    bool heartbeatRunning() const { return bool(heartbeat_); }
    static QString batchMessage(const QString& direction, bool ok, qint64 bytes, qint64 seconds);

  private:
    QFuture<bool> post(const QString& path, const QJsonObject& body);
    QJsonObject deviceBody(const EngineStatus& s) const;

    Options options_;
    std::optional<QString> deviceId_;
    std::unique_ptr<PollTimer> heartbeat_;
    bool disabled_ = false;
    QNetworkAccessManager* http_ = nullptr;
};

}  // namespace crvn::ui
