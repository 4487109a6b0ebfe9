#pragma once
// Waits for a future while the test thread's event loop runs, so work the
// future posts back to that thread gets done; gives its result.
#include <QCoreApplication>
#include <QFuture>

#include <type_traits>

namespace crvn::ui::test {

template <typename T>
T settle(QFuture<T> f) {
    while (!f.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if constexpr (!std::is_void_v<T>)
        return f.result();
}

}  // namespace crvn::ui::test
