/*
 * Provides an EngineApi that needs no network or storage. Methods with something to simulate read
 * and change the private fields below, and the rest ignore their arguments and return a finished
 * future. The fields carry the state from call to call: beginPairing must come before confirmSas,
 * and setConnected before exportCrossnetQr for the relay setting to count.
 */
#pragma once

#include <functional>

#include "engine_api.h"

namespace crvn::ui {

// EngineApi in memory: one simulated peer after discovery starts, pairing by
// a six-digit code and a simulated transfer that moves on each snapshot.
// UI thread only; every future is already complete when returned.
class MockEngine final : public EngineApi {
    Q_OBJECT
  public:
    // micros since 1970; the pairing code and the QR expiry read it.
    explicit MockEngine(std::function<qint64()> clock = {}, QObject* parent = nullptr);

    QFuture<void> setDataDir(const QString&) override { return done(); }
    // The name is not kept: status() goes on reporting the fixed mock name.
    QFuture<void> setDisplayName(const QString&) override { return done(); }
    QFuture<void> setDeviceOs(const QString&) override { return done(); }
    QFuture<void> setConnected(const ConnectedSettings& settings) override;
    QFuture<void> setRelayEndpoint(const QString&) override { return done(); }
    QFuture<void> setStunEndpoint(const QString&) override { return done(); }
    QFuture<void> startDiscovery() override;
    QFuture<void> stopDiscovery() override;
    QFuture<EngineStatus> status() override;
    QFuture<QList<DeviceInfo>> listDevices() override;
    QFuture<TransferSnapshot> transferSnapshot() override;
    QFuture<QString> exportDiagnostics() override;
    QFuture<void> noteDiscoveredPeer(const QString& id, const QString& name, const QString& host,
                                     int port, const QString& fp, const QString& os) override;
    // Invites are dropped, so transferSnapshot() never lists a pending offer.
    QFuture<void> noteXferInvite(const QString&, const QString&, int, const QString&, qint64,
                                 qint64) override {
        return done();
    }
    QFuture<DeviceInfo> connectManual(const QString& host, int port) override;
    QFuture<void> beginPairing(const QString& peerId) override;
    QFuture<bool> confirmSas(const QString& code) override;
    QFuture<void> cancelPairing() override;
    QFuture<QString> exportQrPayload() override;
    QFuture<CrossnetQrExport> exportCrossnetQr() override;
    QFuture<void> importQrPayload(const QString& text) override;
    QFuture<QList<DeviceInfo>> listTrusted() override;
    QFuture<bool> forgetDevice(const QString& id) override;
    QFuture<void> revokeDevice(const QString& id) override;
    QFuture<QString> exportTrustVault(const QString& passphrase) override;
    QFuture<qint64> importTrustVault(const QString& vault, const QString& passphrase) override;
    QFuture<void> sendFilesNamed(const QList<SendFileItem>& items,
                                 const std::optional<QString>& peerId) override;
    QFuture<void> acceptTransfer() override;
    QFuture<void> rejectTransfer() override;
    QFuture<void> pauseTransfer() override;
    QFuture<void> resumeTransfer() override;
    QFuture<void> cancelTransfer() override;

    // Starts the simulated transfer; raises "E_UNTRUSTED" without a trusted target.
    void sendFiles(const QStringList& paths, const std::optional<QString>& peerId);

    // Both helpers depend on their argument alone, so they can be called without an engine.
    static QString manualFingerprint(const QString& host);
    static QString percentEncode(const QByteArray& utf8);

    // Reading the phase or progress here does not advance the transfer, unlike transferSnapshot().
    TransferPhase phase() const { return phase_; }
    double progress() const { return progress_; }
    // Refers to the live settings, so a later setConnected shows through a reference already held.
    const ConnectedSettings& connected() const { return connected_; }

  private:
    static QFuture<void> done();
    QString pairingCode() const;
    qint64 now() const;
    DeviceInfo connectManualNow(const QString& host, int port);

    // May be empty; now() then uses the system clock.
    std::function<qint64()> clock_;
    ConnectedSettings connected_{};
    bool discoveryRunning_ = false;
    QList<DeviceInfo> devices_;
    // Holds copies of paired devices, so a change to an entry in devices_ does not reach this list
    // by itself.
    QList<DeviceInfo> trusted_;
    // Stays set after a successful confirmSas, so it does not tell whether a pairing is open;
    // pairingSas_ does.
    std::optional<QString> pairingPeerId_;
    // Empty means that no pairing is waiting for its code.
    QString pairingSas_;
    TransferPhase phase_ = TransferPhase::idle;
    // A fraction from 0 to 1, not a percentage.
    double progress_ = 0.0;
};

}  // namespace crvn::ui
