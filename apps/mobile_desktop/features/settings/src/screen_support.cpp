#include "screen_support.h"

#include "app_context.h"
#include "core/common/future_util.h"
#include "core/engine/engine_error.h"

namespace crvn::ui {

QString failureLine(const QString& message, const std::exception_ptr& error) {
    // C++ exceptions carry no stack; the line keeps its shape for readers.
    return message + failureMessage(error) + QStringLiteral("\n(no stack)");
}

AppContext* contextFor(const QObject* object, QObject* explicitContext) {
    if (auto* c = qobject_cast<AppContext*>(explicitContext))
        return c;
    return AppContext::of(object);
}

}  // namespace crvn::ui
