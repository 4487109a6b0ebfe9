#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QVariant>

#include "core/engine/engine_api.h"
#include "core/history/transfer_history.h"
#include "core/settings/app_settings.h"
#include "device_helpers.h"

namespace crvn::ui {
class EngineApi;
}

namespace crvn::ui::devices {

// Shared by the pairing screen and sheets: whether this device's pairing
// slot may be cancelled without answering an unrelated peer's request.
bool cancelWouldRejectOther(const std::optional<EngineStatus>& status, const QString& peerId);
// The peer of `peerId` (or, with a known fingerprint, the one carrying it)
// is listed as trusted.
bool peerListedTrusted(const QList<DeviceInfo>& devices, const QString& peerId,
                       const QString& fingerprint);

// The pairing screen: starts pairing with the one peer the user chose, shows
// the SAS with its 120-second lifetime and this device's QR text, and waits
// for the engine to list the peer as trusted.
class PairingController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString peerId READ peerId WRITE setPeerId NOTIFY changed)
    Q_PROPERTY(QString peerName READ peerName WRITE setPeerName NOTIFY changed)
    Q_PROPERTY(QString peerFingerprint MEMBER routeFingerprint_ NOTIFY changed)
    Q_PROPERTY(bool autoConfirm MEMBER autoConfirm_ NOTIFY changed)
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(QString sas READ sas NOTIFY changed)
    Q_PROPERTY(QString qrPayload READ qrPayload NOTIFY changed)
    Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
    Q_PROPERTY(bool waitingForPeer READ waitingForPeer NOTIFY changed)
    Q_PROPERTY(bool peerMissing READ peerMissing NOTIFY changed)
  public:
    enum class Phase { showSas, trusted, expired, declined };
    explicit PairingController(QObject* parent = nullptr);
    ~PairingController() override;

    void attach(EngineApi* engine, EngineSession* session);

    Q_INVOKABLE void start();
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void reinitiate();
    // Close, Close button and a refused back action.
    Q_INVOKABLE void close();

    QString peerId() const { return peerId_.value_or(QString()); }
    void setPeerId(const QString& id) { routePeerId_ = id; }
    QString peerName() const { return peerName_; }
    void setPeerName(const QString& n) { routePeerName_ = n; }
    QString phase() const;
    Phase phaseValue() const { return phase_; }
    QString sas() const { return sas_; }
    QString qrPayload() const { return qr_; }
    int secondsLeft() const { return secondsLeft_; }
    bool waitingForPeer() const { return waiting_; }
    bool peerMissing() const { return peerMissing_; }

  Q_SIGNALS:
    void changed();
    // The screen closes with this result (a QrPairingResult map, or
    // undefined for none).
    void closeRequested(const QVariant& result);

  private:
    void resolveFromContext();
    void startTtl();
    void bootstrap();
    void afterDevice(const DeviceInfo& d);
    void finishBootstrap(bool deviceCase);
    void awaitSas();
    void startTrustPoll();
    void markTrusted();
    // The peer turned the request away: the wait ends and says so.
    bool checkDeclined();

    QPointer<EngineApi> engine_;
    QPointer<EngineSession> session_;
    QString routePeerId_, routePeerName_, routeFingerprint_;
    bool autoConfirm_ = false;
    Phase phase_ = Phase::showSas;
    QString sas_, qr_;
    std::optional<QString> peerId_;
    QString peerName_;
    int secondsLeft_ = 120;
    bool waiting_ = false;
    bool popped_ = false;
    bool closing_ = false;
    bool started_ = false;
    bool peerMissing_ = false;
    // This screen began the pairing now in the engine's slot.
    bool ownsPairing_ = false;
    int generation_ = 0;
    std::unique_ptr<DeviceTimer> ttl_, poll_;
    QMetaObject::Connection sasWatch_;
};

// The outbound pairing sheet (narrow windows).
class PairingSheetController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap device READ device WRITE setDevice NOTIFY changed)
    Q_PROPERTY(QString sas READ sas NOTIFY changed)
    Q_PROPERTY(QString qrPayload READ qrPayload NOTIFY changed)
    Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool started READ started NOTIFY changed)
    Q_PROPERTY(bool declined READ declined NOTIFY changed)
  public:
    explicit PairingSheetController(QObject* parent = nullptr);
    ~PairingSheetController() override;
    void attach(EngineApi* engine, EngineSession* session);

    Q_INVOKABLE void start();
    Q_INVOKABLE void dismiss();

    QVariantMap device() const { return device_; }
    void setDevice(const QVariantMap& d) {
        device_ = d;
        Q_EMIT changed();
    }
    QString sas() const { return sas_; }
    QString qrPayload() const { return qr_; }
    int secondsLeft() const { return secondsLeft_; }
    bool loading() const { return loading_; }
    bool started() const { return started_; }
    bool declined() const { return declined_; }
    bool done() const { return done_; }

  Q_SIGNALS:
    void changed();
    void closeRequested(bool result);

  private:
    void trustCheck();
    QString id() const { return device_.value(QStringLiteral("id")).toString(); }
    QPointer<EngineApi> engine_;
    QPointer<EngineSession> session_;
    QVariantMap device_;
    QString sas_, qr_;
    int secondsLeft_ = 120;
    bool loading_ = true, started_ = false, done_ = false, begun_ = false, declined_ = false;
    std::unique_ptr<DeviceTimer> countdown_;
};

// The sheet for a pairing request a peer started.
class InboundPairingController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString peerId MEMBER peerId_ NOTIFY changed)
    Q_PROPERTY(QString peerName MEMBER peerName_ NOTIFY changed)
    Q_PROPERTY(QString sas MEMBER sas_ NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool peerCancelled READ peerCancelled NOTIFY changed)
  public:
    explicit InboundPairingController(QObject* parent = nullptr);
    void attach(EngineApi* engine, EngineSession* session);

    // Follows the session: a request its sender withdraws can no longer be
    // confirmed, and the sheet says so.
    Q_INVOKABLE void watch();
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void reject();
    bool busy() const { return busy_; }
    bool peerCancelled() const { return peerCancelled_; }

  Q_SIGNALS:
    void changed();
    void closeRequested(bool result);

  private:
    void resolve();
    QPointer<EngineApi> engine_;
    QPointer<EngineSession> session_;
    void checkCancelled();
    QString peerId_, peerName_, sas_;
    bool busy_ = false;
    bool peerCancelled_ = false;
};

}  // namespace crvn::ui::devices
