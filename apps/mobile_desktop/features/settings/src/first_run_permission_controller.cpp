/*
 * Keeps the first-run screen's view of the local network and camera permissions current. The
 * constructor notes which of the two the platform lists; load() asks for their state again
 * whenever the app becomes active, such as on return from the system settings, and counts an
 * unlisted one as granted.
 */
#include "first_run_permission_controller.h"

#include <QGuiApplication>

#include "core/services/app_permissions.h"

namespace crvn::ui {

FirstRunPermissionController::FirstRunPermissionController(QObject* parent) : QObject(parent) {
    const QStringList keys = AppPermissions::platformKeys();
    lanNeeded_ = keys.contains(QStringLiteral("lan"));
    cameraNeeded_ = keys.contains(QStringLiteral("camera"));
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState s) {
                if (s == Qt::ApplicationActive)
                    load();
            });
}

void FirstRunPermissionController::load() {
    const bool lan = lanNeeded_ ? AppPermissions::isGranted(QStringLiteral("lan")).result() : true;
    const bool camera =
        cameraNeeded_ ? AppPermissions::isGranted(QStringLiteral("camera")).result() : true;
    lanGranted_ = lan;
    cameraGranted_ = camera;
    Q_EMIT changed();
}

void FirstRunPermissionController::allowLan() {
    lanGranted_ = AppPermissions::request(QStringLiteral("lan")).result();
    Q_EMIT changed();
    load();
}

void FirstRunPermissionController::allowCamera() {
    cameraGranted_ = AppPermissions::request(QStringLiteral("camera")).result();
    Q_EMIT changed();
}

// With a permission missing, the first press raises the notice and returns false; the next returns
// true, so a refusal does not block the user.
bool FirstRunPermissionController::continuePressed() {
    if (!allGranted() && !deniedNotice_) {
        deniedNotice_ = true;
        Q_EMIT changed();
        return false;
    }
    return true;
}

void FirstRunPermissionController::openSystemSettings() {
    AppPermissions::openSettings();
}

}  // namespace crvn::ui
