#pragma once
// A disk that takes longer over every flush: a data sync for the transfer
// workers that waits, then flushes for real. Only ever a stand-in for a
// slow device; no test asserts how long anything took.

#include <unistd.h>

#include <chrono>
#include <thread>

namespace crvn::test_support {

// Plugs into tcp_transfer::DataSync (int(int fd)).
inline auto slow_disk(std::chrono::milliseconds extra) {
    return [extra](int fd) {
        if (extra.count() > 0) {
            std::this_thread::sleep_for(extra);
        }
        return ::fdatasync(fd);
    };
}

}  // namespace crvn::test_support
