#include "transfer_actions.h"

#include "await_future.h"
#include "core/context/app_context.h"
#include "core/engine/engine_api.h"
#include "core/session/engine_session.h"

namespace crvn::ui {

void noteEndedHere(const QObject* from, HistoryOutcome outcome, const TransferSnapshot& snapshot) {
    AppContext* ctx = AppContext::of(from);
    if (ctx && ctx->history())
        ctx->history()->noteEnd(outcome, historyBatchKey(snapshot.peerName, snapshot.totalBytes));
}

EngineApi* TransferActions::engine() {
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
    if (EngineApi* e = engine())
        transfer::await(
            this, e->resumeTransfer(), [] {}, [](const QString&) {});
}

void TransferActions::cancel() {
    if (AppContext* ctx = AppContext::of(this))
        if (ctx->session() && ctx->session()->snapshot())
            noteEndedHere(this, HistoryOutcome::canceledHere, *ctx->session()->snapshot());
    if (EngineApi* e = engine())
        transfer::await(
            this, e->cancelTransfer(), [this] { Q_EMIT cancelDone(); }, transfer::logUncaught);
}

}  // namespace crvn::ui
