#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QMetaObject>
#include <QPointer>
#include <exception>
#include <type_traits>

namespace crvn::ui {

// Runs ok(result) or fail() (inside a catch of the failure, so
// std::current_exception() names it) on the UI thread once the future ends,
// and only while `screen` still exists: a closed screen changes nothing.
// Use it instead of `.then(context, …)` wherever the context can go first.
// Futures may end on any thread, and Qt 6.4's context continuations assert
// when the context is gone by then, hence the guard of our own.
template <typename T, typename Ok, typename Fail>
void deliver(QObject* screen, QFuture<T> future, Ok ok, Fail fail) {
    QPointer<QObject> guard(screen);
    auto post = [guard](auto fn) {
        // No application left (the program is ending): nothing to show.
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr)
            return;
        QMetaObject::invokeMethod(
            app,
            [guard, fn]() mutable {
                if (guard)
                    fn();
            },
            Qt::QueuedConnection);
    };
    // The failure is carried to the UI thread and rethrown there, so fail()
    // runs inside its catch.
    const auto failed = [post, fail]() {
        const std::exception_ptr e = std::current_exception();
        post([e, fail]() mutable {
            try {
                std::rethrow_exception(e);
            } catch (...) {
                fail();
            }
        });
    };
    if constexpr (std::is_void_v<T>) {
        future.then(QtFuture::Launch::Sync, [post, ok]() { post([ok]() mutable { ok(); }); })
            .onFailed(failed);
    } else {
        future
            .then(QtFuture::Launch::Sync,
                  [post, ok](const T& value) { post([ok, value]() mutable { ok(value); }); })
            .onFailed(failed);
    }
}

template <typename T, typename Ok>
void deliver(QObject* screen, QFuture<T> future, Ok ok) {
    deliver(screen, std::move(future), std::move(ok), [] {});
}

}  // namespace crvn::ui
