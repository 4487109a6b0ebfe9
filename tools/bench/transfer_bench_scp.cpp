/*
 * Measures scp against an sshd of its own, started with fresh keys in the receiver's network
 * namespace while the clients run in the sender's. The constructor does the whole set-up, up to a
 * first successful login, and leaves the reason in error_ when a step fails. copy() reports that
 * reason instead of running, and otherwise returns the seconds one scp took. clear() empties the
 * target folder between copies, and the destructor ends the server before deleting its files.
 */
#include "transfer_bench_scp.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
constexpr int kPort = 39622;

// argv run inside `netns` (none: here), its output to /dev/null.
pid_t spawn(std::vector<std::string> args, const std::string& netns) {
    // With a namespace "x" the command becomes "ip netns exec x /usr/bin/scp ...". ip replaces
    // itself with that command, so the returned pid is the command's own and can be signalled
    // directly.
    if (!netns.empty()) {
        args.insert(args.begin(), {"/usr/bin/ip", "netns", "exec", netns});
    }
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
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
    // The pid test comes first because waitpid(-1) would wait for any child, the running sshd
    // included.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace

ScpServer::ScpServer(const fs::path& scratch, const ScpEnds& ends)
    : dir_(scratch / "scp"), ends_(ends) {
    std::error_code ec;
    if (!fs::exists(kSshd, ec) || !fs::exists(kScp, ec) || !fs::exists(kKeygen, ec)) {
        error_ = "no OpenSSH server and client here";
        return;
    }
    // ssh-keygen asks before it overwrites a key, so files left from an earlier run have to go
    // first.
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_ / "into", ec);
    // sshd wants its privilege-separation folder.
    fs::create_directories("/run/sshd", ec);
    const fs::path host_key = dir_ / "host_key";
    const fs::path client_key = dir_ / "client_key";
    if (!run({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", host_key.string()}) ||
        !run({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", client_key.string()})) {
        error_ = "ssh-keygen failed";
        return;
    }
    fs::copy_file(client_key.string() + ".pub", dir_ / "authorized_keys", ec);
    fs::permissions(dir_, fs::perms::owner_all, ec);

    const std::string listen = ends_.receiver_address + ":" + std::to_string(kPort);
    // -D keeps sshd in the foreground, so sshd_ stays the pid to stop later. With /dev/null as its
    // configuration, the machine's own sshd settings do not affect the figures.
    sshd_ = spawn(
        {kSshd, "-D", "-e", "-f", "/dev/null", "-o", "ListenAddress=" + listen, "-o",
         "HostKey=" + host_key.string(), "-o",
         "AuthorizedKeysFile=" + (dir_ / "authorized_keys").string(), "-o", "PidFile=none", "-o",
         "StrictModes=no", "-o", "PermitRootLogin=prohibit-password", "-o", "UsePAM=no", "-o",
         // scp speaks SFTP to the server. A separate sftp-server would be
         // started through the login shell, whose start-up files (a
         // version manager's set-up, say) would be timed as scp's.
         "Subsystem=sftp internal-sftp"},
        ends_.receiver_netns);
    // This catches a failed spawn; an sshd that starts and then exits, for instance because the
    // port is taken, shows up in the login loop below.
    if (sshd_ <= 0) {
        error_ = "sshd did not start";
        return;
    }
    // Shared by the ssh probe and scp. The port is left out because ssh takes it as -p and scp as
    // -P. BatchMode makes a login fail rather than wait at a prompt.
    client_ = {"-o", "BatchMode=yes",
               "-o", "StrictHostKeyChecking=no",
               "-o", "UserKnownHostsFile=/dev/null",
               "-o", "LogLevel=ERROR",
               "-i", client_key.string(),
               "-c", "aes256-gcm@openssh.com"};
    // Ready once a login goes through (a few tries while it starts).
    bool up = false;
    // Fifty failed tries sleep 50 x 100 ms, so giving up takes at least 5 seconds plus the
    // attempts themselves.
    for (int attempt = 0; attempt < 50 && !up; ++attempt) {
        std::vector<std::string> probe = {"/usr/bin/ssh", "-p", std::to_string(kPort)};
        probe.insert(probe.end(), client_.begin(), client_.end());
        probe.insert(probe.end(), {ends_.receiver_address, "true"});
        up = run(probe, ends_.sender_netns);
        if (!up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!up) {
        error_ = "no login through the sshd it started";
    }
}

ScpServer::~ScpServer() {
    // A failed spawn leaves -1 here, and kill(-1) would signal every process it may reach. Waiting
    // afterwards reaps the child and lets it finish before its folder is removed.
    if (sshd_ > 0) {
        ::kill(sshd_, SIGTERM);
        ::waitpid(sshd_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::optional<double> ScpServer::copy(const std::vector<fs::path>& sources, bool recursive,
                                      std::string& why) {
    if (!error_.empty()) {
        why = error_;
        return std::nullopt;
    }
    std::vector<std::string> copy = {kScp, "-q", "-P", std::to_string(kPort)};
    if (recursive) {
        copy.push_back("-r");
    }
    copy.insert(copy.end(), client_.begin(), client_.end());
    for (const auto& s : sources) {
        copy.push_back(s.string());
    }
    copy.push_back(ends_.receiver_address + ":" + (dir_ / "into").string() + "/");
    // The time runs from starting the scp process to its exit, so connecting and the key exchange
    // count as well as the data.
    const auto start = Clock::now();
    if (!run(copy, ends_.sender_netns)) {
        why = "scp failed";
        return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void ScpServer::clear() {
    std::error_code ec;
    // Only the entries go; the folder itself stays, as copy() names it as the target and only the
    // constructor creates it.
    for (const auto& entry : fs::directory_iterator(dir_ / "into", ec)) {
        fs::remove_all(entry.path(), ec);
    }
}

}  // namespace crvn::bench
