/*
 * Remembers when a key was marked and tells whether that was under 30 seconds ago; an expired mark
 * stays stored until it is looked up or marked again.
 */
#include "handled_recently.h"

#include <chrono>

namespace crvn::ui {

HandledRecently::HandledRecently(std::function<qint64()> clock) : clock_(std::move(clock)) {}

qint64 HandledRecently::now() const {
    if (clock_)
        return clock_();
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void HandledRecently::mark(const QString& key) {
    if (!key.isEmpty())
        marks_.insert(key, now());
}

bool HandledRecently::recently(const QString& key) {
    auto it = marks_.find(key);
    if (it == marks_.end())
        return false;
    // An age of 29,999,999 still counts as recent; exactly 30,000,000 does not.
    if (now() - it.value() < kWindowMicros)
        return true;
    marks_.erase(it);
    return false;
}

}  // namespace crvn::ui
