// A receiver whose disk fills up: inside a mount namespace of its own with a
// tmpfs of 1 MiB as the inbox, so nothing outside the test is touched.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "transfer_run.h"
#include "transfer_support.h"

extern char** environ;

namespace crvn::tcp_transfer {
namespace {

using namespace testing;

constexpr const char* kInboxVariable = "CRVN_DISK_FULL_INBOX";
constexpr const char* kSourceVariable = "CRVN_DISK_FULL_SOURCE";

// Runs only when the test below starts this binary inside the namespace.
TEST(DiskFull, DISABLED_InsideTheNamespace) {
    const char* inbox = std::getenv(kInboxVariable);
    const char* source = std::getenv(kSourceVariable);
    if (!inbox || !source) {
        GTEST_SKIP() << "runs only inside the namespace that DiskFull.ReceiverReportsIt makes";
    }
    const fs::path target = fs::path(inbox) / "big.bin";

    const auto ends = run_transfer(source, target);

    ASSERT_FALSE(ends.received);
    EXPECT_EQ(ends.received.error().to_string(), "disk full");
    EXPECT_EQ(ends.received.error().kind(), TransferError::Kind::DiskFull);
    EXPECT_FALSE(ends.sent);
    // What was written stays for a later resume.
    EXPECT_TRUE(all_side_files(target));
    EXPECT_TRUE(partial_file::resume_matches(target, digest_of(source), fs::file_size(source),
                                             chunk_count_of(fs::file_size(source))));
    EXPECT_FALSE(present(target));
}

TEST(DiskFull, ReceiverReportsItAndKeepsTheSideFiles) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the test mounts a 1 MiB tmpfs in a mount namespace of its own";
    }
    ScratchDir dir;
    const auto inbox = dir / "small";
    fs::create_directories(inbox);
    const auto source = dir / "big.bin";
    write_pattern_file(source, 3 << 20, 41);

    // Everything the child needs is built before fork: after it only system
    // calls run until exec.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::vector<std::string> args = {self, "--gtest_filter=DiskFull.DISABLED_InsideTheNamespace",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    env.push_back(std::string(kInboxVariable) + "=" + inbox.string());
    env.push_back(std::string(kSourceVariable) + "=" + source.string());
    std::vector<char*> argv, envp;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const std::string mount_point = inbox.string();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) {
            ::_exit(90);
        }
        // Mounts made here must not propagate back to the test's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(91);
        }
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
            ::_exit(92);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(93);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= 90) {
        GTEST_SKIP() << "no mount namespace with a tmpfs here (step " << WEXITSTATUS(status) - 90
                     << " failed)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the receive inside the namespace failed its checks";
    // The small file system lived in the child's namespace only.
    EXPECT_TRUE(fs::is_empty(inbox));
}

}  // namespace
}  // namespace crvn::tcp_transfer
