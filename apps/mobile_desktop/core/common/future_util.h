#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <exception>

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

// The text of a failure as the UI shows and logs it.
inline QString failureText(const std::exception_ptr& e) {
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

}  // namespace crvn::ui
