/*
 * Keeps a browser-like history of the shell's tabs, with a cursor on the present one. Choosing a
 * tab drops the entries after the cursor and appends; going back or forward only moves the cursor.
 * User actions emit changed() at once, while reports about the route are gathered into one later
 * signal.
 */
#include "desktop_shell_controller.h"

#include <QJSValue>
#include <QTimer>
#include <QVariantMap>

namespace corvane::navigation {

void DesktopShellController::setInitialTab(int tab) {
    // Only the first call counts, so a later one cannot wipe the history.
    if (initialised_)
        return;
    initialised_ = true;
    initialTab_ = clampTab(tab);
    currentTab_ = initialTab_;
    history_ = {initialTab_};
    cursor_ = 0;
    Q_EMIT changed();
}

QString DesktopShellController::tabRoute(int tab) {
    switch (tab) {
        case 1:
            return QStringLiteral("/transfer-center");
        case 2:
            return QStringLiteral("/history");
        case 3:
            return QStringLiteral("/trusted");
        case 4:
            return QStringLiteral("/settings");
        case 5:
            return QStringLiteral("/about-tab");
        default:
            return QStringLiteral("/devices");
    }
}

bool DesktopShellController::isTabRoute(const QString& name) {
    for (int i = 0; i <= kLastTab; ++i) {
        if (tabRoute(i) == name)
            return true;
    }
    return false;
}

int DesktopShellController::tabOfArgument(const QVariant& argument) {
    QVariant v = argument;
    // QML can hand over a script object wrapped in QJSValue, so it is unwrapped before the map
    // test. A map without "tab" ends in -1.
    if (v.metaType() == QMetaType::fromType<QJSValue>())
        v = v.value<QJSValue>().toVariant();
    if (v.metaType().id() == QMetaType::QVariantMap)
        v = v.toMap().value(QStringLiteral("tab"));
    switch (v.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
            return v.toInt();
        case QMetaType::Double: {
            const double d = v.toDouble();
            // Script numbers may arrive as doubles: 2.0 gives tab 2, 2.5 gives -1.
            return d == static_cast<double>(static_cast<int>(d)) ? static_cast<int>(d) : -1;
        }
        default:
            return -1;
    }
}

void DesktopShellController::selectTab(int tab) {
    tab = clampTab(tab);
    // Choosing the current tab while the route depth is above 1 still calls show, but adds no
    // history entry.
    if (tab == currentTab_ && routeDepth_ <= 1)
        return;
    if (tab != currentTab_) {
        // With history 0, 2, 4 and the cursor on 2, choosing 3 leaves 0, 2, 3.
        history_.resize(cursor_ + 1);
        history_.append(tab);
        cursor_ = static_cast<int>(history_.size()) - 1;
        currentTab_ = tab;
    }
    show(tab);
    Q_EMIT changed();
}

void DesktopShellController::goBack() {
    // A deeper route is popped first; the tab history stays untouched.
    if (routeDepth_ >= 2) {
        Q_EMIT popRequested();
        return;
    }
    if (cursor_ == 0)
        return;
    --cursor_;
    currentTab_ = history_[cursor_];
    show(currentTab_);
    Q_EMIT changed();
}

void DesktopShellController::goForward() {
    if (cursor_ >= history_.size() - 1)
        return;
    ++cursor_;
    currentTab_ = history_[cursor_];
    show(currentTab_);
    Q_EMIT changed();
}

void DesktopShellController::toggleNav() {
    navExpanded_ = !navExpanded_;
    Q_EMIT changed();
}

void DesktopShellController::updateRouteDepth(int depth) {
    if (depth == routeDepth_)
        return;
    routeDepth_ = depth;
    notifyAfterFrame();
}

void DesktopShellController::takeRouteTab(int tab) {
    currentTab_ = clampTab(tab);
    notifyAfterFrame();
}

void DesktopShellController::notifyAfterFrame() {
    if (notifyScheduled_)
        return;
    notifyScheduled_ = true;
    // Several changes within one frame give one notification.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the signal, so a change made by a handler can schedule another one.
        notifyScheduled_ = false;
        if (!disposed_)
            Q_EMIT changed();
    });
}

}  // namespace corvane::navigation
