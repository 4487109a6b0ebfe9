/*
 * Links the QML plugins into the binary and points an engine at the resource tree, so that the
 * root window's URL and its imports resolve once prepareEngine has run.
 */
#include "corvane/app/ui_module.h"

#include <QtQml/qqmlextensionplugin.h>

#include <QQmlEngine>

#include "qel_icon_provider.h"

Q_IMPORT_QML_PLUGIN(Corvane_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_ContextPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_DevicesPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_SendPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_TransferPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_ShellPlugin)

namespace corvane::app {

void prepareEngine(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Preparing the same engine twice keeps its first provider; the engine owns the one it is
    // given.
    if (engine.imageProvider(widgets::QelIconProvider::kId) == nullptr) {
        engine.addImageProvider(widgets::QelIconProvider::kId, new widgets::QelIconProvider);
    }
}

QUrl rootUrl() {
    return QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Shell/Root.qml"));
}

}  // namespace corvane::app
