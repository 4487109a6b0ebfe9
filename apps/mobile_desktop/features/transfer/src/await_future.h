#pragma once

#include <QFuture>
#include <QObject>
#include <utility>

#include "core/common/future_util.h"
#include "core/log/crvn_log.h"

namespace crvn::ui::transfer {

// A failure nobody on the screen catches: logged the way the application's
// handler of uncaught errors logs it, nothing shown.
inline void logUncaught(const QString& text) {
    CrvnLog::e(QStringLiteral("engine"), QStringLiteral("uncaught platform error: ") + text);
}

// Runs ok(value) or err(text) on `context`'s thread once the future is done,
// and nothing at all when `context` is gone by then (the screen was closed).
template <typename T, typename Ok, typename Err>
void await(QObject* context, QFuture<T> future, Ok ok, Err err) {
    awaitResult(context, std::move(future), std::move(ok), std::move(err));
}

}  // namespace crvn::ui::transfer
