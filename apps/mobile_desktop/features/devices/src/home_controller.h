#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <optional>

#include "core/engine/engine_api.h"
#include "core/history/transfer_history.h"
#include "core/settings/app_settings.h"
#include "device_helpers.h"

namespace crvn::ui {
class AppSettings;
class EngineApi;
class TransferHistoryStore;
}  // namespace crvn::ui

namespace crvn::ui::devices {

// The home screen's state: discovery bootstrap (once per process), the
// session listener with its 5-second scan window, the forced restart and the
// 10-second heartbeat. QML draws from it and calls its actions.
class HomeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList shownDevices READ shownDevices NOTIFY changed)
    Q_PROPERTY(QVariantList offlineTrusted READ offlineTrusted NOTIFY changed)
    Q_PROPERTY(QVariantList recent READ recent NOTIFY changed)
    Q_PROPERTY(int deviceCount READ deviceCount NOTIFY changed)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool limited READ limited NOTIFY changed)
    Q_PROPERTY(bool scanning READ scanning NOTIFY changed)
    Q_PROPERTY(bool scanEndedEmpty READ scanEndedEmpty NOTIFY changed)
    Q_PROPERTY(bool retrying READ retrying NOTIFY changed)
    Q_PROPERTY(QString selectedPeerId READ selectedPeerId NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(QString engineFingerprint READ engineFingerprint NOTIFY changed)
    Q_PROPERTY(QString selfName READ selfName NOTIFY changed)
    Q_PROPERTY(QString selfPlatform READ selfPlatform NOTIFY changed)
    Q_PROPERTY(QVariantMap liveTransfer READ liveTransfer NOTIFY changed)
  public:
    explicit HomeController(QObject* parent = nullptr);
    ~HomeController() override;

    // Tests hand the objects in; QML leaves them to the app context.
    void attach(EngineApi* engine, EngineSession* session, TrustedDeviceStore* trusted,
                AppSettings* settings, TransferHistoryStore* history);
    static void resetBootstrapForTests();

    // Initialisation: load self, bootstrap, arm the heartbeat, subscribe.
    Q_INVOKABLE void start();
    Q_INVOKABLE void retryDiscovery();
    // A tap on a shown device: selects it. True when it is trusted.
    Q_INVOKABLE bool selectPeer(const QString& id);
    Q_INVOKABLE bool isTrusted(const QString& id) const;
    // After a pairing route or sheet closed: refresh, then on success select
    // the device and Q_EMIT paired().
    Q_INVOKABLE void pairingFinished(const QString& id, const QString& name, bool paired);
    // After the QR route closed with a pairing result (peer id may be empty).
    Q_INVOKABLE void qrPairingFinished(const QString& peerId, const QString& peerName);
    // Runs one session poll; emits refreshed() when done.
    Q_INVOKABLE void refresh();

    QVariantList shownDevices() const;
    QVariantList offlineTrusted() const;
    QVariantList recent() const;
    int deviceCount() const { return int(shown_.size()); }
    bool ready() const { return lastStatus_.has_value(); }
    bool running() const { return lastStatus_ && lastStatus_->discoveryRunning; }
    bool limited() const { return !lastStatus_ || lastStatus_->limitedDiscovery; }
    bool scanning() const { return scanning_; }
    bool scanEndedEmpty() const { return scanEndedEmpty_; }
    bool retrying() const { return retrying_; }
    QString selectedPeerId() const { return selected_.value_or(QString()); }
    bool canSend() const;
    QString engineFingerprint() const { return fingerprintFor(lastStatus_); }
    QString selfName() const { return identity_ ? identity_->name : QString(); }
    QString selfPlatform() const { return identity_ ? identity_->platform : QString(); }
    QVariantMap liveTransfer() const;

    // The list the screen shows stays when keys, trust and platforms match.
    static bool deviceDisplayEqual(const QList<DeviceInfo>& a, const QList<DeviceInfo>& b);
    static QString heartbeatLine(const QList<DeviceInfo>& list, const EngineStatus& status,
                                 const QString& diagnostics);
    const QList<DeviceInfo>& shown() const { return shown_; }
    // The identity the screen uses; tests set one.
    void setLocalIdentity(const LocalIdentity& id);

  Q_SIGNALS:
    void changed();
    void refreshed();
    // A device became paired (pairing route, sheet or QR): the screen
    // toasts the selection.
    void paired(const QString& peerId, const QString& name);
    // The QR pairing succeeded: the screen asks "Send now?".
    void qrPaired(const QString& peerId, const QString& name);

  private:
    void resolveFromContext();
    void onSession();
    void syncScanDeadline(bool running, bool hasDevices);
    void bootstrap();
    void bootstrapEnded();
    void afterSelfAndRefresh();
    void logHeartbeat();
    void refreshThen(std::function<void()> next);
    QString fingerprintFor(const std::optional<EngineStatus>& s) const;
    QString displayName() const;

    QPointer<EngineApi> engine_;
    QPointer<EngineSession> session_;
    QPointer<TrustedDeviceStore> trusted_;
    QPointer<AppSettings> settings_;
    QPointer<TransferHistoryStore> history_;
    bool started_ = false;

    std::optional<EngineStatus> lastStatus_;
    QList<DeviceInfo> shown_;
    std::optional<QString> selected_;
    bool retrying_ = false;
    std::unique_ptr<DeviceTimer> scanWindow_;
    std::unique_ptr<DeviceTimer> heartbeat_;
    bool scanEndedEmpty_ = false;
    bool scanning_ = false;
    std::optional<LocalIdentity> identity_;
};

}  // namespace crvn::ui::devices
