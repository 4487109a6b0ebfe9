/*
 * Turns a caught exception into text to show by rethrowing it, with EngineError's own wording
 * tried first; `e` must hold an exception.
 */
#include "await_future.h"

namespace crvn::ui::transfer {

QString failureText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const EngineError& err) {
        return err.displayText();
    } catch (const std::exception& err) {
        return QString::fromUtf8(err.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace crvn::ui::transfer
