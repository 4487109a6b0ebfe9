#pragma once

#include <QAbstractListModel>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "../engine/engine_records.h"
#include "../route/handled_recently.h"

namespace crvn::ui {

class AppDataStore;
class AppSettings;
class EngineApi;
class TransferHistoryStore;
class TrustedDeviceStore;
class Telemetry;
class TelemetryClient;
class TransferForeground;

// Why a copy to the receive folder failed, where the disk said so.
enum class ReceiveDestinationFailure {
    none,
    other,
    fileTooLarge,  // the folder's file system cannot hold a file this large
    diskFull,      // no room left on the folder's disk
};

struct ReceiveExportResult {
    QStringList savedPaths;
    int galleryCount = 0;
    bool denied = false;
    std::optional<QString> destinationError;
    bool retryPending = false;
    bool usedFallback = false;
    // Set with destinationError; the first file's reason when several failed.
    ReceiveDestinationFailure destinationFailure = ReceiveDestinationFailure::none;
};

// The engine's session the snapshot's figures are of: the primary one, else
// the first that runs; none when the figures are the hub's own.
const TransferSessionSnap* transferHeadSession(const TransferSnapshot& snapshot);

struct ReceivedFilesResolver {
    // The batch's files lie in the engine's receive inbox.
    static bool looksLikeInboundReceive(const TransferSnapshot& snapshot);
};

// What the poll drives besides the stores.
struct SessionServices {
    Telemetry* telemetry = nullptr;            // the local event log
    TelemetryClient* usage = nullptr;          // usage reports
    TransferForeground* foreground = nullptr;  // the completion notification
};

// The poll's beat; tests fire it by hand.
class PollTimer {
  public:
    virtual ~PollTimer() = default;
    virtual void start(std::chrono::milliseconds period, std::function<void()> fire) = 0;
    virtual void stop() = 0;
};
std::unique_ptr<PollTimer> makeQtPollTimer();

// The cleaned device list for QML; rows change only when a device does.
class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
  public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        FingerprintRole,
        TrustedRole,
        RemoteTrustedRole,
        OsRole,
        ViaRole,
        StableKeyRole
    };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(devices_.size()); }
    Q_INVOKABLE QVariantMap get(int row) const;

    void setDevices(const QList<DeviceInfo>& devices);
    const QList<DeviceInfo>& devices() const { return devices_; }

  Q_SIGNALS:
    void countChanged();

  private:
    QList<DeviceInfo> devices_;
};

// The UI's main loop: once a second it reads the engine's status, devices and
// transfer snapshot, keeps the latest for the screens and drives what must
// follow the engine's state (history, receive export, trusted list).
// Listeners hear `changed` only when something the screens show changed.
class EngineSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant status READ statusVariant NOTIFY changed)
    Q_PROPERTY(QVariant snapshot READ snapshotVariant NOTIFY changed)
    Q_PROPERTY(QObject* devices READ deviceModel CONSTANT)
    Q_PROPERTY(bool pairingUiBusy READ pairingUiBusy WRITE setPairingUiBusy NOTIFY changed)
    Q_PROPERTY(bool disposed READ disposed NOTIFY changed)
  public:
    using ReceiveExport =
        std::function<QFuture<ReceiveExportResult>(AppSettings&, const TransferSnapshot&)>;
    struct Seams {
        std::unique_ptr<PollTimer> timer;     // a QTimer when none
        std::function<qint64()> clockMicros;  // local time; the system clock when none
        ReceiveExport receiveExport;          // no export when none
        SessionServices services;             // none of them when null
    };
    static constexpr std::chrono::milliseconds kPollPeriod{1000};

    EngineSession(EngineApi& engine, std::shared_ptr<AppDataStore> data,
                  TransferHistoryStore& history, AppSettings& settings, TrustedDeviceStore& trusted,
                  Seams seams = {}, QObject* parent = nullptr);
    ~EngineSession() override;

    void start();
    // Runs one poll unless one is running; either way the running poll.
    QFuture<void> tick();
    Q_INVOKABLE void refresh() { tick(); }
    void dispose();

    const std::optional<EngineStatus>& status() const { return status_; }
    const QList<DeviceInfo>& devices() const { return model_.devices(); }
    const std::optional<TransferSnapshot>& snapshot() const { return snapshot_; }
    // Bytes of the current (or last recorded) batch moved at some point, in
    // any of the engine's attempts at it.
    bool batchMoved() const { return batchMoved_; }
    bool pairingUiBusy() const { return pairingUiBusy_; }
    bool disposed() const { return disposed_; }
    DeviceListModel* deviceModel() { return &model_; }

    Q_INVOKABLE void setPairingUiBusy(bool busy);
    Q_INVOKABLE void markInboundOfferHandled(const QString& key);
    Q_INVOKABLE bool inboundOfferHandledRecently(const QString& key);

    QVariant statusVariant() const;
    QVariant snapshotVariant() const;
    // A snapshot as the screens read it (the `snapshot` property's shape).
    static QVariantMap variantOf(const TransferSnapshot& s);
    static QVariantList sessionsVariant(const TransferSnapshot& s);

    // Device-list cleaning: pure functions over the engine's records.
    static QList<DeviceInfo> rejectLocalDevices(const QList<DeviceInfo>& list,
                                                const QString& localId, const QString& localName);
    static QList<DeviceInfo> stabilizeDevices(const QList<DeviceInfo>& previous,
                                              const QList<DeviceInfo>& fresh);
    static QString deviceStableKey(const DeviceInfo& device);
    static QString normalizeNameKey(const QString& name);
    static QString cleanDisplayName(const QString& name);
    static QString preferStableName(const QString& previous, const QString& fresh);

    static QString deviceSignature(const QList<DeviceInfo>& devices);
    static QString statusSignature(const EngineStatus& s);
    static QString snapshotSignature(const TransferSnapshot& s);
    void markRetry(TransferSnapshot& snapshot);

  Q_SIGNALS:
    void changed();

  private:
    struct Poll;
    void runPoll(std::shared_ptr<Poll> p);
    void afterReads(std::shared_ptr<Poll> p);
    void recordHistory(std::shared_ptr<Poll> p);
    void receiveExport(std::shared_ptr<Poll> p);
    void syncTrusted(std::shared_ptr<Poll> p);
    void usageReporting(std::shared_ptr<Poll> p);
    void completionNotice(std::shared_ptr<Poll> p);
    void watchLine(std::shared_ptr<Poll> p);
    void finish(std::shared_ptr<Poll> p);
    // A read failed: the poll ends there.
    void fail(std::shared_ptr<Poll> p, const QString& error);
    // A later step failed: it costs only its own work and the poll goes on.
    void stepFailed(const QString& error);
    template <typename T, typename Ok, typename Err>
    void await(QFuture<T> future, Ok ok, Err err);
    QDateTime now() const;

    EngineApi& engine_;
    std::shared_ptr<AppDataStore> data_;
    TransferHistoryStore& history_;
    AppSettings& settings_;
    TrustedDeviceStore& trusted_;
    Seams seams_;

    std::optional<EngineStatus> status_;
    std::optional<TransferSnapshot> snapshot_;
    DeviceListModel model_;
    bool pairingUiBusy_ = false;
    bool disposed_ = false;
    bool started_ = false;

    std::optional<QFuture<void>> inFlight_;
    QString deviceSignature_, statusSignature_, snapshotSignature_;
    std::optional<QString> trustedSignature_;
    QString lastExportKey_;
    std::optional<TransferPhase> lastWatchPhase_;
    QString lastWatchLine_;
    std::optional<TransferPhase> lastRecordedPhase_;
    std::optional<bool> outgoing_;
    // The name of the inbound offer last seen pending, until its batch is recorded.
    QString offerName_;
    // The engine's id of the batch last seen, and the names it showed while it
    // ran, until it is recorded: its last snapshot may list neither.
    std::optional<QString> batchId_;
    QStringList batchNames_;
    bool batchMoved_ = false;
    // The batch whose row is the newest: the engine tries a failed batch
    // again under its id, and its next end takes that row's place.
    std::optional<QString> recordedBatchId_;
    // The files of the batch recorded last, as its last snapshot listed them.
    QStringList recordedNames_;
    // The send whose attempts are followed, the bytes it showed last, and
    // whether the attempt it is in is a retry.
    std::optional<QString> attemptBatchId_;
    qint64 attemptBytes_ = 0;
    bool attemptIsRetry_ = false;
    bool telemetryStarted_ = false;
    std::optional<qint64> batchStartedAtMicros_;
    bool foregroundActive_ = false;
    HandledRecently handledOffers_;
};

}  // namespace crvn::ui
