#include "transfer_actions.h"

#include "await_future.h"
#include "core/context/app_context.h"
#include "core/engine/engine_api.h"

namespace crvn::ui {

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
    if (EngineApi* e = engine())
        transfer::await(
            this, e->cancelTransfer(), [this] { Q_EMIT cancelDone(); }, transfer::logUncaught);
}

}  // namespace crvn::ui
