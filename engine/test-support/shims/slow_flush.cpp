// crvn_slow_flush.so: loaded with LD_PRELOAD into a receiving process (by
// transfer_bench --slow-flush MS, or a scenario's slow device), it makes
// every flush to the device take MS milliseconds longer (CRVN_SLOW_FLUSH_MS),
// as a USB stick, an SD card, a
// spinning disk or a disk busy with other writes does: fsync, fdatasync,
// syncfs, and sync_file_range when it waits for the writeback. A range
// flush that only starts writeback returns at once, as it does on any disk.
// The real flush runs first, so what is durable stays durable.

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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

void wait_longer() {
    const long ms = delay_ms();
    if (ms == 0) {
        return;
    }
    // The caller sees the errno of its flush, never the sleep's.
    const int saved = errno;
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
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
    wait_longer();
    return result;
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    const int result = real ? real(fd) : (errno = ENOSYS, -1);
    wait_longer();
    return result;
}

int syncfs(int fd) {
    static const auto real = next<int (*)(int)>("syncfs");
    const int result = real ? real(fd) : (errno = ENOSYS, -1);
    wait_longer();
    return result;
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
    static const auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    const int result = real ? real(fd, offset, nbytes, flags) : (errno = ENOSYS, -1);
    if ((flags & (SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER)) != 0) {
        wait_longer();
    }
    return result;
}

}  // extern "C"
