#pragma once

#include <QFuture>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace crvn::ui {

// The platform's runtime permission service, one per process. The desktop
// platforms here have none; tests and other platforms provide their own.
class RuntimePermissionService {
  public:
    enum class Status { granted, limited, denied, permanentlyDenied, restricted };
    virtual ~RuntimePermissionService() = default;
    // permission: "camera", "photos", "notification" or "nearbyWifiDevices".
    virtual Status status(const QString& permission) = 0;
    virtual Status request(const QString& permission) = 0;
    virtual bool openAppSettings() = 0;
};
QString toString(RuntimePermissionService::Status status);

// The one facade for runtime permissions, by short key ("lan", "files",
// "notify", "photos", "camera", "nearby"). Never fails towards its callers:
// service errors are logged under "perm" and answered as not granted.
class AppPermissions {
  public:
    static QStringList platformKeys();
    static QFuture<bool> isGranted(const QString& key);
    static QFuture<bool> request(const QString& key);
    static QFuture<bool> isPermanentlyDenied(const QString& key);
    static QFuture<bool> openSettings();
    static QFuture<QList<std::pair<QString, bool>>> snapshot(const QStringList& keys);
    static void markGranted(const QString& key);

    // Tests: another service and key list; null restores the platform's.
    static void setServiceForTests(std::shared_ptr<RuntimePermissionService> service);
    static void setPlatformKeysForTests(const std::optional<QStringList>& keys);
    static void resetHintsForTests();
};

}  // namespace crvn::ui
