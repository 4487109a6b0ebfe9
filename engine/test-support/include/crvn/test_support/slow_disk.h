#pragma once
// Disks that take longer over every flush: data syncs for the transfer
// workers. Only ever a stand-in for a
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

// A disk that is slow to answer but writes at once (a device behind a long
// queue): every flush waits for the same time whatever it carries, and
// nothing is flushed for real, so how fast the machine's own disk writes
// under load plays no part. Only for tests that ask nothing of what a crash
// would leave.
inline auto late_disk(std::chrono::milliseconds extra) {
    return [extra](int) {
        std::this_thread::sleep_for(extra);
        return 0;
    };
}

}  // namespace crvn::test_support
