// crvn_slow_flush.so: loaded with LD_PRELOAD into a receiving process (by
// transfer_bench --slow-flush MS / --slow-rate BPS, or a scenario's slow
// device), it makes the flushes to the device slower in two ways that add
// up, as a USB stick, an SD card, a spinning disk or a disk busy with other
// writes does:
//   CRVN_SLOW_FLUSH_MS=MS   every flush takes MS milliseconds longer (a disk
//                           slow to answer);
//   CRVN_SLOW_FLUSH_RATE=B  a flush takes as long again as the bytes written
//                           to that file since its last flush at B bytes per
//                           second (a disk that writes slowly).
// Flushes are fsync, fdatasync, syncfs (every file's bytes), and
// sync_file_range when it waits for the writeback. A range flush that only
// starts writeback returns at once, as it does on any disk. The real flush
// runs first, so what is durable stays durable. Only writes to regular files
// count; a descriptor's count is dropped when it is closed.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

long delay_ms() {
    static const long ms = [] {
        const char* text = std::getenv("CRVN_SLOW_FLUSH_MS");
        const long value = text ? std::strtol(text, nullptr, 10) : 0;
        return value > 0 ? value : 0L;
    }();
    return ms;
}

double rate_bps() {
    static const double rate = [] {
        const char* text = std::getenv("CRVN_SLOW_FLUSH_RATE");
        const double value = text ? std::strtod(text, nullptr) : 0;
        return value > 0 ? value : 0.0;
    }();
    return rate;
}

// Bytes written to each descriptor since its last flush (descriptors past
// the table are not counted).
constexpr int kTracked = 65536;
std::atomic<std::uint64_t> g_unflushed[kTracked];

bool tracked_file(int fd) {
    if (rate_bps() == 0 || fd < 0 || fd >= kTracked) {
        return false;
    }
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void count_written(int fd, ssize_t written) {
    if (written > 0 && tracked_file(fd)) {
        g_unflushed[fd].fetch_add(static_cast<std::uint64_t>(written), std::memory_order_relaxed);
    }
}

std::uint64_t take_unflushed(int fd) {
    if (fd < 0 || fd >= kTracked) {
        return 0;
    }
    return g_unflushed[fd].exchange(0, std::memory_order_relaxed);
}

std::uint64_t take_all_unflushed() {
    std::uint64_t all = 0;
    for (auto& bytes : g_unflushed) {
        all += bytes.exchange(0, std::memory_order_relaxed);
    }
    return all;
}

// Waits what a flush of `bytes` costs beyond the real one.
void wait_longer(std::uint64_t bytes) {
    const double rate = rate_bps();
    const double seconds = static_cast<double>(delay_ms()) / 1000 +
                           (rate > 0 ? static_cast<double>(bytes) / rate : 0.0);
    if (seconds <= 0) {
        return;
    }
    // The caller sees the errno of its flush, never the sleep's.
    const int saved = errno;
    const auto whole = static_cast<time_t>(seconds);
    timespec left{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    const int result = real ? real(fd) : (errno = ENOSYS, -1);
    wait_longer(take_unflushed(fd));
    return result;
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    const int result = real ? real(fd) : (errno = ENOSYS, -1);
    wait_longer(take_unflushed(fd));
    return result;
}

int syncfs(int fd) {
    static const auto real = next<int (*)(int)>("syncfs");
    const int result = real ? real(fd) : (errno = ENOSYS, -1);
    wait_longer(take_all_unflushed());
    return result;
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
    static const auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    const int result = real ? real(fd, offset, nbytes, flags) : (errno = ENOSYS, -1);
    if ((flags & (SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER)) != 0) {
        wait_longer(take_unflushed(fd));
    }
    return result;
}

ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t n = real ? real(fd, data, size) : (errno = ENOSYS, -1);
    count_written(fd, n);
    return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const ssize_t n = real ? real(fd, data, size, offset) : (errno = ENOSYS, -1);
    count_written(fd, n);
    return n;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    const ssize_t n = real ? real(fd, data, size, offset) : (errno = ENOSYS, -1);
    count_written(fd, n);
    return n;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    const ssize_t n = real ? real(fd, iov, count) : (errno = ENOSYS, -1);
    count_written(fd, n);
    return n;
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    const ssize_t n = real ? real(fd, iov, count, offset) : (errno = ENOSYS, -1);
    count_written(fd, n);
    return n;
}

int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    take_unflushed(fd);
    return real ? real(fd) : (errno = ENOSYS, -1);
}

}  // extern "C"
