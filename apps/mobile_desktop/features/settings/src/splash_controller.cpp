/*
 * Runs the splash: boot() asks the engine for its status, an answer starts a short single-shot
 * delay, and its end emits finished with the onboarding state. With no engine, or on an error,
 * failed is set instead, and boot() may be called again.
 */
#include "splash_controller.h"

#include "app_context.h"
#include "core/engine/engine_api.h"
#include "core/settings/app_settings.h"
#include "core/common/deliver.h"
#include "screen_support.h"

namespace crvn::ui {

SplashController::SplashController(QObject* parent) : QObject(parent) {
    delay_.setSingleShot(true);
    delay_.setInterval(320);
    connect(&delay_, &QTimer::timeout, this, [this] { Q_EMIT finished(onboardingDone()); });
}

bool SplashController::onboardingDone() const {
    AppContext* ctx = contextFor(this, context_);
    AppSettings* settings = ctx ? ctx->settings() : nullptr;
    return settings != nullptr && settings->onboardingCompleted();
}

void SplashController::setDelayMs(int ms) {
    if (ms == delay_.interval())
        return;
    delay_.setInterval(ms);
    Q_EMIT changed();
}

void SplashController::fail() {
    failed_ = true;
    Q_EMIT changed();
}

void SplashController::boot() {
    delay_.stop();
    // Answers to an earlier boot hold an older number and are ignored. After a second boot() sets
    // 2, a late failure of boot 1 cannot mark the new one as failed.
    const int gen = ++generation_;
    failed_ = false;
    Q_EMIT changed();
    AppContext* ctx = contextFor(this, context_);
    EngineApi* engine = ctx ? ctx->engine() : nullptr;
    if (engine == nullptr) {
        fail();
        return;
    }
    // The delay starts once the status has answered; a destroyed
    // controller (the splash closed) runs neither branch.
    deliver(
        this, engine->status(),
        [this, gen](const EngineStatus&) {
            if (gen == generation_)
                delay_.start();
        },
        [this, gen] {
            if (gen == generation_)
                fail();
        });
}

}  // namespace crvn::ui
