#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace crvn::ui {

enum class TransferPhase { idle, preparing, transferring, paused, completed, failed, canceled };
QString toString(TransferPhase phase);

struct EngineStatus {
    QString version = QStringLiteral("unknown");
    bool discoveryRunning = false;
    bool limitedDiscovery = true;
    qint64 listenPort = 0;
    QString localName;
    QString localId;
    QString pairingSas;
    QString inboundPairingId;
    QString inboundPairingName;
    QString inboundPairingSas;
    QString inboundPairingFp;
    // The device whose request here it withdrew (it cancelled its pairing).
    QString inboundPairingCancelledBy;
    QString outboundPairingAckPack;
    // The device that turned this device's pairing request away.
    QString outboundPairingRejectedBy;
    QString outboundXferPack;
    bool inboundOfferPending = false;
    QString inboundOfferName;
    qint64 inboundOfferBytes = 0;
    QString inboundOfferPeerId;
    QString inboundOfferPeerName;
    QString inboundOfferPeerFp;

    bool hasInboundPairing() const { return !inboundPairingId.isEmpty(); }
    QString inboundOfferKey() const;

    // The listen port default is asked for only when the document lacks one.
    static EngineStatus fromJson(const QByteArray& text,
                                 const std::function<qint64()>& default_port);
};

struct TransferSessionSnap {
    std::optional<QString> id;
    QString direction;
    std::optional<QString> peerId;
    std::optional<QString> peerName;
    TransferPhase phase = TransferPhase::idle;
    std::optional<double> progress;
    std::optional<qint64> bytesPerSecond;
    std::optional<qint64> fileCount;
    std::optional<qint64> totalBytes;
    std::optional<qint64> bytesDone;
    QStringList sessionPaths;
    QStringList sessionNames;
};

struct PendingOfferSnap {
    std::optional<QString> offerId;
    std::optional<QString> peerId;
    std::optional<QString> peerHost;
    std::optional<QString> name;
    std::optional<qint64> size;
};

struct TransferSnapshot {
    TransferPhase phase = TransferPhase::idle;
    double progress = 0.0;
    qint64 bytesPerSecond = 0;
    qint64 fileCount = 0;
    qint64 totalBytes = 0;
    QString peerName;
    QString peerFingerprint;
    QString lastReceivePath;
    QStringList sessionPaths;
    QStringList sessionNames;
    qint64 failedFileCount = 0;
    QString receiveInboxDir;
    qint64 chunksDone = 0;
    qint64 chunksTotal = 0;
    qint64 queuedFileCount = 0;
    QStringList queuedNames;
    QList<TransferSessionSnap> sessions;
    QList<PendingOfferSnap> pendingOffers;
    std::optional<QString> primarySessionId;
    // A send whose attempt failed and that the engine holds to try again:
    // read as preparing, not as the batch's end.
    bool retrying = false;

    static TransferSnapshot fromJson(const QByteArray& text);
};

struct DeviceInfo {
    QString id;
    QString name;
    QString fingerprintSuffix = QStringLiteral("0000");
    bool trusted = false;
    bool remoteTrusted = false;
    std::optional<QString> os;
    QString via;

    static QList<DeviceInfo> listFromJson(const QByteArray& text);
    static QList<DeviceInfo> trustedListFromJson(const QByteArray& text);
    static DeviceInfo manualFromJson(const QByteArray& text);
};

struct SendFileItem {
    QString path;
    QString name;
};

struct ConnectedSettings {
    bool update = false;
    bool crash = false;
    bool analytics = false;
    bool nat = false;
    bool relay = false;

    QJsonObject toJson() const;
    QByteArray toCompactJson() const;
};

struct CrossnetQrExport {
    bool ok = false;
    std::optional<QString> payload;
    std::optional<QString> sessionId;
    std::optional<QString> error;

    static CrossnetQrExport fromJson(const QByteArray& text);
};

// Helpers of the engine's text conventions, shared by both engines.
TransferPhase parsePhase(const std::optional<QString>& text);
// A peer-supplied text as it may be shown: no bidirectional controls.
QString withoutBidiControls(const QString& text);
QString friendlyName(const QString& name);
// Compact JSON with keys in the order given.
QByteArray compactJsonObject(const QList<std::pair<QString, QByteArray>>& raw_members);
QByteArray jsonString(const QString& text);

}  // namespace crvn::ui
