/*
 * Finds a method by name through Qt's meta-object, calls it in the calling thread and returns its
 * result as a variant.
 */
#include "window_calls.h"

#include <QJSValue>
#include <QMetaMethod>

namespace corvane::widgets {

std::optional<QVariant> callWindowMethod(QObject* target, const char* name) {
    if (target == nullptr)
        return std::nullopt;
    const QMetaObject* mo = target->metaObject();
    for (int i = 0; i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        // An overload that takes parameters is passed over and the search goes on.
        if (m.name() != name || m.parameterCount() != 0)
            continue;
        if (m.returnMetaType().id() == QMetaType::Void) {
            if (!m.invoke(target, Qt::DirectConnection))
                return std::nullopt;
            // An invalid variant inside a filled optional means the call worked but has no value.
            return QVariant();
        }
        // Creates storage of the return type for invoke to write into.
        QVariant ret(m.returnMetaType());
        if (!m.invoke(target, Qt::DirectConnection,
                      QGenericReturnArgument(m.typeName(), ret.data()))) {
            return std::nullopt;
        }
        // A method declared to return QVariant hands back the value it holds,
        // not a variant wrapped in another.
        if (m.returnMetaType() == QMetaType::fromType<QVariant>())
            return *static_cast<const QVariant*>(ret.constData());
        return ret;
    }
    return std::nullopt;
}

}  // namespace corvane::widgets
