#pragma once

#include <memory>

#include "../common/serial_executor.h"
#include "crvn_ffi.h"
#include "engine_api.h"

namespace crvn::ui {

// EngineApi over the engine library. Every export runs on one worker thread
// in call order, and a failing call reads the last error in the same task,
// so the window never waits on the engine and each reason belongs to its call.
class NativeEngine final : public EngineApi {
    Q_OBJECT
  public:
    // The fallback code of a failed send the engine gave no reason for.
    static constexpr const char* kSendFailedCode = "E_SEND_FAILED";

    explicit NativeEngine(std::unique_ptr<CrvnFfi> ffi, QObject* parent = nullptr);
    ~NativeEngine() override;

    QFuture<void> setDataDir(const QString& dir) override;
    QFuture<void> setDisplayName(const QString& name) override;
    QFuture<void> setDeviceOs(const QString& os) override;
    QFuture<void> setConnected(const ConnectedSettings& settings) override;
    QFuture<void> setRelayEndpoint(const QString& endpoint) override;
    QFuture<void> setStunEndpoint(const QString& endpoint) override;
    QFuture<void> startDiscovery() override;
    QFuture<void> stopDiscovery() override;
    QFuture<EngineStatus> status() override;
    QFuture<QList<DeviceInfo>> listDevices() override;
    QFuture<TransferSnapshot> transferSnapshot() override;
    QFuture<QString> exportDiagnostics() override;
    QFuture<void> noteDiscoveredPeer(const QString& id, const QString& name, const QString& host,
                                     int port, const QString& fp, const QString& os) override;
    QFuture<void> noteXferInvite(const QString& fromId, const QString& host, int port,
                                 const QString& name, qint64 bytes, qint64 count) override;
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

    // The request text sendFilesNamed hands to the engine.
    static QByteArray sendRequestJson(const QList<SendFileItem>& items,
                                      const std::optional<QString>& peerId);

  private:
    using IntNoArg = int32_t (*)();
    using IntText = int32_t (*)(const char*);
    QFuture<void> checked(IntNoArg (CrvnFfi::*fn)(), const char* label);
    QFuture<void> checked(IntText (CrvnFfi::*fn)(), const QString& arg, const char* label);
    void check(int32_t result, const char* label);
    QString takeLastError();
    // Takes the engine's last error for a call of `label` that returned
    // `result`, logs it as a failed `kind` ("operation", "trust change")
    // and returns it.
    QString logFailure(const char* kind, const char* label, int32_t result);
    // Runs a trust change (forget, revoke) and answers its yes/no result; a
    // negative result throws the engine's own code (E_TRUST_STORE when the
    // trust file could not be written) and is logged with it.
    bool changeTrust(IntText (CrvnFfi::*fn)(), const QByteArray& id, const char* label);

    std::unique_ptr<CrvnFfi> ffi_;
    SerialExecutor worker_{"crvn-ui-engine"};
};

}  // namespace crvn::ui
