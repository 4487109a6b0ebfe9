#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "core/engine/engine_error.h"
#include "core/log/crvn_log.h"

namespace crvn::ui::transfer {

QString failureText(const std::exception_ptr& e);

// A failure nobody on the screen catches: logged the way the application's
// handler of uncaught errors logs it, nothing shown.
inline void logUncaught(const QString& text) {
    CrvnLog::e(QStringLiteral("engine"), QStringLiteral("uncaught platform error: ") + text);
}

// Runs ok(value) or err(text) on `context`'s thread once the future is done,
// and nothing at all when `context` is gone by then (the screen was closed).
template <typename T, typename Ok, typename Err>
void await(QObject* context, QFuture<T> future, Ok ok, Err err) {
    QPointer<QObject> guard(context);
    auto deliver = [guard, ok = std::move(ok), err = std::move(err)](QFuture<T> f) mutable {
        if (!guard)
            return;
        std::exception_ptr failure;
        if constexpr (std::is_void_v<T>) {
            try {
                f.waitForFinished();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure)
                return err(failureText(failure));
            ok();
        } else {
            std::optional<T> value;
            try {
                value = f.result();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure)
                return err(failureText(failure));
            ok(std::move(*value));
        }
    };
    if (future.isFinished()) {
        deliver(future);
        return;
    }
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, deliver = std::move(deliver)]() mutable {
                         deliver(watcher->future());
                         watcher->deleteLater();
                     });
    watcher->setFuture(future);
}

}  // namespace crvn::ui::transfer
