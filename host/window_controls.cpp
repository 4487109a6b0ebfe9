/*
 * Passes the UI's calls on to the window and the appearance portal, and relays the portal's
 * changes as its own signals. The window sits in a QPointer, so a call after its destruction does
 * nothing, and the actions return true even then.
 */
#include "window_controls.h"

#include <QWindow>

#include "appearance_portal.h"
#include "core/desktop/color_ref.h"

namespace crvn::host {

WindowControls::WindowControls(QWindow* window, AppearancePortal* appearance, QObject* parent)
    : QObject(parent), window_(window), appearance_(appearance) {
    if (appearance_) {
        // Converted before it is sent on, so listeners get the same form as from getAccentColor:
        // 255,128,0 becomes 0x000080FF.
        connect(appearance_, &AppearancePortal::accentChanged, this,
                [this](const QColor& c) { Q_EMIT accentChanged(QVariant(ui::toColorRef(c))); });
        connect(appearance_, &AppearancePortal::darkChanged, this,
                &WindowControls::darkModeChanged);
    }
}

bool WindowControls::minimize() {
    if (window_)
        window_->showMinimized();
    return true;
}

bool WindowControls::maximizeOrRestore() {
    if (!window_)
        return true;
    if (isMaximized())
        window_->showNormal();
    else
        window_->showMaximized();
    return true;
}

bool WindowControls::close() {
    if (window_)
        window_->close();
    return true;
}

bool WindowControls::drag() {
    // The window system runs the move while the button is held; false from Qt
    // means the platform has no system move, and the UI cannot do better.
    if (window_)
        window_->startSystemMove();
    return true;
}

bool WindowControls::isMaximized() const {
    // windowStates is a set of flags, so a window can be maximized and minimized at once.
    return window_ && (window_->windowStates() & Qt::WindowMaximized);
}

bool WindowControls::isMinimized() const {
    return window_ && (window_->windowStates() & Qt::WindowMinimized);
}

QVariant WindowControls::getAccentColor() const {
    // The empty QVariant tells "no accent" apart from black, whose value is 0.
    if (!appearance_ || !appearance_->accent())
        return {};
    return QVariant(ui::toColorRef(*appearance_->accent()));
}

bool WindowControls::isDarkMode() const {
    return appearance_ && appearance_->dark();
}

}  // namespace crvn::host
