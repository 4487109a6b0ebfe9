#pragma once

#include <QString>
#include <QVariantMap>

class QQmlEngine;
class QQuickWindow;
class QObject;

namespace crvn::ui {

// The root of the UI. The shell's Root.qml takes this place once it exists.
inline constexpr const char* kRootUrl = "qrc:/qt/qml/Corvane/Shell/RootContent.qml";

struct LoadedRoot {
    QObject* root = nullptr;            // owned by the window's content or the engine
    QQuickWindow* ownWindow = nullptr;  // set when the root is itself a window
    QString error;
};

// Creates the root with its initial properties: an Item is placed in window,
// filling it; a Window root is returned as its own window.
LoadedRoot loadRoot(QQmlEngine& engine, QQuickWindow& window, const QVariantMap& initialProperties,
                    const QString& url = QLatin1String(kRootUrl));

}  // namespace crvn::ui
