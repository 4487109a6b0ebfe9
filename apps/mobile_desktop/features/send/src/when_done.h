#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

namespace crvn::ui {

// Runs `fn(future)` on `owner`'s thread once the future has finished, and
// never after `owner` is gone: the watcher dies with its owner. (A
// continuation with a context object asserts in Qt 6.4 when that context is
// destroyed first, which is exactly what a closed screen does.)
template <typename T, typename F>
void whenDone(QFuture<T> future, QObject* owner, F fn) {
    auto* watcher = new QFutureWatcher<T>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, owner,
                     [watcher, fn = std::move(fn)]() mutable {
                         watcher->deleteLater();
                         fn(watcher->future());
                     });
    watcher->setFuture(future);
}

}  // namespace crvn::ui
