#pragma once
// Disks that take longer over every flush: data syncs for the transfer
// workers. Only ever a stand-in for a
// slow device; no test asserts how long anything took.

#include <crvn/platform/clock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

// A disk that writes `rate` bytes per second and answers each flush after
// `latency`, modelled on `clock` instead of waited for: each flush moves the
// clock on by the latency plus the bytes written to the file since its last
// flush over the rate, and returns at once, flushing nothing for real. The
// bytes written are the blocks the file gained (a received file is written
// into a sparse one). Pass the same clock to the transfer workers, so that
// the saves are timed as this disk would make them take. Only for tests that
// ask nothing of what a crash would leave.
inline auto modelled_disk(platform::FakeClock& clock, double rate,
                          std::chrono::milliseconds latency = std::chrono::milliseconds(0)) {
    struct Files {
        std::mutex mutex;
        // Allocated bytes of each file at its last flush.
        std::map<std::pair<dev_t, ino_t>, std::uint64_t> flushed;
    };
    auto files = std::make_shared<Files>();
    return [&clock, rate, latency, files](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return -1;
        }
        const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
        std::uint64_t written = 0;
        {
            std::lock_guard lock(files->mutex);
            auto& last = files->flushed[{st.st_dev, st.st_ino}];
            written = allocated > last ? allocated - last : 0;
            last = allocated;
        }
        const auto writing = std::chrono::duration<double>(static_cast<double>(written) / rate);
        clock.advance(latency + std::chrono::duration_cast<std::chrono::nanoseconds>(writing));
        return 0;
    };
}

}  // namespace crvn::test_support
