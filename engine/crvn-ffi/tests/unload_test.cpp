// The library opened and closed twice in one process, a hub started through
// the exports each time, leaves no thread behind: everything long-lived
// belongs to the engine's hub and discovery, which stop with them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// The exports keep their engine object for the life of the process (never
// freed, so no hub thread is ever joined from a static destructor): each load
// leaves that allocation behind once the library is closed, and the leak
// checker sees it only through this test's calls. Threads and memory errors
// are what this test checks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:unload_test.cpp\n";
}

namespace {

namespace fs = std::filesystem;

std::string name_of(const fs::path& task) {
    std::ifstream comm(task / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// GLib's own worker threads (started by the keyring client) serve the whole
// process until it ends, whoever used GLib: they are not the library's.
bool is_glib_worker(const std::string& name) {
    return name == "gmain" || name == "gdbus";
}

// The process's threads but GLib's workers.
std::size_t thread_count() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        n += is_glib_worker(name_of(entry.path())) ? 0 : 1;
    }
    return n;
}

// The names of the threads other than this one, for the failure message.
std::string other_threads() {
    std::string names;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        if (entry.path().filename() != std::to_string(::gettid())) {
            names += " " + name_of(entry.path());
        }
    }
    return names;
}

TEST(Unload, OpeningAndClosingTheLibraryTwiceLeavesNoThreadBehind) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: discovery runs in a network namespace of the test's own";
    }
    // Discovery broadcasts: never in the machine's own namespace. The process
    // is still single-threaded here, so the new namespace is everyone's.
    ASSERT_EQ(thread_count(), 1u);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    const fs::path root =
        fs::temp_directory_path() / ("crvn-ffi-unload-" + std::to_string(getpid()));
    fs::create_directories(root / "xdg");
    setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        void* lib = dlopen(CRVN_FFI_LIB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        using Text = std::int32_t(const char*);
        using Plain = std::int32_t();
        auto* set_data_dir = reinterpret_cast<Text*>(dlsym(lib, "crvn_set_data_dir"));
        auto* start = reinterpret_cast<Plain*>(dlsym(lib, "crvn_start_discovery"));
        auto* stop = reinterpret_cast<Plain*>(dlsym(lib, "crvn_stop_discovery"));
        ASSERT_TRUE(set_data_dir && start && stop);
        const fs::path data = root / ("data" + std::to_string(round));
        ASSERT_EQ(set_data_dir(data.c_str()), 0);
        // The hub starts even where discovery finds no usable interface.
        (void)start();
        EXPECT_GT(thread_count(), 1u) << "the hub did not start";
        EXPECT_EQ(stop(), 0);
        ASSERT_EQ(dlclose(lib), 0);
        EXPECT_EQ(thread_count(), 1u) << "left:" << other_threads();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
