/*
 * Polls the engine for a snapshot of the transfer and derives from it what the progress screen
 * shows. start() reads once and arms the timer; each reload() replaces the snapshot, starts the
 * receive export the first time a completed inbound batch is seen, and stops the timer when a
 * batch has ended with nothing queued. The export's result then decides the path, label and note
 * of the saved files. The user's actions go to the engine, and a fresh read follows each success.
 */
#include "transfer_progress_controller.h"

#include <QPointer>

#include "await_future.h"
#include "core/context/app_context.h"
#include "core/engine/engine_api.h"
#include "core/log/crvn_log.h"
#include "core/settings/app_settings.h"
#include "transfer_actions.h"
#include "transfer_view.h"

namespace crvn::ui {

TransferProgressController::TransferProgressController(QObject* parent) : QObject(parent) {
    timer_.setInterval(kPollPeriod);
    connect(&timer_, &QTimer::timeout, this, &TransferProgressController::reload);
}

TransferProgressController::ReceiveExport TransferProgressController::sharedReceiveExport(
    AppSettings* settings) {
    // The returned function may outlive the settings. It then gives an empty result in a finished
    // future, so the caller needs no case of its own for it.
    QPointer<AppSettings> guard(settings);
    return [guard](const TransferSnapshot& snapshot, bool force) {
        if (!guard)
            return QtFuture::makeReadyFuture(ReceiveExportResult{});
        return ReceiveExportService::instance().afterTransferComplete(*guard, snapshot, force);
    };
}

void TransferProgressController::resolveEngine() {
    // Either part may have been set beforehand and is then kept. The lookup is repeated by each
    // action and read, so a context that appears later is still picked up.
    if (engine_ && receiveExport_)
        return;
    AppContext* ctx = AppContext::of(this);
    if (!ctx)
        return;
    if (!engine_)
        engine_ = ctx->engine();
    if (!receiveExport_ && ctx->settings())
        receiveExport_ = sharedReceiveExport(ctx->settings());
}

void TransferProgressController::start() {
    resolveEngine();
    // Cleared before the read so that a screen started again after stop() can poll; armTimer()
    // refuses while it is set.
    stopped_ = false;
    reload();
    // Armed even when the first read fails, so the screen keeps trying.
    armTimer();
}

void TransferProgressController::armTimer() {
    if (!autoPoll_ || stopped_)
        return;
    timer_.start();
    Q_EMIT pollingChanged();
}

void TransferProgressController::stop() {
    stopped_ = true;
    timer_.stop();
    Q_EMIT pollingChanged();
}

void TransferProgressController::setAutoPoll(bool on) {
    autoPoll_ = on;
    // Turning polling off stops the timer at once, while turning it on only permits it: the timer
    // itself is started by armTimer().
    if (!on)
        timer_.stop();
    Q_EMIT pollingChanged();
}

void TransferProgressController::reload() {
    resolveEngine();
    if (!engine_)
        return;
    transfer::await(
        this, engine_->transferSnapshot(),
        [this](TransferSnapshot s) {
            snapshot_ = s;
            Q_EMIT snapshotChanged();
            // Polling goes on while files are queued, so a completed phase can be read again 250
            // ms later. The flag is set before the export runs and is not cleared, which keeps
            // this controller to one export.
            if (s.phase == TransferPhase::completed && !exportStarted_ &&
                ReceivedFilesResolver::looksLikeInboundReceive(s)) {
                exportStarted_ = true;
                Q_EMIT exportChanged();
                runReceiveExport(false);
            }
            const bool ended = s.phase == TransferPhase::completed ||
                               s.phase == TransferPhase::failed ||
                               s.phase == TransferPhase::canceled;
            // An ended batch with files still queued is followed by another, so polling goes on:
            // completed with 2 queued keeps the timer, completed with 0 stops it.
            if (ended && s.queuedFileCount == 0) {
                stopped_ = true;
                timer_.stop();
                Q_EMIT pollingChanged();
            }
        },
        [](const QString& error) { transfer::logUncaught(error); });
}

void TransferProgressController::runReceiveExport(bool force) {
    if (!receiveExport_ || !snapshot_)
        return;
    transfer::await(
        this, receiveExport_(*snapshot_, force),
        [this](ReceiveExportResult r) {
            exportResult_ = std::move(r);
            Q_EMIT exportChanged();
        },
        [](const QString& error) { transfer::logUncaught(error); });
}

void TransferProgressController::pause() {
    resolveEngine();
    if (!engine_)
        return;
    CrvnLog::xfer(QStringLiteral("user requested pause"));
    // Reading again at once shows the new phase without waiting for the next poll.
    transfer::await(
        this, engine_->pauseTransfer(), [this] { reload(); },
        [](const QString& e) { transfer::logUncaught(e); });
}

void TransferProgressController::resume() {
    resolveEngine();
    if (!engine_)
        return;
    CrvnLog::xfer(QStringLiteral("user requested resume"));
    transfer::await(
        this, engine_->resumeTransfer(), [this] { reload(); },
        [](const QString& e) { transfer::logUncaught(e); });
}

void TransferProgressController::cancel() {
    resolveEngine();
    if (!engine_)
        return;
    CrvnLog::xfer(QStringLiteral("user requested cancel"));
    // Noted from the last snapshot before the cancel is sent, because the read that follows the
    // cancel replaces that snapshot.
    if (snapshot_)
        noteEndedHere(this, HistoryOutcome::canceledHere, *snapshot_);
    transfer::await(
        this, engine_->cancelTransfer(),
        [this] {
            reload();
            Q_EMIT cancelDone();
        },
        [](const QString& e) { transfer::logUncaught(e); });
}

QVariant TransferProgressController::snapshotVariant() const {
    return snapshot_ ? snapshotToVariant(*snapshot_) : QVariant();
}

QString TransferProgressController::view() const {
    if (!snapshot_)
        return QStringLiteral("preparing");
    switch (snapshot_->phase) {
        case TransferPhase::preparing:
            return QStringLiteral("preparing");
        // Idle counts as active, so the transfer view stays up when the engine reports no running
        // phase; before the first snapshot the view is "preparing".
        case TransferPhase::idle:
        case TransferPhase::transferring:
        case TransferPhase::paused:
            return QStringLiteral("active");
        case TransferPhase::completed:
            return QStringLiteral("completed");
        case TransferPhase::failed:
            return QStringLiteral("failed");
        case TransferPhase::canceled:
            return QStringLiteral("canceled");
    }
    return QStringLiteral("preparing");
}

QString TransferProgressController::openPath() const {
    // The first exported copy is preferred. Until there is one, or when the export saved nothing,
    // the path is where the engine received the last file.
    if (exportResult_ && !exportResult_->savedPaths.isEmpty() &&
        !exportResult_->savedPaths.first().isEmpty())
        return exportResult_->savedPaths.first();
    return snapshot_ ? snapshot_->lastReceivePath : QString();
}

QString TransferProgressController::savedToLabel() const {
    if (!snapshot_)
        return {};
    // A saved path alone is not enough: with a destination error the file lies somewhere other
    // than the chosen folder, so it does not count as saved there.
    const bool saved =
        exportResult_ &&
        (!exportResult_->destinationError || exportResult_->destinationError->isEmpty()) &&
        !exportResult_->savedPaths.isEmpty() && !exportResult_->savedPaths.first().isEmpty();
    // The inbox folder is passed on only until the export has a result; after that the label rests
    // on the path and the file count.
    const QString inbox = exportResult_ ? QString() : snapshot_->receiveInboxDir;
    return ReceivePathDisplay::label(saved, snapshot_->fileCount, openPath(), inbox);
}

QString TransferProgressController::saveNote() const {
    if (savedToLabel().isEmpty())
        return {};
    // The order of the tests matters. An error without a fallback gives "selectedFailed"; the same
    // error with a fallback passes this test and gives "fallback"; with no result yet, the last
    // line gives "inbox".
    if (exportResult_ && exportResult_->destinationError &&
        !exportResult_->destinationError->isEmpty() && !exportResult_->usedFallback)
        return QStringLiteral("selectedFailed");
    if (exportResult_ && exportResult_->usedFallback)
        return QStringLiteral("fallback");
    const bool saved =
        exportResult_ && !exportResult_->savedPaths.isEmpty() &&
        !exportResult_->savedPaths.first().isEmpty() &&
        (!exportResult_->destinationError || exportResult_->destinationError->isEmpty());
    return saved ? QString() : QStringLiteral("inbox");
}

QString TransferProgressController::saveFailureReason() const {
    // This test also guards the access below: "selectedFailed" is returned only when there is an
    // export result.
    if (saveNote() != QLatin1String("selectedFailed"))
        return {};
    return receiveDestinationReason(exportResult_->destinationFailure);
}

}  // namespace crvn::ui
