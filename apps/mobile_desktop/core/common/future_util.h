#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "../engine/engine_error.h"

namespace crvn::ui {

// Calls fn(future) once the future is done: at once when it already is, else
// on the thread of `context` (which owns the watcher; null leaves it alone).
template <typename T, typename Fn>
void whenDone(QFuture<T> future, QObject* context, Fn fn) {
    if (future.isFinished()) {
        fn(future);
        return;
    }
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcher<T>::finished, context ? context : watcher,
                     [watcher, future, fn = std::move(fn)]() mutable {
                         watcher->deleteLater();
                         fn(future);
                     });
    watcher->setFuture(future);
}

namespace detail {
// An engine error's text as `engineText` gives it, else the exception's own.
template <typename EngineText>
QString describeFailure(const std::exception_ptr& e, EngineText engineText) {
    try {
        std::rethrow_exception(e);
    } catch (const EngineError& err) {
        return engineText(err);
    } catch (const std::exception& err) {
        return QString::fromUtf8(err.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
}  // namespace detail

// The text of a failure as the UI shows and logs it.
inline QString failureText(const std::exception_ptr& e) {
    return detail::describeFailure(e, [](const EngineError& err) { return err.displayText(); });
}

// The engine's own words for a failure (its message, without the display
// form's decoration), else the exception's text.
inline QString failureMessage(const std::exception_ptr& e) {
    return detail::describeFailure(e, [](const EngineError& err) { return err.message(); });
}

// Runs ok(value) (ok() for a future of void) or err(text) once the future is
// done: at once when it already is, else on the thread of `context`, and not
// at all once `context` is gone (the watcher goes with it). `describe` turns
// the failure into the text err is given.
template <typename T, typename Ok, typename Err,
          typename Describe = QString (*)(const std::exception_ptr&)>
void awaitResult(QObject* context, QFuture<T> future, Ok ok, Err err,
                 Describe describe = &failureText) {
    whenDone(std::move(future), context,
             [ok = std::move(ok), err = std::move(err), describe](QFuture<T> f) mutable {
                 std::exception_ptr failure;
                 if constexpr (std::is_void_v<T>) {
                     try {
                         f.waitForFinished();
                     } catch (...) {
                         failure = std::current_exception();
                     }
                     if (failure)
                         return err(describe(failure));
                     ok();
                 } else {
                     std::optional<T> value;
                     try {
                         value = f.result();
                     } catch (...) {
                         failure = std::current_exception();
                     }
                     if (failure)
                         return err(describe(failure));
                     ok(std::move(*value));
                 }
             });
}

}  // namespace crvn::ui
