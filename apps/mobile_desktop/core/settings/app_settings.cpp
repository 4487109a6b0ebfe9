/*
 * Keeps the user's settings in one struct, v_, and passes each change on to listeners and the
 * store. A setter returns early when nothing changes; otherwise it updates v_ and calls commit,
 * which emits changed first and then queues a write of the whole struct. load and bindStore
 * replace v_ and notify without writing. applyConnectedToEngine is the path to the engine: it
 * sends the connected switches and then both endpoints as a chain of futures.
 */
#include "app_settings.h"

#include <QPromise>
#include <exception>
#include <memory>

#include "../common/future_util.h"
#include "../db/app_data_store.h"
#include "../engine/engine_api.h"
#include "../log/crvn_log.h"
#include "../services/usage_telemetry.h"

namespace crvn::ui {
namespace {

// Gives lastWrite_ a completed state to start from. A default-constructed QFuture would count as
// canceled instead.
QFuture<void> finished() {
    QPromise<void> p;
    p.start();
    p.finish();
    return p.future();
}

}  // namespace

QString AppSettings::defaultStunEndpoint() {
    return QLatin1String(kDefaultEndpointHost) + QStringLiteral(":3478");
}
QString AppSettings::defaultRelayEndpoint() {
    return QLatin1String(kDefaultEndpointHost) + QStringLiteral(":39552");
}

AppSettings::AppSettings(std::shared_ptr<AppDataStore> data, QObject* parent)
    : QObject(parent), data_(std::move(data)), lastWrite_(finished()) {}

void AppSettings::load(const AppSettingsValues& values) {
    v_ = values;
    Q_EMIT changed();
}

// The store is swapped before load emits changed, so a listener that calls a setter already writes
// to the new one. Changes made earlier are overwritten by values.
void AppSettings::bindStore(std::shared_ptr<AppDataStore> data, const AppSettingsValues& values) {
    data_ = std::move(data);
    load(values);
}

// The five switches are passed by position, so swapping two would still compile.
ConnectedSettings AppSettings::connectedSettings() const {
    return {v_.connectedUpdate, v_.connectedCrash, v_.connectedAnalytics, v_.connectedNat,
            v_.connectedRelay};
}

// Expects v_ to hold the new value already. Without a store the change lives in memory and
// lastWrite_ stays as it was.
void AppSettings::commit(bool persist) {
    Q_EMIT changed();
    if (!persist || !data_)
        return;
    // v_ is read after the listeners ran, so a setter called directly from one of them has its
    // change included in this write too.
    lastWrite_ = data_->persistAppSettings(v_);
    // Nobody waits for the write; a failure goes where every uncaught
    // error of the UI goes, the log and the local telemetry.
    awaitResult(
        this, lastWrite_, [] {},
        [this](const QString& error) {
            // Log and telemetry get the prefixed text, listeners the bare error. v_ is not rolled
            // back.
            const QString text = QStringLiteral("settings write failed: ") + error;
            CrvnLog::e(QStringLiteral("engine"),
                       QStringLiteral("uncaught platform error: ") + text);
            Telemetry::instance().recordError(QStringLiteral("platform"), text);
            Q_EMIT writeFailed(error);
        });
}

// The member pointer picks the switch, so one body serves them all. Returns false, with no signal
// and no write, when the value is already set.
bool AppSettings::setFlag(bool AppSettingsValues::*field, bool on, bool persist) {
    if (v_.*field == on)
        return false;
    v_.*field = on;
    commit(persist);
    return true;
}

// Compared in canonical form: with "iw" stored, choosing "he" changes nothing and "iw" stays,
// while en_US to en_GB is stored.
void AppSettings::setLocale(const std::optional<UiLocale>& locale, bool persist) {
    if (UiLocale::sameLanguageAndCountry(v_.locale, locale))
        return;
    v_.locale = locale;
    commit(persist);
}

void AppSettings::setThemeMode(ThemeMode mode, bool persist) {
    if (v_.themeMode == mode)
        return;
    v_.themeMode = mode;
    commit(persist);
}

void AppSettings::completeOnboarding(bool persist) {
    setFlag(&AppSettingsValues::onboardingCompleted, true, persist);
}
void AppSettings::setConnectedUpdate(bool on, bool persist) {
    setFlag(&AppSettingsValues::connectedUpdate, on, persist);
}
void AppSettings::setConnectedCrash(bool on, bool persist) {
    setFlag(&AppSettingsValues::connectedCrash, on, persist);
}
void AppSettings::setConnectedAnalytics(bool on, bool persist) {
    setFlag(&AppSettingsValues::connectedAnalytics, on, persist);
}
void AppSettings::setConnectedNat(bool on, bool persist) {
    setFlag(&AppSettingsValues::connectedNat, on, persist);
}
void AppSettings::setConnectedRelay(bool on, bool persist) {
    setFlag(&AppSettingsValues::connectedRelay, on, persist);
}

void AppSettings::setDeviceDisplayName(const QString& name, bool persist) {
    // Trimmed before comparing, so " Pad " is no change when "Pad" is stored, and a blank name
    // becomes empty.
    const QString t = name.trimmed();
    if (t == v_.deviceDisplayName)
        return;
    v_.deviceDisplayName = t;
    commit(persist);
}

void AppSettings::setReceiveDirectory(const QString& dir, bool persist) {
    const QString t = dir.trimmed();
    if (t == v_.receiveDirectory)
        return;
    v_.receiveDirectory = t;
    // The message says only whether the folder was reset or updated; the path itself is left out.
    const QString what =
        QStringLiteral("receive directory ") +
        (t.isEmpty() ? QStringLiteral("reset to platform default") : QStringLiteral("updated"));
    // No write will be queued here, and lastWrite_ may belong to an earlier change, so the message
    // is logged at once.
    if (!persist || !data_) {
        CrvnLog::settings(what);
        commit(persist);
        return;
    }
    // Must come before awaitResult, because commit puts this change's write into lastWrite_.
    commit(persist);
    // Said once the store has it: a write that failed says so instead.
    awaitResult(
        this, lastWrite_, [what] { CrvnLog::settings(what); },
        [](const QString& error) {
            CrvnLog::settings(QStringLiteral("receive directory not saved: ") + error);
        });
}

// The continuations hold engine by reference, so it must outlive the returned future.
QFuture<void> AppSettings::applyConnectedToEngine(EngineApi& engine) {
    // Cross-network traversal needs the relay: turning it on is a change the
    // settings screen must see, so listeners hear of it.
    if (v_.connectedNat && !v_.connectedRelay) {
        v_.connectedRelay = true;
        commit(true);
        // Blocks the calling thread until the store is done, before the first engine call.
        lastWrite_.waitForFinished();
    }
    // Both endpoints are fixed here and copied into the continuations; a setting changed while the
    // chain runs does not affect it.
    const QString stun = v_.stunEndpoint.isEmpty() ? defaultStunEndpoint() : v_.stunEndpoint;
    const QString relay = v_.relayEndpoint.isEmpty() ? defaultRelayEndpoint() : v_.relayEndpoint;
    // Engine calls run in call order, each after the one before has ended;
    // a refused one costs only itself (an unreachable STUN server must not
    // leave the relay unset). The result fails with the first refusal.
    auto firstError = std::make_shared<std::exception_ptr>();
    // Runs on finished steps, so the wait returns at once and serves to rethrow a stored error.
    // firstError is shared because the continuations can outlive this call.
    auto note = [firstError](const QFuture<void>& step) {
        try {
            QFuture<void>(step).waitForFinished();
        } catch (...) {
            if (!*firstError)
                *firstError = std::current_exception();
        }
    };
    // Each continuation takes the QFuture itself, so it runs even when the step before failed; one
    // taking no argument would be skipped. unwrap makes the next step wait for the engine call to
    // end, not just for it to be started.
    return engine.setConnected(connectedSettings())
        .then(QtFuture::Launch::Sync,
              [&engine, stun, note](QFuture<void> step) {
                  note(step);
                  return engine.setStunEndpoint(stun);
              })
        .unwrap()
        .then(QtFuture::Launch::Sync,
              [&engine, relay, note](QFuture<void> step) {
                  note(step);
                  return engine.setRelayEndpoint(relay);
              })
        .unwrap()
        .then(QtFuture::Launch::Sync, [note, firstError](QFuture<void> step) {
            // Records a relay refusal too. If STUN and relay both fail, the STUN error is the one
            // rethrown into the result.
            note(step);
            if (*firstError)
                std::rethrow_exception(*firstError);
        });
}

}  // namespace crvn::ui
