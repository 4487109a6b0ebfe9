// The library opened and closed twice in one process, a hub started through
// the exports each time, leaves no thread and no allocation behind:
// everything long-lived belongs to the engine, which the library frees when
// it is closed. A process that ends with the engine running has it stopped
// before the statics its threads use are destroyed.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// Whether a file of that path is mapped into the process.
bool is_mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.ends_with(" " + path)) {
            return true;
        }
    }
    return false;
}

// The exports a test drives.
struct Exports {
    using Text = std::int32_t(const char*);
    using Plain = std::int32_t();
    Text* set_data_dir = nullptr;
    Plain* start = nullptr;
    Plain* stop = nullptr;

    explicit Exports(void* lib)
        : set_data_dir(reinterpret_cast<Text*>(dlsym(lib, "crvn_set_data_dir"))),
          start(reinterpret_cast<Plain*>(dlsym(lib, "crvn_start_discovery"))),
          stop(reinterpret_cast<Plain*>(dlsym(lib, "crvn_stop_discovery"))) {}
    bool complete() const { return set_data_dir && start && stop; }
};

// Each test in a network namespace of its own (discovery broadcasts: never in
// the machine's own namespace), entered while the process is still
// single-threaded so that it is everyone's, with a fresh folder for its data.
class Unload : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: discovery runs in a network namespace of the test's own";
        }
        ASSERT_EQ(thread_count(), 1u);
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        root = fs::temp_directory_path() / ("crvn-ffi-unload-" + std::to_string(getpid()));
        fs::create_directories(root / "xdg");
        setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path root;
};

// Opens the library and starts its hub on a data folder of `data`.
void open_and_start(const fs::path& data, void*& lib) {
    lib = dlopen(CRVN_FFI_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const Exports exports(lib);
    ASSERT_TRUE(exports.complete());
    ASSERT_EQ(exports.set_data_dir(data.c_str()), 0);
    // The hub starts even where discovery finds no usable interface.
    (void)exports.start();
    EXPECT_GT(thread_count(), 1u) << "the hub did not start";
}

// Closes the library; nothing of it may be left.
void close_and_check(void* lib) {
    ASSERT_EQ(dlclose(lib), 0);
    // Nothing of the library's pins it: its statics (the engine's among them)
    // went with it.
    EXPECT_FALSE(is_mapped(CRVN_FFI_LIB));
    EXPECT_EQ(thread_count(), 1u) << "left:" << other_threads();
}

TEST_F(Unload, OpeningAndClosingTheLibraryTwiceLeavesNoThreadBehind) {
    // The leak check at exit covers what each load allocated: the engine is
    // freed when the library is closed, not kept for the life of the process.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        void* lib = nullptr;
        ASSERT_NO_FATAL_FAILURE(open_and_start(root / ("data" + std::to_string(round)), lib));
        EXPECT_EQ(Exports(lib).stop(), 0);
        ASSERT_NO_FATAL_FAILURE(close_and_check(lib));
    }
}

// Closing the library with the hub still running stops it as well.
TEST_F(Unload, ClosingTheLibraryWithTheHubRunningStopsIt) {
    void* lib = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_and_start(root / "data", lib));
    ASSERT_NO_FATAL_FAILURE(close_and_check(lib));
}

// A process that ends with the engine running: the library's statics are
// destroyed before a handler registered ahead of the load runs, and by then
// the engine's threads have been joined, so none of them can have used a
// static already gone. The leak check of the ending process follows.
TEST_F(Unload, EndingTheProcessWithTheHubRunningJoinsItsThreadsFirst) {
    GTEST_FLAG_SET(death_test_style, "fast");
    constexpr int kThreadsLeft = 3;
    constexpr int kNoHub = 4;
    EXPECT_EXIT(
        {
            std::atexit([] {
                if (thread_count() != 1) {
                    std::fprintf(stderr, "threads left at exit:%s\n", other_threads().c_str());
                    std::_Exit(kThreadsLeft);
                }
            });
            void* lib = dlopen(CRVN_FFI_LIB, RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr) {
                std::_Exit(kNoHub);
            }
            const Exports exports(lib);
            if (!exports.complete() || exports.set_data_dir((root / "data").c_str()) != 0) {
                std::_Exit(kNoHub);
            }
            (void)exports.start();
            if (thread_count() <= 1) {
                std::_Exit(kNoHub);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A name server that never answers, for this process alone: the test's
// network namespace gets its loopback up and a silent socket on port 53, and
// a mount namespace of its own reads a resolv.conf naming it, with a time-out
// of `seconds`. Returns false when any step fails.
bool silent_name_server(const fs::path& root, int seconds) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    const fs::path conf = root / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:" << seconds << " attempts:1\n";
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &lo) != 0) {
        return false;
    }
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    const bool up = ::ioctl(control, SIOCSIFFLAGS, &lo) == 0;
    ::close(control);
    // Bound and never read: every query to it goes unanswered. Kept open for
    // the life of the process.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return up && silent >= 0 &&
           ::bind(silent, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

// A host-name lookup still waiting for its answer when the library is closed
// finishes later without running any of the library's code: a lookup thread
// of the library's own would return into code no longer mapped.
TEST_F(Unload, ALookupStillWaitingWhenTheLibraryClosesRunsNoneOfItsCode) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // A STUN query gives its lookup 3 s; the name server stays silent for 14.
    constexpr int kLookupSeconds = 14;
    constexpr int kNoSetup = 4;
    constexpr int kNotTaken = 5;
    EXPECT_EXIT(
        {
            if (!silent_name_server(root, kLookupSeconds)) {
                std::_Exit(kNoSetup);
            }
            void* lib = dlopen(CRVN_FFI_LIB, RTLD_NOW | RTLD_LOCAL);
            using Text = std::int32_t(const char*);
            using Doc = char*();
            auto* set_stun =
                lib ? reinterpret_cast<Text*>(dlsym(lib, "crvn_set_stun_endpoint")) : nullptr;
            auto* set_connected =
                lib ? reinterpret_cast<Text*>(dlsym(lib, "crvn_set_connected_json")) : nullptr;
            auto* discover =
                lib ? reinterpret_cast<Doc*>(dlsym(lib, "crvn_discover_reflexive")) : nullptr;
            auto* free_text =
                lib ? reinterpret_cast<void (*)(char*)>(dlsym(lib, "crvn_string_free")) : nullptr;
            if (set_stun == nullptr || set_connected == nullptr || discover == nullptr ||
                free_text == nullptr) {
                std::_Exit(kNoSetup);
            }
            // A server given by name is taken at once: only its form is checked.
            if (set_stun("stall.test:3478") != 0) {
                std::_Exit(kNotTaken);
            }
            if (set_connected(R"({"nat":true})") != 0) {
                std::_Exit(kNoSetup);
            }
            // The query ends at its own limit while the lookup still waits.
            free_text(discover());
            (void)dlclose(lib);
            // The lookup's answer (a time-out) comes while the process still runs.
            std::this_thread::sleep_for(std::chrono::seconds(kLookupSeconds));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
