#include "screen_support.h"

#include "app_context.h"
#include "core/engine/engine_error.h"

namespace crvn::ui {

QString failureWords(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EngineError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString failureLine(const QString& message, const std::exception_ptr& error) {
    // C++ exceptions carry no stack; the line keeps its shape for readers.
    return message + failureWords(error) + QStringLiteral("\n(no stack)");
}

AppContext* contextFor(const QObject* object, QObject* explicitContext) {
    if (auto* c = qobject_cast<AppContext*>(explicitContext))
        return c;
    return AppContext::of(object);
}

}  // namespace crvn::ui
