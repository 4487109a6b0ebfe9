/*
 * Gives tests an engine without a worker, a network or a library behind it: each call returns a
 * future that is already finished, so waiting on one returns at once. A derived test engine
 * overrides the calls its test cares about and builds its answers with the protected helpers ok,
 * ready and failed. The class has no state, so what is passed to a setter does not show up in a
 * later status or list.
 */
#pragma once

#include <QPromise>

#include "core/engine/engine_api.h"
#include "core/engine/engine_error.h"

namespace crvn::ui::testing {

// An engine that answers every call at once and with nothing in particular:
// success, empty documents, a confirmed code, no device forgotten. The tests'
// engines start from it and answer for themselves only what their tests
// look at.
class IdleEngine : public EngineApi {
  public:
    QFuture<void> setDataDir(const QString&) override { return ok(); }
    QFuture<void> setDisplayName(const QString&) override { return ok(); }
    QFuture<void> setDeviceOs(const QString&) override { return ok(); }
    QFuture<void> setConnected(const ConnectedSettings&) override { return ok(); }
    QFuture<void> setRelayEndpoint(const QString&) override { return ok(); }
    QFuture<void> setStunEndpoint(const QString&) override { return ok(); }
    QFuture<void> startDiscovery() override { return ok(); }
    QFuture<void> stopDiscovery() override { return ok(); }
    QFuture<EngineStatus> status() override { return ready(EngineStatus{}); }
    QFuture<QList<DeviceInfo>> listDevices() override { return ready(QList<DeviceInfo>{}); }
    QFuture<TransferSnapshot> transferSnapshot() override { return ready(TransferSnapshot{}); }
    QFuture<QString> exportDiagnostics() override { return ready(QString()); }
    QFuture<void> noteDiscoveredPeer(const QString&, const QString&, const QString&, int,
                                     const QString&, const QString&) override {
        return ok();
    }
    QFuture<void> noteXferInvite(const QString&, const QString&, int, const QString&, qint64,
                                 qint64) override {
        return ok();
    }
    QFuture<DeviceInfo> connectManual(const QString&, int) override { return ready(DeviceInfo{}); }
    QFuture<void> beginPairing(const QString&) override { return ok(); }
    // Any code is accepted, so a test that needs a refused code has to override this call.
    QFuture<bool> confirmSas(const QString&) override { return ready(true); }
    QFuture<void> cancelPairing() override { return ok(); }
    QFuture<QString> exportQrPayload() override { return ready(QString()); }
    QFuture<CrossnetQrExport> exportCrossnetQr() override { return ready(CrossnetQrExport{}); }
    QFuture<void> importQrPayload(const QString&) override { return ok(); }
    QFuture<QList<DeviceInfo>> listTrusted() override { return ready(QList<DeviceInfo>{}); }
    // False is an answer, not a failure: the future still finishes without an exception.
    QFuture<bool> forgetDevice(const QString&) override { return ready(false); }
    QFuture<void> revokeDevice(const QString&) override { return ok(); }
    QFuture<QString> exportTrustVault(const QString&) override { return ready(QString()); }
    QFuture<qint64> importTrustVault(const QString&, const QString&) override {
        // The braces fix the type. A plain 0 would make a QFuture<int>, which does not convert to
        // the declared return type.
        return ready(qint64{0});
    }
    QFuture<void> sendFilesNamed(const QList<SendFileItem>&,
                                 const std::optional<QString>&) override {
        return ok();
    }
    QFuture<void> acceptTransfer() override { return ok(); }
    QFuture<void> rejectTransfer() override { return ok(); }
    QFuture<void> pauseTransfer() override { return ok(); }
    QFuture<void> resumeTransfer() override { return ok(); }
    QFuture<void> cancelTransfer() override { return ok(); }

  protected:
    // Without an argument makeReadyFuture yields a finished QFuture<void>, which has no result to
    // read.
    static QFuture<void> ok() { return QtFuture::makeReadyFuture(); }
    // T is deduced from the argument and becomes the future's type, so the value passed must have
    // exactly the type the override returns.
    template <typename T>
    static QFuture<T> ready(T value) {
        return QtFuture::makeReadyFuture(std::move(value));
    }
    // A call that fails the way the engine's own failures reach the UI.
    template <typename T>
    static QFuture<T> failed(const QString& message) {
        // The exception is stored between start and finish, and waiting on the future or reading
        // its result throws it again. T appears only in the return type, so a caller has to name
        // it, as in failed<bool>(message). The future shares its state with the promise and
        // outlives it.
        QPromise<T> p;
        p.start();
        p.setException(EngineError::state(message));
        p.finish();
        return p.future();
    }
};

}  // namespace crvn::ui::testing
