#include <crvn/partial_file/partial_file.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "temp_dir.h"

namespace crvn::partial_file {
namespace {

using testing::read_all;
using testing::TempDir;

// A header naming the version, then a fill that differs per version, so a
// mix of the two or a short file never passes for either.
std::string version_content(char tag, std::size_t size) {
    std::string s = std::string(1, tag) + ":" + std::to_string(size) + "\n";
    s.reserve(size);
    for (std::size_t i = 0; s.size() < size; ++i) {
        s += static_cast<char>(tag + (i % 7));
    }
    return s;
}

// A writer process replaces one file again and again, alternating two
// contents of different lengths, and is killed at a random moment; the file
// must then hold exactly one of the two.
TEST(WriteAtomicCrash, KilledWriterLeavesOldOrNewContentWhole) {
    TempDir dir;
    const auto dest = dir / "tasks.json";
    const std::string a = version_content('A', 100 * 1024);
    const std::string b = version_content('B', 300 * 1024);
    ASSERT_TRUE(write_atomic(dest, a));

    constexpr int kRounds = 200;
    std::mt19937 rng(20261215);
    int seen_a = 0;
    int seen_b = 0;
    for (int round = 0; round < kRounds; ++round) {
        int done_pipe[2];
        ASSERT_EQ(::pipe(done_pipe), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(done_pipe[0]);
            for (bool next_b = true;; next_b = !next_b) {
                (void)write_atomic(dest, next_b ? b : a);
                const char done = 1;
                (void)::write(done_pipe[1], &done, 1);
            }
        }
        ::close(done_pipe[1]);

        // Let 0 to 2 writes finish so both contents get their turn, then
        // kill at a random point of the next one. The pause only picks the
        // moment of the kill; nothing waits on it for an outcome.
        for (unsigned writes = rng() % 3; writes > 0; --writes) {
            char done;
            ASSERT_EQ(::read(done_pipe[0], &done, 1), 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2001));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(done_pipe[0]);

        const std::string now = read_all(dest);
        if (now == a) {
            ++seen_a;
        } else if (now == b) {
            ++seen_b;
        } else {
            FAIL() << "round " << round << ": " << now.size() << " bytes beginning "
                   << now.substr(0, 12);
        }
    }
    RecordProperty("seen_a", seen_a);
    RecordProperty("seen_b", seen_b);

    // A stale temporary left by a kill is simply overwritten.
    ASSERT_TRUE(write_atomic(dest, a));
    EXPECT_EQ(read_all(dest), a);
    EXPECT_FALSE(std::filesystem::exists(partial_path(dest)));
}

}  // namespace
}  // namespace crvn::partial_file
