// A process killed at random moments while it saves, over and over, never
// leaves a store that loads as anything but one whole version of its
// content, never older than the last save it finished.

#include <crvn/platform/clock.h>
#include <crvn/store/peer_cache.h>
#include <crvn/store/task_store.h>
#include <crvn/store/trust_store.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>

#include "test_util.h"

namespace crvn::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int kRounds = 150;
constexpr std::uint64_t kBase = 1'800'000'000;

// What one store kind needs: load the version on disk (none = unusable),
// and save a given version.
struct Subject {
    const char* name;
    std::function<std::optional<std::uint64_t>(const fs::path& dir)> loaded_version;
    std::function<void(const fs::path& dir, std::uint64_t version)> save_version;
};

// Trust: 1 + v % 5 rows, every one trusted at v.
std::optional<std::uint64_t> trust_version(const fs::path& dir) {
    platform::FakeClock clock(kBase);
    trust_store::TrustStore store(clock);
    store.set_path(dir / "trust.json");
    store.load();
    const auto& rows = store.records();
    if (rows.empty()) {
        return fs::exists(dir / "trust.json") ? std::nullopt : std::optional<std::uint64_t>(0);
    }
    const std::uint64_t v = rows[0].trusted_at;
    if (rows.size() != 1 + v % 5) {
        return std::nullopt;
    }
    for (const auto& r : rows) {
        if (r.trusted_at != v) {
            return std::nullopt;
        }
    }
    return v;
}

void trust_save(const fs::path& dir, std::uint64_t v) {
    platform::FakeClock clock(kBase);
    trust_store::TrustStore store(clock);
    store.set_path(dir / "trust.json");
    for (std::uint64_t i = 0; i < 1 + v % 5; ++i) {
        store.records().push_back({"dev-" + std::to_string(i), "name " + std::to_string(v),
                                   "s" + std::to_string(i), v, "sas", "", std::nullopt});
    }
    store.save();
}

// Peers: one endpoint that succeeded v times, the last at kBase + v.
std::optional<std::uint64_t> peers_version(const fs::path& dir) {
    // The file itself, without the silent fall-back to the backup.
    const fs::path file = dir / "peers.json";
    if (!fs::exists(file)) {
        return 0;
    }
    const auto entries = peer_cache::PeerCache::load(file);
    if (!entries || entries->size() != 1 ||
        (*entries)[0].last_ok != kBase + (*entries)[0].ok_count) {
        return std::nullopt;
    }
    return (*entries)[0].ok_count;
}

void peers_save(const fs::path& dir, std::uint64_t v) {
    platform::FakeClock clock(kBase + v);
    peer_cache::PeerCache cache(clock);
    cache.open(dir / "peers.json");
    cache.record_success("peer", "10.0.0.1", 39551, peer_cache::AddrKind::lan);
}

// Tasks: one task of 1 + v % 4 files, each with v bytes done.
std::optional<std::uint64_t> tasks_version(const fs::path& dir) {
    platform::FakeClock clock(kBase);
    task_store::TaskStore store(clock);
    store.set_path(dir / "tasks.json");
    store.load();
    if (store.tasks().empty()) {
        return fs::exists(dir / "tasks.json") ? std::nullopt : std::optional<std::uint64_t>(0);
    }
    const auto& files = store.tasks()[0].files;
    if (store.tasks().size() != 1 || files.empty()) {
        return std::nullopt;
    }
    const std::uint64_t v = files[0].bytes_done;
    if (files.size() != 1 + v % 4) {
        return std::nullopt;
    }
    for (const auto& f : files) {
        if (f.bytes_done != v) {
            return std::nullopt;
        }
    }
    return v;
}

void tasks_save(const fs::path& dir, std::uint64_t v) {
    platform::FakeClock clock(kBase);
    task_store::TaskStore store(clock);
    store.set_path(dir / "tasks.json");
    store.load();
    task::TaskSnapshot t;
    t.id = 1;
    t.peer_id = "peer";
    t.state = "transferring";
    t.updated_at = kBase;
    std::vector<task::FileTaskSnapshot> files;
    for (std::uint64_t i = 0; i < 1 + v % 4; ++i) {
        files.push_back(
            {"00112233445566778899aabbccddeeff", "file", v * 2, 65536, 1, "01", v, "transferring"});
    }
    t.files = std::move(files);
    store.upsert(std::move(t));
}

// Saves versions from `first` on, one byte to the pipe after each; never
// returns.
[[noreturn]] void child(const Subject& s, const fs::path& dir, std::uint64_t first, int fd) {
    for (std::uint64_t v = first;; ++v) {
        s.save_version(dir, v);
        const char done = 1;
        if (::write(fd, &done, 1) != 1) {
            ::_exit(3);
        }
    }
}

void PrintTo(const Subject& s, std::ostream* os) {
    *os << s.name;
}

class CrashTest : public ::testing::TestWithParam<Subject> {};

TEST_P(CrashTest, KilledDuringSavesLoadsAsOneWholeVersion) {
    const Subject& s = GetParam();
    TempDir dir;
    std::mt19937 random(12345);
    std::uint64_t acknowledged = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = s.loaded_version(dir.path());
        ASSERT_TRUE(start.has_value()) << "round " << round;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            log::set_max_level(log::Level::Error);
            child(s, dir.path(), *start + 1, fds[1]);
        }
        ::close(fds[1]);
        // Let a random number of saves finish, timing the last one, then
        // kill at a random point of a later save. The point is random, not a
        // time the test depends on.
        const int saves = std::uniform_int_distribution<int>(2, 5)(random);
        int seen = 0;
        char byte;
        auto last = std::chrono::steady_clock::now();
        auto one_save = std::chrono::steady_clock::duration::zero();
        while (seen < saves && ::read(fds[0], &byte, 1) == 1) {
            const auto now = std::chrono::steady_clock::now();
            one_save = now - last;
            last = now;
            ++seen;
        }
        const auto at =
            last + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       one_save * std::uniform_real_distribution<double>(0, 1.2)(random));
        while (std::chrono::steady_clock::now() < at) {
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        while (::read(fds[0], &byte, 1) == 1) {
            ++seen;
        }
        ::close(fds[0]);
        ASSERT_EQ(seen >= saves, true) << "the saver died on its own, round " << round;
        acknowledged = *start + static_cast<std::uint64_t>(seen);

        log::ScopedTestSink sink;
        const auto loaded = s.loaded_version(dir.path());
        ASSERT_TRUE(loaded.has_value()) << s.name << ": unusable after round " << round;
        // The last acknowledged version, or the one being saved when killed.
        EXPECT_GE(*loaded, acknowledged) << s.name << ", round " << round;
        EXPECT_LE(*loaded, acknowledged + 1) << s.name << ", round " << round;
        for (const auto& r : sink.records()) {
            ADD_FAILURE() << s.name << " logged \"" << r.message << "\" after round " << round;
        }
        // The backup is a whole earlier version too, whenever there is one.
        if (fs::exists(dir / (std::string(s.name) + ".bak"))) {
            TempDir other;
            fs::copy_file(dir / (std::string(s.name) + ".bak"), other / s.name);
            const auto backup = s.loaded_version(other.path());
            ASSERT_TRUE(backup.has_value()) << s.name << ": torn backup after round " << round;
            EXPECT_LE(*backup, *loaded);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, CrashTest,
                         ::testing::Values(Subject{"trust.json", trust_version, trust_save},
                                           Subject{"peers.json", peers_version, peers_save},
                                           Subject{"tasks.json", tasks_version, tasks_save}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             return n.substr(0, n.find('.'));
                         });

}  // namespace
}  // namespace crvn::store
