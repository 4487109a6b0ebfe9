/*
 * Feeds the two device lists from shared state: the session's current devices and the store of
 * trusted records. The all-devices side keeps no list of its own; each read filters a fresh copy
 * of the session's devices, splits it by trust and sorts it by name. The trusted side marks stored
 * records as online and sends revoke and forget to the engine, then reads the engine's trusted
 * list back into the store before it reports an outcome. On both sides `attach()`, or else the app
 * context, supplies the objects, and `start()` then forwards their change signals so that QML
 * reads the properties again.
 */
#include "list_controllers.h"

#include <algorithm>
#include <set>

#include "core/context/app_context.h"
#include "core/engine/engine_api.h"
#include "core/log/crvn_log.h"

namespace crvn::ui::devices {

using namespace Qt::StringLiterals;

AllDevicesController::AllDevicesController(QObject* parent) : QObject(parent) {}

void AllDevicesController::attach(EngineSession* session, TrustedDeviceStore* trusted) {
    session_ = session;
    trusted_ = trusted;
}

// Objects handed in through `attach()` win over the app context, so attach must come first. Meant
// to run once per controller: the connections are plain ones, and a second run would forward each
// change twice.
void AllDevicesController::start() {
    if (!session_)
        if (AppContext* ctx = AppContext::of(this))
            attach(ctx->session(), ctx->trusted());
    if (session_)
        connect(session_, &EngineSession::changed, this, &AllDevicesController::changed);
    if (trusted_)
        connect(trusted_, &TrustedDeviceStore::changed, this, &AllDevicesController::changed);
    Q_EMIT changed();
}

void AllDevicesController::setSearch(const QString& s) {
    search_ = s;
    Q_EMIT changed();
}
// Out-of-range values are pulled to the nearest mode, so 5 becomes 2 and -1 becomes 0. In
// `filtered()` 0 lets both kinds through, 1 keeps trusted devices and 2 keeps the others.
void AllDevicesController::setTrustFilter(int t) {
    trust_ = std::clamp(t, 0, 2);
    Q_EMIT changed();
}
// An undefined or null value from QML clears the filter. An empty string does not: it stays a
// filter and matches devices that report no os.
void AllDevicesController::setPlatformFilter(const QVariant& v) {
    platform_ = v.isValid() && !v.isNull() ? std::optional<QString>(v.toString()) : std::nullopt;
    Q_EMIT changed();
}
void AllDevicesController::setSourceFilter(const QVariant& v) {
    source_ = v.isValid() && !v.isNull() ? std::optional<QString>(v.toString()) : std::nullopt;
    Q_EMIT changed();
}

QList<DeviceInfo> AllDevicesController::all() const {
    return session_ ? session_->devices() : QList<DeviceInfo>{};
}
QList<TrustedDeviceRecord> AllDevicesController::rows() const {
    return trusted_ ? trusted_->rows() : QList<TrustedDeviceRecord>{};
}

// A device must pass the search and all the set filters. The search ignores case and outer spaces,
// so " Ab " finds "ab" in the name, the fingerprint suffix or the id; a blank search lets
// everything through.
QList<DeviceInfo> AllDevicesController::filtered() const {
    const QString q = search_.trimmed().toLower();
    const auto r = rows();
    QList<DeviceInfo> out;
    for (const auto& d : all()) {
        if (!q.isEmpty() && !d.name.toLower().contains(q) &&
            !d.fingerprintSuffix.toLower().contains(q) && !d.id.toLower().contains(q))
            continue;
        const bool t = deviceIsTrusted(d, r);
        if ((trust_ == 1 && !t) || (trust_ == 2 && t))
            continue;
        if (platform_ && d.os.value_or(QString()) != *platform_)
            continue;
        if (source_ && d.via != *source_)
            continue;
        out << d;
    }
    return out;
}

// Works on the filtered list, so a trust filter of 1 leaves the unverified half empty, and 2 the
// trusted half.
QVariantList AllDevicesController::split(bool trusted) const {
    const auto r = rows();
    QList<DeviceInfo> part;
    for (const auto& d : filtered())
        if (deviceIsTrusted(d, r) == trusted)
            part << d;
    // The stable sort keeps session order for names that differ only in case, so "Phone" and
    // "phone" do not swap places between two reads of the same list.
    std::stable_sort(part.begin(), part.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
        return a.name.toLower() < b.name.toLower();
    });
    QVariantList out;
    for (const auto& d : part)
        out << deviceToMap(d, trusted);
    return out;
}

// Built from the unfiltered devices so that picking one platform does not remove the other
// choices. The set drops duplicates and sorts; a device without an os adds an empty entry.
QStringList AllDevicesController::platforms() const {
    std::set<QString> s;
    for (const auto& d : all())
        s.insert(d.os.value_or(QString()));
    return QStringList(s.begin(), s.end());
}

QStringList AllDevicesController::sources() const {
    std::set<QString> s;
    for (const auto& d : all())
        s.insert(d.via);
    return QStringList(s.begin(), s.end());
}

// ---- trusted --------------------------------------------------------------

TrustedController::TrustedController(QObject* parent) : QObject(parent) {}

void TrustedController::attach(EngineApi* engine, EngineSession* session,
                               TrustedDeviceStore* trusted) {
    engine_ = engine;
    session_ = session;
    trusted_ = trusted;
}

// The engine pointer alone decides whether the context is used, and `attach()` then replaces all
// three pointers together.
void TrustedController::start() {
    if (!engine_)
        if (AppContext* ctx = AppContext::of(this))
            attach(ctx->engine(), ctx->session(), ctx->trusted());
    if (session_)
        connect(session_, &EngineSession::changed, this, &TrustedController::changed);
    if (trusted_)
        connect(trusted_, &TrustedDeviceStore::changed, this, &TrustedController::changed);
    Q_EMIT changed();
}

QVariantList TrustedController::rows() const {
    QVariantList out;
    if (!trusted_)
        return out;
    // Online means that the session lists a device with exactly the same id. With no session each
    // row shows as offline.
    QSet<QString> online;
    if (session_)
        for (const auto& d : session_->devices())
            online.insert(d.id);
    for (const auto& t : trusted_->asDeviceInfo()) {
        QVariantMap m = deviceToMap(t, true);
        m.insert(u"online"_s, online.contains(t.id));
        out << m;
    }
    return out;
}

// The outcome passed in describes the action already carried out, not this reload. It is therefore
// reported unchanged even when the reload fails; that failure goes to the log.
void TrustedController::reload(const QString& action, const QString& outcome, const QString& name) {
    if (!engine_ || !trusted_)
        return Q_EMIT finished(action, outcome, name);
    await(
        this, engine_->listTrusted(),
        [this, action, outcome, name](QList<DeviceInfo> list) {
            trusted_->syncFromEngine(list);
            Q_EMIT finished(action, outcome, name);
        },
        [this, action, outcome, name](const QString& e) {
            CrvnLog::e(u"settings"_s, u"trusted reload failed: "_s + e);
            Q_EMIT finished(action, outcome, name);
        });
}

void TrustedController::failed(const QString& action, const QString& name, const QString& error) {
    CrvnLog::e(u"settings"_s, action + u" failed: "_s + error);
    // The engine kept its rows as its trust file has them: the list shows
    // them again rather than what the screen asked for.
    if (isTrustStoreFailure(error))
        return reload(action, u"unsaved"_s, name);
    Q_EMIT finished(action, u"failed"_s, name);
}

// With no engine nothing is asked and no signal follows.
void TrustedController::revoke(const QString& id, const QString& name) {
    if (!engine_)
        return;
    await(
        this, engine_->revokeDevice(id), [this, name] { reload(u"revoke"_s, u"done"_s, name); },
        [this, name](const QString& e) { failed(u"revoke"_s, name, e); });
}

void TrustedController::forget(const QString& id, const QString& name) {
    if (!engine_)
        return;
    await(
        this, engine_->forgetDevice(id),
        [this, name](bool removed) {
            // The engine answers false when it removed nothing. The reload still runs, so the
            // store is brought in line with the engine's list in that case too.
            reload(u"forget"_s, removed ? u"done"_s : u"unknown"_s, name);
        },
        [this, name](const QString& e) { failed(u"forget"_s, name, e); });
}

}  // namespace crvn::ui::devices
