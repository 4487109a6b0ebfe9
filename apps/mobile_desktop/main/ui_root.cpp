/*
 * Builds the QML root and reports the outcome through LoadedRoot: a window root is returned as it
 * is, an item is attached to the given window, and anything else is deleted with an error set.
 * Warnings are connected before the component is made, so those raised while loading reach the log
 * and telemetry too.
 */
#include "ui_root.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "../core/log/crvn_log.h"
#include "../core/services/usage_telemetry.h"

namespace crvn::ui {

LoadedRoot loadRoot(QQmlEngine& engine, QQuickWindow& window, const QVariantMap& props,
                    const QString& url) {
    QObject::connect(&engine, &QQmlEngine::warnings, &engine, [](const QList<QQmlError>& warnings) {
        for (const QQmlError& w : warnings) {
            CrvnLog::e(QStringLiteral("engine"),
                       QStringLiteral("uncaught qml error: ") + w.toString());
            Telemetry::instance().recordError(QStringLiteral("wisp"), w.toString());
        }
    });
    LoadedRoot out;
    QQmlComponent component(&engine, QUrl(url));
    if (component.isError()) {
        out.error = component.errorString();
        return out;
    }
    QObject* obj = component.createWithInitialProperties(props);
    if (!obj) {
        out.error = component.errorString();
        return out;
    }
    out.root = obj;
    if (auto* w = qobject_cast<QQuickWindow*>(obj)) {
        out.ownWindow = w;
        return out;
    }
    if (auto* item = qobject_cast<QQuickItem*>(obj)) {
        QQuickItem* content = window.contentItem();
        // The QObject parent decides who deletes the item, the visual parent where it is drawn; it
        // needs both.
        item->setParent(content);
        item->setParentItem(content);
        auto fit = [item, content] { item->setSize(content->size()); };
        QObject::connect(content, &QQuickItem::widthChanged, item, fit);
        QObject::connect(content, &QQuickItem::heightChanged, item, fit);
        // The two connections only act on later resizes, so the first size is set by hand.
        fit();
        return out;
    }
    out.error = QStringLiteral("the root is neither an Item nor a Window");
    delete obj;
    out.root = nullptr;
    return out;
}

}  // namespace crvn::ui
