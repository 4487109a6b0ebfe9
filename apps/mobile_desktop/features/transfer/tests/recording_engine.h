#pragma once

#include <QPromise>
#include <QStringList>

#include "core/engine/engine_api.h"
#include "core/engine/engine_error.h"

namespace crvn::ui::testing {

// An engine that answers what the test set and records the transfer calls.
// `holdNext` keeps the next transfer call pending until release().
class RecordingEngine final : public EngineApi {
  public:
    EngineStatus statusValue;
    TransferSnapshot snapshotValue;
    QStringList calls;
    QString failCall;  // "accept", "reject", ...: that call fails
    std::shared_ptr<QPromise<void>> held;
    bool holdNext = false;
    int snapshotReads = 0;

    void release() {
        held->finish();
        held.reset();
    }

    QFuture<EngineStatus> status() override { return QtFuture::makeReadyFuture(statusValue); }
    QFuture<TransferSnapshot> transferSnapshot() override {
        ++snapshotReads;
        return QtFuture::makeReadyFuture(snapshotValue);
    }
    QFuture<void> acceptTransfer() override { return record(QStringLiteral("accept")); }
    QFuture<void> rejectTransfer() override { return record(QStringLiteral("reject")); }
    QFuture<void> pauseTransfer() override { return record(QStringLiteral("pause")); }
    QFuture<void> resumeTransfer() override { return record(QStringLiteral("resume")); }
    QFuture<void> cancelTransfer() override { return record(QStringLiteral("cancel")); }

    QFuture<void> setDataDir(const QString&) override { return ok(); }
    QFuture<void> setDisplayName(const QString&) override { return ok(); }
    QFuture<void> setDeviceOs(const QString&) override { return ok(); }
    QFuture<void> setConnected(const ConnectedSettings&) override { return ok(); }
    QFuture<void> setRelayEndpoint(const QString&) override { return ok(); }
    QFuture<void> setStunEndpoint(const QString&) override { return ok(); }
    QFuture<void> startDiscovery() override { return ok(); }
    QFuture<void> stopDiscovery() override { return ok(); }
    QFuture<QList<DeviceInfo>> listDevices() override {
        return QtFuture::makeReadyFuture(QList<DeviceInfo>{});
    }
    QFuture<QString> exportDiagnostics() override { return QtFuture::makeReadyFuture(QString()); }
    QFuture<void> noteDiscoveredPeer(const QString&, const QString&, const QString&, int,
                                     const QString&, const QString&) override {
        return ok();
    }
    QFuture<void> noteXferInvite(const QString&, const QString&, int, const QString&, qint64,
                                 qint64) override {
        return ok();
    }
    QFuture<DeviceInfo> connectManual(const QString&, int) override {
        return QtFuture::makeReadyFuture(DeviceInfo{});
    }
    QFuture<void> beginPairing(const QString&) override { return ok(); }
    QFuture<bool> confirmSas(const QString&) override { return QtFuture::makeReadyFuture(true); }
    QFuture<void> cancelPairing() override { return ok(); }
    QFuture<QString> exportQrPayload() override { return QtFuture::makeReadyFuture(QString()); }
    QFuture<CrossnetQrExport> exportCrossnetQr() override {
        return QtFuture::makeReadyFuture(CrossnetQrExport{});
    }
    QFuture<void> importQrPayload(const QString&) override { return ok(); }
    QFuture<QList<DeviceInfo>> listTrusted() override {
        return QtFuture::makeReadyFuture(QList<DeviceInfo>{});
    }
    QFuture<bool> forgetDevice(const QString&) override { return QtFuture::makeReadyFuture(false); }
    QFuture<void> revokeDevice(const QString&) override { return ok(); }
    QFuture<QString> exportTrustVault(const QString&) override {
        return QtFuture::makeReadyFuture(QString());
    }
    QFuture<qint64> importTrustVault(const QString&, const QString&) override {
        return QtFuture::makeReadyFuture(qint64{0});
    }
    QFuture<void> sendFilesNamed(const QList<SendFileItem>&,
                                 const std::optional<QString>&) override {
        return ok();
    }

  private:
    static QFuture<void> ok() { return QtFuture::makeReadyFuture(); }
    QFuture<void> record(const QString& what) {
        calls << what;
        QPromise<void> p;
        p.start();
        if (what == failCall) {
            p.setException(EngineError::state(QStringLiteral("no pending offer")));
            p.finish();
            return p.future();
        }
        if (holdNext) {
            holdNext = false;
            held = std::make_shared<QPromise<void>>(std::move(p));
            return held->future();
        }
        p.finish();
        return p.future();
    }
};

}  // namespace crvn::ui::testing
