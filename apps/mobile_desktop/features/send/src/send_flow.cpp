/*
 * Takes the picked files from the send button to a started transfer. sendAndGo fetches the device
 * list and then the trusted list, and bundles both with the selection in a PendingSend. A known
 * peer or a single trusted candidate goes straight to finishSend; with several, the bundle waits
 * in pendingSend_ until chooseTarget supplies an id. finishSend checks trust, hands staged
 * clipboard texts over to the transfer and starts it. Engine failures along the way end in
 * failSend.
 */
#include <algorithm>

#include "clipboard_staging.h"
#include "core/engine/engine_api.h"
#include "core/engine/engine_error.h"
#include "core/log/crvn_log.h"
#include "corvane/l10n/app_localizations.h"
#include "file_select_controller.h"
#include "core/common/future_util.h"

namespace crvn::ui {

namespace {

QString untrustedText() {
    return T("Cannot send: pair and trust a peer first", "无法发送：请先与对端完成配对受信");
}

}  // namespace

void FileSelectController::sendAndGo() {
    // Copied now and carried through the callbacks, so changes to the selection during the device
    // queries do not alter this send.
    const QList<FileEntry> entries = pickedEntries();
    CrvnLog::files(QStringLiteral("next tap peer=") +
                   (peerId_.isEmpty() ? QStringLiteral("null") : peerId_) +
                   QStringLiteral(" count=") + QString::number(entries.size()) +
                   QStringLiteral(" bytes=") + QString::number(pickedBytes()));
    if (entries.isEmpty()) {
        CrvnLog::files(QStringLiteral("next aborted: empty selection"));
        Q_EMIT toast(T("Select at least one file", "请先勾选要发送的文件"),
                     QStringLiteral("warning"));
        return;
    }
    EngineApi* api = engine();
    if (!api) {
        failSend(QStringLiteral("engine unavailable"));
        return;
    }
    whenDone(api->listDevices(), this, [this, entries](QFuture<QList<DeviceInfo>> df) {
        QList<DeviceInfo> devices;
        try {
            devices = df.result();
        } catch (...) {
            // current_exception yields the error only while it is being handled, so the message
            // has to be made inside the catch block.
            failSend(failureMessage(std::current_exception()));
            return;
        }
        // Fetched again because the engine may have gone while the device query was running.
        EngineApi* api = engine();
        if (!api)
            return;
        whenDone(api->listTrusted(), this, [this, entries, devices](QFuture<QList<DeviceInfo>> tf) {
            QList<TrustedDeviceRecord> rows;
            try {
                for (const DeviceInfo& d : tf.result())
                    rows << TrustedDeviceRecord::fromEngine(d);
            } catch (...) {
                failSend(failureMessage(std::current_exception()));
                return;
            }
            PendingSend send{entries, devices, rows};
            // A screen opened for one peer skips the candidate search; finishSend still checks
            // that this peer can be sent to.
            if (!peerId_.isEmpty()) {
                finishSend(send, peerId_);
                return;
            }
            // Only devices in the current device list are considered, so a trusted record whose
            // device is not listed offers no target.
            QList<DeviceInfo> candidates;
            for (const DeviceInfo& d : devices)
                if (deviceIsTrusted(d, rows))
                    candidates << d;
            if (candidates.isEmpty()) {
                CrvnLog::xfer(
                    QStringLiteral("send blocked: no trusted online peer (generic entry)"));
                Q_EMIT toast(untrustedText(), QStringLiteral("error"));
                return;
            }
            if (candidates.size() == 1) {
                finishSend(send, candidates.first().id);
                return;
            }
            // Stored before the signal, since a directly connected slot may call chooseTarget
            // before the emit returns. A later request replaces a choice still waiting.
            pendingSend_ = send;
            QVariantList list;
            for (const DeviceInfo& d : candidates)
                list << QVariantMap{{QStringLiteral("id"), d.id},
                                    {QStringLiteral("name"), d.name},
                                    {QStringLiteral("os"), d.os.value_or(QString())},
                                    {QStringLiteral("trusted"), d.trusted}};
            Q_EMIT targetPickRequested(list);
        });
    });
}

// Completes a send that waits for a target. Without one waiting, as on a second call for the same
// request, it does nothing.
void FileSelectController::chooseTarget(const QString& id) {
    if (!pendingSend_)
        return;
    // Copied before the reset, which destroys the stored value; a reference would dangle in
    // finishSend. Clearing first also means that one request can start only one send.
    const PendingSend send = *pendingSend_;
    pendingSend_.reset();
    // An empty id stands for a closed picker: the send is dropped without a toast and the
    // selection is left alone.
    if (id.isEmpty()) {
        CrvnLog::files(QStringLiteral("send aborted: target picker dismissed"));
        return;
    }
    finishSend(send, id);
}

// The common last step for fixed, single and chosen targets. Trust is judged from the lists
// fetched at the start of the send, not from a new query.
void FileSelectController::finishSend(const PendingSend& send, const QString& targetId) {
    if (!canSendToPeer(targetId, send.devices, send.rows)) {
        CrvnLog::xfer(
            QStringLiteral("send blocked: selected peer unavailable or no longer trusted peer=") +
            targetId);
        Q_EMIT toast(untrustedText(), QStringLiteral("error"));
        return;
    }
    QList<SendFileItem> items;
    QStringList staged;
    for (const FileEntry& e : send.entries) {
        items << SendFileItem{e.path, e.sendName()};
        // Picks out the files that this screen staged itself; the user's own files must never be
        // released as temporary ones.
        if (stagedClipboard_.contains(e.path))
            staged << e.path;
    }
    CrvnLog::xfer(QStringLiteral("sendFilesNamed start peer=") + targetId +
                  QStringLiteral(" count=") + QString::number(items.size()));
    // Tested before the hand-over, so with no engine the staged texts remain with this screen.
    EngineApi* api = engine();
    if (!api)
        return;
    // The staged texts now belong to the transfer, whatever this screen does.
    ClipboardStaging::instance().releaseAfterTransfer(staged, session());
    // Forgotten here once handed over, so stagedClipboard_ lists only texts that still belong to
    // this screen.
    for (const QString& s : staged)
        stagedClipboard_.removeAll(s);
    whenDone(api->sendFilesNamed(items, targetId), this, [this](QFuture<void> f) {
        try {
            // A void future has no result to read; waiting on it is what rethrows a stored
            // failure. It has already finished here, so this does not block.
            f.waitForFinished();
        } catch (...) {
            failSend(failureMessage(std::current_exception()));
            return;
        }
        CrvnLog::xfer(QStringLiteral("sendFilesNamed ok → navigate transfer"));
        CrvnLog::files(QStringLiteral("sendFilesNamed ok → navigate transfer"));
        Q_EMIT sendStarted();
    });
}

// The log keeps the raw error, while the toast shows the wording that sendFailureText derives from
// it.
void FileSelectController::failSend(const QString& error) {
    CrvnLog::files(QStringLiteral("sendFiles failed: ") + error + QLatin1Char('\n'));
    Q_EMIT toast(sendFailureText(error), QStringLiteral("error"));
}

}  // namespace crvn::ui
