/*
 * Keeps the UI's platform services by name and owns them, so that QML can fetch one through
 * service(), which gives null for an unknown name.
 */
#include "plugin_registry.h"

#include "plugins/ui_plugins.h"

namespace crvn::host {

void PluginRegistry::registerService(const QString& name, QObject* service) {
    // The service must not be null. As a child it is deleted with the registry, and the QML engine
    // does not claim ownership of an object that has a parent.
    service->setParent(this);
    // Registering a name again replaces the service but keeps its first place in names(), without
    // a second entry.
    if (!services_.contains(name))
        order_ << name;
    services_.insert(name, service);
}

void PluginRegistry::registerUiPlugins() {
    registerService(QStringLiteral("file_drop"), new FileDropService);
    registerService(QStringLiteral("dynamic_color"), new DynamicColorService);
    registerService(QStringLiteral("gallery_saver"), new GallerySaverService);
    registerService(QStringLiteral("permission_handler"), new PermissionService);
    registerService(QStringLiteral("share"), new ShareService);
    registerService(QStringLiteral("url_launcher"), new UrlLauncherService);
}

}  // namespace crvn::host
