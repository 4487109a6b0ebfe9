/*
 * Answers permission questions for short keys. A few keys have fixed answers; the others are
 * translated to a permission name and put to the service held in one mutex-guarded State. Queries
 * run on the calling thread, so each returned future is already finished. Exceptions thrown by the
 * service are caught, logged and turned into false. Grants pass through markGranted, which records
 * a hint and logs the change.
 */
#include "app_permissions.h"

#include <QFuture>
#include <exception>
#include <mutex>
#include <optional>

#include "../log/crvn_log.h"

namespace crvn::ui {
namespace {

using Status = RuntimePermissionService::Status;

// Linux desktops gate neither the camera, the pictures folder nor
// notifications per application, and have no per-application settings page.
class DesktopPermissionService final : public RuntimePermissionService {
  public:
    Status status(const QString&) override { return Status::granted; }
    Status request(const QString&) override { return Status::granted; }
    // The exception is caught in openSettingsNow, which logs this text and answers false.
    bool openAppSettings() override {
        throw std::runtime_error("this platform has no settings page for applications");
    }
};

// Shared by all callers and guarded by the mutex. Unset keys mean no test override; hints hold the
// last result noted per key and decide no answer, only whether markGranted logs.
struct State {
    std::mutex mutex;
    std::shared_ptr<RuntimePermissionService> service =
        std::make_shared<DesktopPermissionService>();
    std::optional<QStringList> keys;
    QMap<QString, bool> hints;
};

State& state() {
    static State s;
    return s;
}

// Hands out a shared copy and releases the lock, so the service call runs unlocked and its object
// stays alive even if setServiceForTests swaps it meanwhile. The mutex is not recursive, and
// markGranted locks it again after a successful call.
std::shared_ptr<RuntimePermissionService> service() {
    std::lock_guard lock(state().mutex);
    return state().service;
}

// The runtime permission behind a key, "" where the key needs none.
QString permissionFor(const QString& key) {
    if (key == QLatin1String("camera"))
        return QStringLiteral("camera");
    if (key == QLatin1String("photos"))
        return QStringLiteral("photos");
    if (key == QLatin1String("notify"))
        return QStringLiteral("notification");
    // Reached only from isPermanentlyDenied; isGrantedNow and request settle this key before they
    // map it.
    if (key == QLatin1String("nearby"))
        return QStringLiteral("nearbyWifiDevices");
    return {};
}

// Limited access counts as a grant; denied, permanentlyDenied and restricted do not.
bool grants(Status s) {
    return s == Status::granted || s == Status::limited;
}

QString errorText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString boolText(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Shared by isGranted and snapshot; asks the service for the current status without requesting
// anything.
bool isGrantedNow(const QString& key) {
    // Answered before any mapping, with no log line and no hint.
    if (key == QLatin1String("files"))
        return false;
    if (key == QLatin1String("lan") || key == QLatin1String("nearby")) {
        AppPermissions::markGranted(key);
        return true;
    }
    const QString perm = permissionFor(key);
    if (perm.isEmpty()) {
        CrvnLog::perm(QStringLiteral("isGranted ") + key +
                      QStringLiteral(": no Permission mapping => false"));
        return false;
    }
    try {
        const Status s = service()->status(perm);
        const bool ok = grants(s);
        if (ok) {
            AppPermissions::markGranted(key);
        } else {
            std::lock_guard lock(state().mutex);
            state().hints[key] = false;
        }
        CrvnLog::perm(QStringLiteral("isGranted ") + key + QStringLiteral(" via ") + perm +
                      QStringLiteral(" status=") + toString(s) + QStringLiteral(" => ") +
                      boolText(ok));
        return ok;
    } catch (...) {
        CrvnLog::perm(QStringLiteral("isGranted(") + key + QStringLiteral(") error: ") +
                      errorText(std::current_exception()));
        return false;
    }
}

bool openSettingsNow() {
    try {
        return service()->openAppSettings();
    } catch (...) {
        CrvnLog::perm(QStringLiteral("openSettings failed: ") +
                      errorText(std::current_exception()));
        return false;
    }
}

}  // namespace

QString toString(RuntimePermissionService::Status status) {
    switch (status) {
        case Status::granted:
            return QStringLiteral("granted");
        case Status::limited:
            return QStringLiteral("limited");
        case Status::denied:
            return QStringLiteral("denied");
        case Status::permanentlyDenied:
            return QStringLiteral("permanentlyDenied");
        case Status::restricted:
            return QStringLiteral("restricted");
    }
    // The switch covers every enumerator; a value cast from some other integer ends up here and
    // reads as denied.
    return QStringLiteral("denied");
}

QStringList AppPermissions::platformKeys() {
    std::lock_guard lock(state().mutex);
    // A desktop grants local network and file access to every program; the
    // system picker covers the files a user chooses.
    return state().keys.value_or(QStringList{});
}

QFuture<bool> AppPermissions::isGranted(const QString& key) {
    return QtFuture::makeReadyFuture(isGrantedNow(key));
}

QFuture<bool> AppPermissions::request(const QString& key) {
    CrvnLog::perm(QStringLiteral("request ") + key);
    if (key == QLatin1String("files"))
        return QtFuture::makeReadyFuture(false);
    if (key == QLatin1String("lan") || key == QLatin1String("nearby")) {
        markGranted(key);
        return QtFuture::makeReadyFuture(true);
    }
    const QString perm = permissionFor(key);
    if (perm.isEmpty()) {
        // For a key with no permission name the settings page is tried instead. Opening it is not
        // a grant, so the answer is false even when the page opens.
        openSettingsNow();
        return QtFuture::makeReadyFuture(false);
    }
    try {
        const Status s = service()->request(perm);
        const bool ok = grants(s);
        // A refusal is logged but, unlike in isGrantedNow, leaves the stored hint as it was.
        if (ok)
            markGranted(key);
        CrvnLog::perm(QStringLiteral("request ") + key + QStringLiteral(" => ") + toString(s) +
                      QStringLiteral(" ok=") + boolText(ok));
        return QtFuture::makeReadyFuture(ok);
    } catch (...) {
        CrvnLog::perm(QStringLiteral("request(") + key + QStringLiteral(") error: ") +
                      errorText(std::current_exception()));
        return QtFuture::makeReadyFuture(false);
    }
}

// False means not known to be permanently denied: it covers keys with no permission name, service
// errors and the plain denied status alike.
QFuture<bool> AppPermissions::isPermanentlyDenied(const QString& key) {
    const QString perm = permissionFor(key);
    if (key == QLatin1String("files") || perm.isEmpty())
        return QtFuture::makeReadyFuture(false);
    try {
        const Status s = service()->status(perm);
        const bool denied = s == Status::permanentlyDenied;
        CrvnLog::perm(QStringLiteral("isPermanentlyDenied ") + key + QStringLiteral(" status=") +
                      toString(s) + QStringLiteral(" => ") + boolText(denied));
        return QtFuture::makeReadyFuture(denied);
    } catch (...) {
        CrvnLog::perm(QStringLiteral("isPermanentlyDenied(") + key + QStringLiteral(") error: ") +
                      errorText(std::current_exception()));
        return QtFuture::makeReadyFuture(false);
    }
}

QFuture<bool> AppPermissions::openSettings() {
    return QtFuture::makeReadyFuture(openSettingsNow());
}

// Checks the keys one after another and keeps their order, so a repeated key appears twice. For
// camera and files on the default service the log line reads snapshot {camera: true, files:
// false}.
QFuture<QList<std::pair<QString, bool>>> AppPermissions::snapshot(const QStringList& keys) {
    QList<std::pair<QString, bool>> out;
    QStringList parts;
    for (const QString& key : keys) {
        const bool ok = isGrantedNow(key);
        out.append({key, ok});
        parts.append(key + QStringLiteral(": ") + boolText(ok));
    }
    CrvnLog::perm(QStringLiteral("snapshot {") + parts.join(QStringLiteral(", ")) +
                  QLatin1Char('}'));
    return QtFuture::makeReadyFuture(out);
}

void AppPermissions::markGranted(const QString& key) {
    {
        // Check and update share one lock, so when two threads grant the same key at once only one
        // of them logs. A missing or false hint becomes true; a true one returns at once. The
        // block ends before the log call, which runs unlocked.
        std::lock_guard lock(state().mutex);
        if (state().hints.value(key, false))
            return;
        state().hints[key] = true;
    }
    CrvnLog::perm(QStringLiteral("markGranted ") + key + QStringLiteral("=true"));
}

void AppPermissions::setServiceForTests(std::shared_ptr<RuntimePermissionService> s) {
    std::lock_guard lock(state().mutex);
    // Null brings back a fresh desktop service. Calls already holding the old one finish on it.
    state().service = s ? std::move(s) : std::make_shared<DesktopPermissionService>();
}

void AppPermissions::setPlatformKeysForTests(const std::optional<QStringList>& keys) {
    std::lock_guard lock(state().mutex);
    state().keys = keys;
}

void AppPermissions::resetHintsForTests() {
    std::lock_guard lock(state().mutex);
    state().hints.clear();
}

}  // namespace crvn::ui
