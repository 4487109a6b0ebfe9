#pragma once

#include <QPromise>
#include <memory>

#include "core/engine/engine_api.h"
#include "core/engine/engine_error.h"

namespace crvn::ui::testing {

// An engine whose answers the test sets; status can be held back to keep a
// poll in flight, and the reads can be made to fail.
class ScriptedEngine final : public EngineApi {
  public:
    EngineStatus statusValue;
    QList<DeviceInfo> deviceList;
    QList<DeviceInfo> trustedList;
    TransferSnapshot snapshotValue;
    QString diagnostics = QStringLiteral("last_mdns_event= browse ok \n");
    bool holdStatus = false;
    bool failSnapshot = false;
    bool failTrusted = false;
    int statusCalls = 0;
    int trustedCalls = 0;
    std::shared_ptr<QPromise<EngineStatus>> held;

    void releaseStatus() {
        held->addResult(statusValue);
        held->finish();
        held.reset();
    }

    QFuture<EngineStatus> status() override {
        ++statusCalls;
        if (holdStatus) {
            held = std::make_shared<QPromise<EngineStatus>>();
            held->start();
            return held->future();
        }
        return QtFuture::makeReadyFuture(statusValue);
    }
    QFuture<QList<DeviceInfo>> listDevices() override {
        return QtFuture::makeReadyFuture(deviceList);
    }
    QFuture<TransferSnapshot> transferSnapshot() override {
        if (failSnapshot)
            return failed<TransferSnapshot>("snapshot unreadable");
        return QtFuture::makeReadyFuture(snapshotValue);
    }
    QFuture<QList<DeviceInfo>> listTrusted() override {
        ++trustedCalls;
        if (failTrusted)
            return failed<QList<DeviceInfo>>("trusted list unreadable");
        return QtFuture::makeReadyFuture(trustedList);
    }
    QFuture<QString> exportDiagnostics() override { return QtFuture::makeReadyFuture(diagnostics); }

    QFuture<void> setDataDir(const QString&) override { return ok(); }
    QFuture<void> setDisplayName(const QString&) override { return ok(); }
    QFuture<void> setDeviceOs(const QString&) override { return ok(); }
    QFuture<void> setConnected(const ConnectedSettings&) override { return ok(); }
    QFuture<void> setRelayEndpoint(const QString&) override { return ok(); }
    QFuture<void> setStunEndpoint(const QString&) override { return ok(); }
    QFuture<void> startDiscovery() override { return ok(); }
    QFuture<void> stopDiscovery() override { return ok(); }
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
    QFuture<bool> forgetDevice(const QString&) override { return QtFuture::makeReadyFuture(false); }
    QFuture<void> revokeDevice(const QString&) override { return ok(); }
    QFuture<QString> exportTrustVault(const QString&) override {
        return QtFuture::makeReadyFuture(QString());
    }
    QFuture<qint64> importTrustVault(const QString&, const QString&) override {
        return QtFuture::makeReadyFuture(qint64{0});
    }
    // Every send, in call order; a set sendError makes them fail.
    struct Send {
        QList<SendFileItem> items;
        std::optional<QString> peerId;
    };
    QList<Send> sends;
    const char* sendError = nullptr;
    QFuture<void> sendFilesNamed(const QList<SendFileItem>& items,
                                 const std::optional<QString>& peerId) override {
        sends << Send{items, peerId};
        if (sendError)
            return failed<void>(sendError);
        return ok();
    }
    QFuture<void> acceptTransfer() override { return ok(); }
    QFuture<void> rejectTransfer() override { return ok(); }
    QFuture<void> pauseTransfer() override { return ok(); }
    QFuture<void> resumeTransfer() override { return ok(); }
    QFuture<void> cancelTransfer() override { return ok(); }

  private:
    static QFuture<void> ok() { return QtFuture::makeReadyFuture(); }
    template <typename T>
    static QFuture<T> failed(const char* message) {
        QPromise<T> p;
        p.start();
        p.setException(EngineError::state(QString::fromLatin1(message)));
        p.finish();
        return p.future();
    }
};

}  // namespace crvn::ui::testing
