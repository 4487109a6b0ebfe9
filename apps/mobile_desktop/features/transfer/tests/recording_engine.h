/*
 * Gives tests an engine whose status, snapshot and device queries return futures already finished
 * with the field values, while the transfer calls and beginPairing pass through record(), which
 * logs the call and then fails, holds or finishes it. A test sets the fields before the call and
 * reads the log afterwards.
 */
#pragma once

#include <QPromise>
#include <QStringList>

#include "tests/idle_engine.h"

namespace crvn::ui::testing {

// An engine that answers what the test set and records the transfer calls.
// `holdNext` keeps the next transfer call pending until release().
class RecordingEngine final : public IdleEngine {
  public:
    EngineStatus statusValue;
    TransferSnapshot snapshotValue;
    QStringList calls;
    QList<DeviceInfo> devicesValue;
    // Compared with the whole logged text, so a pairing failure needs the peer id too, as in
    // "beginPairing peer-1". It stays set until changed.
    QString failCall;  // "accept", "reject", ...: that call fails
    std::shared_ptr<QPromise<void>> held;
    bool holdNext = false;
    int snapshotReads = 0;

    // Needs a call that is being held, since `held` is dereferenced unchecked.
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
    QFuture<QList<DeviceInfo>> listDevices() override {
        return QtFuture::makeReadyFuture(devicesValue);
    }
    QFuture<void> beginPairing(const QString& peerId) override {
        return record(QStringLiteral("beginPairing ") + peerId);
    }

  private:
    QFuture<void> record(const QString& what) {
        calls << what;
        QPromise<void> p;
        p.start();
        if (what == failCall) {
            p.setException(EngineError::state(QStringLiteral("no pending offer")));
            p.finish();
            return p.future();
        }
        // Tested after the failure case, so a failing call leaves `holdNext` set for the following
        // one.
        if (holdNext) {
            holdNext = false;
            // The promise must outlive this function: destroying an unfinished QPromise cancels
            // its future.
            held = std::make_shared<QPromise<void>>(std::move(p));
            return held->future();
        }
        p.finish();
        return p.future();
    }
};

}  // namespace crvn::ui::testing
