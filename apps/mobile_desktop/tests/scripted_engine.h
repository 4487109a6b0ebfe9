/*
 * Stands in for a real engine in tests: each override answers from public fields that the test may
 * change between calls, and counters and a send log record what was asked. Futures come back
 * already finished, except a status call made while holdStatus is set, which stays open until
 * releaseStatus().
 */
#pragma once

#include <QPromise>
#include <memory>

#include "idle_engine.h"

namespace crvn::ui::testing {

// An engine whose answers the test sets; status can be held back to keep a
// poll in flight, and the reads can be made to fail.
class ScriptedEngine final : public IdleEngine {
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
    // Set while a status call is held back. A second held call replaces the promise, so just the
    // newest one can be released.
    std::shared_ptr<QPromise<EngineStatus>> held;

    // Needs a held status call, since held is dereferenced unchecked. The answer is statusValue as
    // it stands now, not as it was when asked. holdStatus stays set, so the next call is held
    // again.
    void releaseStatus() {
        held->addResult(statusValue);
        held->finish();
        held.reset();
    }

    QFuture<EngineStatus> status() override {
        // Counted before the hold, so a call still in flight is included.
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
            return failed<TransferSnapshot>(QStringLiteral("snapshot unreadable"));
        return QtFuture::makeReadyFuture(snapshotValue);
    }
    QFuture<QList<DeviceInfo>> listTrusted() override {
        ++trustedCalls;
        if (failTrusted)
            return failed<QList<DeviceInfo>>(QStringLiteral("trusted list unreadable"));
        return QtFuture::makeReadyFuture(trustedList);
    }
    QFuture<QString> exportDiagnostics() override { return QtFuture::makeReadyFuture(diagnostics); }

    // Every send, in call order; a set sendError makes them fail.
    struct Send {
        QList<SendFileItem> items;
        std::optional<QString> peerId;
    };
    QList<Send> sends;
    // Just the pointer is stored, so the text must outlive the sends; a string literal does.
    const char* sendError = nullptr;
    QFuture<void> sendFilesNamed(const QList<SendFileItem>& items,
                                 const std::optional<QString>& peerId) override {
        // Logged before the error check, so failed sends appear in the list too.
        sends << Send{items, peerId};
        if (sendError)
            return failed<void>(QString::fromLatin1(sendError));
        return ok();
    }
};

}  // namespace crvn::ui::testing
