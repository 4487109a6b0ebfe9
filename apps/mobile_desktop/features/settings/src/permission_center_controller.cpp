/*
 * Keeps the platform's permission keys and their granted state for a view, and passes requests on
 * to AppPermissions. refresh() fills keys_ and granted_, from which rows() builds the list; it
 * runs on request and whenever the application becomes active.
 */
#include "permission_center_controller.h"

#include <QGuiApplication>

#include "core/services/app_permissions.h"

namespace crvn::ui {

PermissionCenterController::PermissionCenterController(QObject* parent) : QObject(parent) {
    // Permissions can be changed in the system settings while the application is in the
    // background, so the state is read again on return. qGuiApp must already exist when this
    // object is created.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState s) {
                if (s == Qt::ApplicationActive)
                    refresh();
            });
}

QString PermissionCenterController::permissionName(const QString& key, bool zh) {
    struct Name {
        const char* key;
        const char* en;
        const char* zh;
    };
    static const Name names[] = {
        {"lan", "Local network", "本地网络"},
        {"files", "Files and folders", "文件与文件夹"},
        {"notify", "Notifications", "通知"},
        {"photos", "Photos and videos", "照片与视频"},
        {"camera", "Camera", "相机"},
        {"nearby", "Nearby devices Android", "附近的设备 Android"},
    };
    for (const Name& n : names)
        if (key == QLatin1String(n.key))
            return QString::fromUtf8(zh ? n.zh : n.en);
    // An unknown key is shown as it is rather than as an empty label.
    return key;
}

QString PermissionCenterController::capability(const QString& key, bool zh) {
    if (key == QLatin1String("camera"))
        return zh ? QStringLiteral("扫码连接") : QStringLiteral("Scan QR");
    return zh ? QStringLiteral("发送文件") : QStringLiteral("Send files");
}

// The order comes from these two lists, not from keys_; a platform key in neither list gets no
// row.
QVariantList PermissionCenterController::rows() const {
    static const QStringList required{QStringLiteral("lan"), QStringLiteral("files")};
    static const QStringList optional{QStringLiteral("notify"), QStringLiteral("photos"),
                                      QStringLiteral("camera"), QStringLiteral("nearby")};
    QVariantList out;
    // Iterating over pointers lets the address tell which group a key belongs to.
    for (const QStringList* group : {&required, &optional})
        for (const QString& key : *group)
            if (keys_.contains(key))
                out.append(QVariantMap{{QStringLiteral("key"), key},
                                       {QStringLiteral("required"), group == &required},
                                       {QStringLiteral("granted"), granted_.value(key, false)}});
    return out;
}

void PermissionCenterController::refresh() {
    // The platform is asked for its keys only while none are held.
    if (keys_.isEmpty())
        keys_ = AppPermissions::platformKeys();
    const auto snap = AppPermissions::snapshot(keys_).result();
    // Cleared first, so a key absent from the new snapshot counts as not granted.
    granted_.clear();
    for (const auto& [key, ok] : snap)
        granted_[key] = ok;
    loading_ = false;
    Q_EMIT changed();
}

void PermissionCenterController::select(const QString& key) {
    selected_ = key;
    Q_EMIT changed();
}

bool PermissionCenterController::isPermanentlyDenied(const QString& key) {
    return AppPermissions::isPermanentlyDenied(key).result();
}

bool PermissionCenterController::request(const QString& key) {
    const bool ok = AppPermissions::request(key).result();
    // A refusal leaves granted_ as it was and sends no signal; the caller learns of it from the
    // return value.
    if (ok) {
        granted_[key] = true;
        Q_EMIT changed();
    }
    return ok;
}

void PermissionCenterController::openSettings() {
    AppPermissions::openSettings();
}

}  // namespace crvn::ui
