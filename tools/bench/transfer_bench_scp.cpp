#include "transfer_bench_scp.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

extern char** environ;

namespace crvn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kScp = "/usr/bin/scp";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
// scp speaks SFTP to the server.
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
constexpr int kPort = 39622;

// argv run inside `netns` (none: here), its output to /dev/null.
pid_t spawn(std::vector<std::string> args, const std::string& netns) {
    if (!netns.empty()) {
        args.insert(args.begin(), {"/usr/bin/ip", "netns", "exec", netns});
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool run(std::vector<std::string> args, const std::string& netns = {}) {
    const pid_t pid = spawn(std::move(args), netns);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<double> scp_seconds(const std::vector<fs::path>& sources, const fs::path& scratch,
                                  const ScpEnds& ends, std::string& why) {
    std::error_code ec;
    if (!fs::exists(kSshd, ec) || !fs::exists(kScp, ec) || !fs::exists(kKeygen, ec) ||
        !fs::exists(kSftpServer, ec)) {
        why = "no OpenSSH server and client here";
        return std::nullopt;
    }
    const fs::path dir = scratch / "scp";
    fs::remove_all(dir, ec);
    fs::create_directories(dir / "into", ec);
    // sshd wants its privilege-separation folder.
    fs::create_directories("/run/sshd", ec);
    const fs::path host_key = dir / "host_key";
    const fs::path client_key = dir / "client_key";
    if (!run({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", host_key.string()}) ||
        !run({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", client_key.string()})) {
        why = "ssh-keygen failed";
        return std::nullopt;
    }
    fs::copy_file(client_key.string() + ".pub", dir / "authorized_keys", ec);
    fs::permissions(dir, fs::perms::owner_all, ec);

    const std::string listen = ends.receiver_address + ":" + std::to_string(kPort);
    const pid_t sshd = spawn({kSshd,
                              "-D",
                              "-e",
                              "-f",
                              "/dev/null",
                              "-o",
                              "ListenAddress=" + listen,
                              "-o",
                              "HostKey=" + host_key.string(),
                              "-o",
                              "AuthorizedKeysFile=" + (dir / "authorized_keys").string(),
                              "-o",
                              "PidFile=none",
                              "-o",
                              "StrictModes=no",
                              "-o",
                              "PermitRootLogin=prohibit-password",
                              "-o",
                              "UsePAM=no",
                              "-o",
                              std::string("Subsystem=sftp ") + kSftpServer},
                             ends.receiver_netns);
    if (sshd <= 0) {
        why = "sshd did not start";
        return std::nullopt;
    }
    const std::vector<std::string> client = {"-o", "BatchMode=yes",
                                             "-o", "StrictHostKeyChecking=no",
                                             "-o", "UserKnownHostsFile=/dev/null",
                                             "-o", "LogLevel=ERROR",
                                             "-i", client_key.string(),
                                             "-c", "aes256-gcm@openssh.com"};
    // Ready once a login goes through (a few tries while it starts).
    bool up = false;
    for (int attempt = 0; attempt < 50 && !up; ++attempt) {
        std::vector<std::string> probe = {"/usr/bin/ssh", "-p", std::to_string(kPort)};
        probe.insert(probe.end(), client.begin(), client.end());
        probe.insert(probe.end(), {ends.receiver_address, "true"});
        up = run(probe, ends.sender_netns);
        if (!up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::optional<double> seconds;
    if (!up) {
        why = "no login through the sshd it started";
    } else {
        std::vector<std::string> copy = {kScp, "-q", "-P", std::to_string(kPort)};
        copy.insert(copy.end(), client.begin(), client.end());
        for (const auto& s : sources) {
            copy.push_back(s.string());
        }
        copy.push_back(ends.receiver_address + ":" + (dir / "into").string() + "/");
        const auto start = Clock::now();
        if (run(copy, ends.sender_netns)) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        } else {
            why = "scp failed";
        }
    }
    ::kill(sshd, SIGTERM);
    ::waitpid(sshd, nullptr, 0);
    fs::remove_all(dir, ec);
    return seconds;
}

void print_scp_figures(std::uint64_t bytes, double seconds, const std::optional<double>& scp,
                       const std::string& why) {
    if (!scp) {
        std::fprintf(stderr, "no scp figure: %s\n", why.c_str());
        return;
    }
    const double scp_s = scp.value_or(0);
    std::printf("scp_seconds=%.3f\n", scp_s);
    std::printf("scp_MBps=%.1f\n", scp_s > 0 ? static_cast<double>(bytes) / 1e6 / scp_s : 0.0);
    std::printf("vs_scp=%.2f\n", seconds > 0 ? scp_s / seconds : 0.0);
}

}  // namespace crvn::bench
