/*
 * Keeps one set of shared objects per QML engine, held as guarded pointers and not owned. Setters
 * emit the one changed signal only when a value differs, and the typed getters cast on each read.
 * An object destroyed elsewhere reads as null from then on, but its slot empties without changed
 * being emitted.
 */
#include "app_context.h"

#include <QQmlEngine>

#include "core/engine/engine_api.h"
#include "core/history/transfer_history.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"

namespace crvn::ui {

AppContext* AppContext::forEngine(QQmlEngine* engine) {
    if (engine == nullptr)
        return nullptr;
    const int id = qmlTypeId("Corvane.Context", 1, 0, "AppContext");
    // A negative id means the QML type is not registered, so there is no singleton to ask for.
    if (id < 0)
        return nullptr;
    // The engine creates the singleton on the first request and returns that same instance
    // afterwards.
    return engine->singletonInstance<AppContext*>(id);
}

AppContext* AppContext::of(const QObject* object) {
    return forEngine(qmlEngine(object));
}

namespace {
void assign(AppContext* self, QPointer<QObject>& slot, QObject* value) {
    if (slot == value)
        return;
    // Stored before the signal, so bindings that re-read on changed see the new object.
    slot = value;
    Q_EMIT self->changed();
}
}  // namespace

void AppContext::setEngineApi(QObject* o) {
    assign(this, engineApi_, o);
}
void AppContext::setEngineSession(QObject* o) {
    assign(this, engineSession_, o);
}
void AppContext::setAppSettings(QObject* o) {
    assign(this, appSettings_, o);
}
void AppContext::setHistoryStore(QObject* o) {
    assign(this, historyStore_, o);
}
void AppContext::setTrustedStore(QObject* o) {
    assign(this, trustedStore_, o);
}
void AppContext::setEngineAvailable(bool available) {
    if (engineAvailable_ == available)
        return;
    engineAvailable_ = available;
    Q_EMIT changed();
}

EngineApi* AppContext::engine() const {
    return qobject_cast<EngineApi*>(engineApi_.data());
}
EngineSession* AppContext::session() const {
    return qobject_cast<EngineSession*>(engineSession_.data());
}
AppSettings* AppContext::settings() const {
    return qobject_cast<AppSettings*>(appSettings_.data());
}
TransferHistoryStore* AppContext::history() const {
    return qobject_cast<TransferHistoryStore*>(historyStore_.data());
}
TrustedDeviceStore* AppContext::trusted() const {
    return qobject_cast<TrustedDeviceStore*>(trustedStore_.data());
}

}  // namespace crvn::ui
