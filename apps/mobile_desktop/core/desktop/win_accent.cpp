/*
 * Reads the host's accent once by direct call, then follows its signal; both paths end in set.
 */
#include "win_accent.h"

#include <QMetaMethod>
#include <QMetaObject>

#include "color_ref.h"

namespace crvn::ui {

void WinAccent::init(QObject* controls) {
    if (initialized_)
        return;
    // Marked even when controls is null, so a later call with a real object does nothing.
    initialized_ = true;
    if (!controls)
        return;
    const QMetaObject* mo = controls->metaObject();
    if (mo->indexOfMethod("getAccentColor()") >= 0) {
        QVariant reply;
        // A direct call, because a queued one cannot deliver a return value.
        if (QMetaObject::invokeMethod(controls, "getAccentColor", Qt::DirectConnection,
                                      Q_RETURN_ARG(QVariant, reply)))
            set(fromColorRef(reply));
    }
    if (mo->indexOfSignal("accentChanged(QVariant)") >= 0)
        connect(controls, SIGNAL(accentChanged(QVariant)), this, SLOT(onAccentChanged(QVariant)));
}

void WinAccent::onAccentChanged(const QVariant& value) {
    set(fromColorRef(value));
}

void WinAccent::set(const std::optional<QColor>& colour) {
    // An unreadable value keeps the last colour, and a repeated one emits nothing.
    if (!colour || (accent_ && *accent_ == *colour))
        return;
    accent_ = colour;
    Q_EMIT accentChanged();
}

}  // namespace crvn::ui
