#pragma once

// The UI-thread stall meter of the UI benchmarks: a 5 ms timer beats on the
// UI thread, and a stall is the longest gap between two beats.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace crvn::bench {

class StallMeter {
  public:
    StallMeter() {
        // CRVN_BENCH_STALL_LOG=MS prints every gap of at least MS to stderr,
        // as monotonic seconds from and to: a profile taken with
        // `perf record -k CLOCK_MONOTONIC` can then be cut to the stalls.
        if (const char* log = std::getenv("CRVN_BENCH_STALL_LOG"))
            logFromMs_ = std::max(1, std::atoi(log));
        beat_.setTimerType(Qt::PreciseTimer);
        beat_.setInterval(5);
        QObject::connect(&beat_, &QTimer::timeout, [this] {
            const qint64 t = clock_.elapsed();
            if (t - last_ > longest_) {
                longest_ = t - last_;
                longestAt_ = t - start_;
            }
            if (t - last_ > 100)
                ++over100_;
            if (logFromMs_ > 0 && t - last_ >= logFromMs_) {
                const double base = double(clock_.msecsSinceReference()) / 1000.0;
                std::fprintf(stderr, "stall from=%.3f to=%.3f ms=%lld\n",
                             base + double(last_) / 1000.0, base + double(t) / 1000.0,
                             static_cast<long long>(t - last_));
            }
            last_ = t;
        });
        clock_.start();
        beat_.start();
    }
    void reset() {
        last_ = clock_.elapsed();
        start_ = last_;
        longest_ = 0;
        longestAt_ = 0;
        over100_ = 0;
    }
    qint64 longest() const { return longest_; }
    // When the longest stall ended, in ms since the last reset.
    qint64 longestAt() const { return longestAt_; }
    // The gaps longer than 100 ms since the last reset.
    int over100() const { return over100_; }
    // The time since the last beat: a stall still under way.
    qint64 sinceLast() const { return clock_.elapsed() - last_; }

  private:
    QTimer beat_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    qint64 longestAt_ = 0;
    qint64 start_ = 0;
    int over100_ = 0;
    int logFromMs_ = 0;
};

// Runs the event loop until `done` holds (or the limit passes), then `settleMs` more.
inline bool runUntil(const std::function<bool()>& done, int limitMs, int settleMs = 300) {
    QElapsedTimer t;
    t.start();
    bool ok = false;
    while (t.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done()) {
            ok = true;
            break;
        }
    }
    QElapsedTimer s;
    s.start();
    while (s.elapsed() < settleMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return ok;
}

}  // namespace crvn::bench
