// LD_PRELOAD shim for process scenarios: every fsync and fdatasync of the
// process takes CRVN_SLOW_FSYNC_MS milliseconds longer (0 when unset), as on
// a slow or busy disk. The real call follows the wait.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static long extra_ms(void) {
    static long ms = -1;
    if (ms < 0) {
        const char* text = getenv("CRVN_SLOW_FSYNC_MS");
        ms = text ? atol(text) : 0;
        if (ms < 0) {
            ms = 0;
        }
    }
    return ms;
}

static void wait_extra(void) {
    const long ms = extra_ms();
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (ms > 0 && nanosleep(&left, &left) != 0) {
    }
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) {
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    }
    wait_extra();
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) {
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    }
    wait_extra();
    return real(fd);
}
