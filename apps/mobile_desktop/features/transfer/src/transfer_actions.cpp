/*
 * Sends whole-transfer commands to the engine and records in the history when this device ended a
 * batch. Each command finds its engine through engine(), does nothing without one, and handles the
 * result asynchronously with this object as context.
 */
#include "transfer_actions.h"

#include "await_future.h"
#include "core/context/app_context.h"
#include "core/engine/engine_api.h"
#include "core/log/crvn_log.h"
#include "core/session/engine_session.h"

namespace crvn::ui {

void noteEndedHere(const QObject* from, HistoryOutcome outcome, const TransferSnapshot& snapshot) {
    AppContext* ctx = AppContext::of(from);
    if (!ctx || !ctx->history())
        return;
    // The key is built from the peer's name and the total bytes, so the snapshot must be of the
    // batch being ended, not of a later one.
    const QString key = historyBatchKey(snapshot.peerName, snapshot.totalBytes);
    // Which batch the note will end is read from the log when a row reads
    // otherwise than expected.
    CrvnLog::xfer(QStringLiteral("end noted here outcome=") + toString(outcome) +
                  QStringLiteral(" key=") + key + QStringLiteral(" phase=") +
                  toString(snapshot.phase));
    ctx->history()->noteEnd(outcome, key);
}

EngineApi* TransferActions::engine() {
    // An engine set beforehand wins; otherwise the one from the app context is kept after the
    // first successful lookup.
    if (!engine_)
        if (AppContext* ctx = AppContext::of(this))
            engine_ = ctx->engine();
    return engine_;
}

void TransferActions::pause() {
    if (EngineApi* e = engine())
        transfer::await(
            this, e->pauseTransfer(), [] {}, transfer::logUncaught);
}

void TransferActions::resume() {
    if (EngineApi* e = engine())
        transfer::await(
            this, e->resumeTransfer(), [] {}, transfer::logUncaught);
}

void TransferActions::retry() {
    // The engine gets the same call as for resume(); only the handling of a failure differs.
    if (EngineApi* e = engine())
        transfer::await(
            this, e->resumeTransfer(), [] {}, [](const QString&) {});
}

void TransferActions::cancel() {
    CrvnLog::xfer(QStringLiteral("user requested cancel"));
    // The note is made before the cancel is sent, while the session's snapshot still describes the
    // batch being cancelled.
    if (AppContext* ctx = AppContext::of(this))
        if (ctx->session() && ctx->session()->snapshot())
            noteEndedHere(this, HistoryOutcome::canceledHere, *ctx->session()->snapshot());
    if (EngineApi* e = engine())
        transfer::await(
            this, e->cancelTransfer(), [this] { Q_EMIT cancelDone(); }, transfer::logUncaught);
}

}  // namespace crvn::ui
