/*
 * Declares the engine's operations as pure virtual calls, so callers need no knowledge of the
 * backend behind them. A void future reports only completion or failure, while the others also
 * carry a value, either plain or a record type. Because calls keep their order, setDataDir
 * followed by startDiscovery needs no wait in between for the sequence to hold.
 */
#pragma once

#include <QFuture>
#include <QObject>
#include <optional>

#include "engine_records.h"

namespace crvn::ui {

// The UI's one way to drive the engine. Every operation returns a future
// that completes with the operation's result or its EngineError. Operations
// reach the engine in the order they were called.
class EngineApi : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    virtual QFuture<void> setDataDir(const QString& dir) = 0;
    virtual QFuture<void> setDisplayName(const QString& name) = 0;
    virtual QFuture<void> setDeviceOs(const QString& os) = 0;
    virtual QFuture<void> setConnected(const ConnectedSettings& settings) = 0;
    virtual QFuture<void> setRelayEndpoint(const QString& endpoint) = 0;
    virtual QFuture<void> setStunEndpoint(const QString& endpoint) = 0;
    virtual QFuture<void> startDiscovery() = 0;
    virtual QFuture<void> stopDiscovery() = 0;
    virtual QFuture<EngineStatus> status() = 0;
    virtual QFuture<QList<DeviceInfo>> listDevices() = 0;
    virtual QFuture<TransferSnapshot> transferSnapshot() = 0;
    virtual QFuture<QString> exportDiagnostics() = 0;
    virtual QFuture<void> noteDiscoveredPeer(const QString& id, const QString& name,
                                             const QString& host, int port, const QString& fp,
                                             const QString& os) = 0;
    // bytes and count are neighbours of the same type, so swapping them compiles without a
    // warning.
    virtual QFuture<void> noteXferInvite(const QString& fromId, const QString& host, int port,
                                         const QString& name, qint64 bytes, qint64 count) = 0;
    // The native connect export takes a uint16_t, so port must be within 0 to 65535 before it is
    // narrowed: 65616 would become 80.
    virtual QFuture<DeviceInfo> connectManual(const QString& host, int port) = 0;
    virtual QFuture<void> beginPairing(const QString& peerId) = 0;
    // False is a normal result, separate from a future that fails with an EngineError, so callers
    // have to handle both.
    virtual QFuture<bool> confirmSas(const QString& code) = 0;
    virtual QFuture<void> cancelPairing() = 0;
    virtual QFuture<QString> exportQrPayload() = 0;
    virtual QFuture<CrossnetQrExport> exportCrossnetQr() = 0;
    virtual QFuture<void> importQrPayload(const QString& text) = 0;
    virtual QFuture<QList<DeviceInfo>> listTrusted() = 0;
    virtual QFuture<bool> forgetDevice(const QString& id) = 0;
    virtual QFuture<void> revokeDevice(const QString& id) = 0;
    virtual QFuture<QString> exportTrustVault(const QString& passphrase) = 0;
    // The vault text comes first and the passphrase second; both are strings, so the compiler
    // cannot catch a swap.
    virtual QFuture<qint64> importTrustVault(const QString& vault, const QString& passphrase) = 0;
    // An absent peerId is distinct from an empty string.
    virtual QFuture<void> sendFilesNamed(const QList<SendFileItem>& items,
                                         const std::optional<QString>& peerId) = 0;
    // This and the four calls below take no transfer id, so the caller cannot choose which
    // transfer they act on.
    virtual QFuture<void> acceptTransfer() = 0;
    virtual QFuture<void> rejectTransfer() = 0;
    virtual QFuture<void> pauseTransfer() = 0;
    virtual QFuture<void> resumeTransfer() = 0;
    virtual QFuture<void> cancelTransfer() = 0;
};

enum class EngineBackend { native, mock };
inline QString toString(EngineBackend b) {
    // Whatever is not native reads as "mock", so a new enumerator needs its own case here.
    return b == EngineBackend::native ? QStringLiteral("native") : QStringLiteral("mock");
}

}  // namespace crvn::ui
