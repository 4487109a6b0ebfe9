/*
 * Starts child processes with pipes on their standard streams and turns what they print into lines
 * a test can wait on. A DriverProcess writes commands to the child's input on the caller's thread,
 * while its reader thread splits the output into lines_ and signals changed_; mutex_ guards lines_
 * and closed_ between them. Readiness and command replies are both found by wait_for scanning
 * those lines. run_command is the blocking form, which collects all output and then reaps the
 * child; NetnsHosts runs its script through it.
 */
#include "driver_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace crvn::hub_driver {
namespace {

// Returns the child's pid, or -1 when it could not start. args needs at least the program name.
// The dup2 copies lose the close-on-exec flag, so the child keeps its standard streams but not the
// pipe ends they came from.
pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
    // The argv pointers point into this copy, so it must not change or go away before the spawn
    // call.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without an input descriptor the child reads end of file at once instead of sharing the
    // test's own stdin.
    if (in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

// "ready id=ab name=a b" gives id "ab" and name "a b". A line without a space gives an empty map,
// and a repeated key keeps its last value.
std::map<std::string, std::string> fields_of(const std::string& line) {
    std::map<std::string, std::string> out;
    std::size_t pos = line.find(' ');
    while (pos != std::string::npos && pos < line.size()) {
        const std::size_t start = pos + 1;
        const std::size_t eq = line.find('=', start);
        if (eq == std::string::npos) {
            break;
        }
        const std::string key = line.substr(start, eq - start);
        // The '=' found belongs to a later word. In "ready up id=7" the first key comes out as "up
        // id", so the scan moves to the space after "up" and then finds id.
        if (key.find(' ') != std::string::npos) {
            pos = line.find(' ', start);
            continue;
        }
        if (key == "name") {
            out[key] = line.substr(eq + 1);
            break;
        }
        const std::size_t end = line.find(' ', eq);
        out[key] = line.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
        pos = end;
    }
    return out;
}

int run_command(const std::vector<std::string>& argv, std::string* output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    // Both output streams share one pipe. The parent's write end has to be closed before the read
    // loop, or the read would never see end of file.
    const pid_t pid = spawn(argv, -1, fds[1], fds[1]);
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (output) {
        *output = text;
    }
    if (pid <= 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Waiting only after the output has been drained keeps a child with much output from blocking
    // on a full pipe. A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NetnsHosts::NetnsHosts(std::filesystem::path script, std::string name, int count, int subnet)
    : script_(std::move(script)), name_(std::move(name)), count_(count), subnet_(subnet) {
    // Leftovers of an earlier run under the same name go first.
    run_command({script_.string(), "down", name_, std::to_string(count_)});
    std::string output;
    const int status = run_command(
        {script_.string(), "up", name_, std::to_string(count_), std::to_string(subnet_)}, &output);
    if (status != 0) {
        error_ = "netns.sh up failed (" + std::to_string(status) + "): " + output;
    }
}

NetnsHosts::~NetnsHosts() {
    run_command({script_.string(), "down", name_, std::to_string(count_)});
}

bool NetnsHosts::block(int i, std::uint16_t port) const {
    return run_command({script_.string(), "block", host(i), std::to_string(port)}) == 0;
}

bool NetnsHosts::unblock(int i) const {
    return run_command({script_.string(), "unblock", host(i)}) == 0;
}

// Builds the command from the outside in: namespace tool, env settings, wrapper, program, options.
// With config_.argv set, the wrapper and the driver options are left out. Blocks for up to 30
// seconds for the ready line.
DriverProcess::DriverProcess(DriverConfig config) : config_(std::move(config)) {
    std::vector<std::string> args;
    if (!config_.netns.empty()) {
        args = {"ip", "netns", "exec", config_.netns};
    }
    if (!config_.env.empty()) {
        args.push_back("env");
        args.insert(args.end(), config_.env.begin(), config_.env.end());
    }
    if (!config_.argv.empty()) {
        args.insert(args.end(), config_.argv.begin(), config_.argv.end());
    } else {
        args.insert(args.end(), config_.wrapper.begin(), config_.wrapper.end());
        args.push_back(std::filesystem::absolute(config_.program).string());
        for (const std::string& a :
             {std::string("--seed"), config_.seed_hex, std::string("--data"),
              std::filesystem::absolute(config_.data).string(), std::string("--bind"), config_.bind,
              std::string("--port"), std::to_string(config_.port)}) {
            args.push_back(a);
        }
        if (config_.quiet) {
            args.push_back("--quiet");
        }
    }
    // Close-on-exec keeps these ends out of children spawned later, which would otherwise hold
    // this driver's input open after in_fd_ is closed.
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    std::filesystem::create_directories(config_.data);
    const int err = ::open((config_.data.string() + ".stderr").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // If the stderr file cannot be opened, stderr joins the output pipe and its lines show up in
    // lines_.
    pid_ = spawn(args, in[0], out[1], err >= 0 ? err : out[1]);
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) {
        ::close(err);
    }
    in_fd_ = in[1];
    out_fd_ = out[0];
    // out_fd_ must be set before this thread starts. After a failed spawn no write end is left
    // open, so the reader sees end of file and the wait below ends early.
    reader_ = std::thread([this] { read_loop(); });
    if (const auto line = wait_for_prefix(config_.ready_prefix, std::chrono::seconds(30))) {
        ready_ = fields_of(*line);
    }
}

DriverProcess::~DriverProcess() {
    if (pid_ > 0) {
        send("quit");
        if (in_fd_ >= 0) {
            ::close(in_fd_);
            in_fd_ = -1;
        }
        // A driver that does not end by itself is stopped.
        const auto until = Clock::now() + std::chrono::seconds(20);
        int status = 0;
        // Zero means still running; a reaped child or an error ends the loop.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    if (in_fd_ >= 0) {
        ::close(in_fd_);
    }
    if (reader_.joinable()) {
        // The reader ends at end of output. out_fd_ is closed only after the join, so it is never
        // closed under a running read.
        reader_.join();
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
}

std::string DriverProcess::id() const {
    return ready_ && ready_->count("id") ? ready_->at("id") : std::string();
}

std::string DriverProcess::pubkey() const {
    return ready_ && ready_->count("pubkey") ? ready_->at("pubkey") : std::string();
}

void DriverProcess::send(const std::string& command) {
    if (in_fd_ < 0) {
        return;
    }
    // A driver that has died leaves its input without a reader: the write
    // then fails (and the command finds no reply) instead of the test process
    // dying of SIGPIPE. Blocked on this thread only, so the drivers started
    // from here keep the signal's default.
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    bool broken = false;
    const std::string line = command + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(in_fd_, line.data() + done, line.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            broken = n < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Taken off before the old mask returns, since unblocking a pending SIGPIPE would deliver it.
    // The zero timeout keeps this from waiting.
    if (broken) {
        // The signal that write raised is still pending on this thread.
        const timespec none{};
        while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool DriverProcess::command(const std::string& command, std::string* error,
                            std::chrono::seconds limit) {
    // Taken before sending, so a quick reply is not missed and an older reply to the same verb is
    // not matched.
    const std::size_t from = line_count();
    send(command);
    const std::string verb = command.substr(0, command.find(' '));
    const auto reply = wait_for(
        [&](const std::string& l) {
            // For "open x" this accepts exactly "ok open", or a line starting "err open ". Replies
            // are told apart by verb alone, so overlapping commands with the same verb would be
            // confused.
            return l == "ok " + verb || l.rfind("err " + verb + " ", 0) == 0;
        },
        limit, from);
    if (!reply) {
        if (error) {
            *error = "no reply";
        }
        return false;
    }
    if (reply->rfind("ok ", 0) == 0) {
        return true;
    }
    // Skips "err ", the verb and a space: "err open no file" is cut at 5 + 4 = 9, leaving "no
    // file".
    if (error) {
        *error = reply->substr(5 + verb.size());
    }
    return false;
}

// match runs with mutex_ held, so it must not call lines(), line_count() or another wait on this
// object.
std::optional<std::string> DriverProcess::wait_for(const Match& match,
                                                   std::chrono::milliseconds limit,
                                                   std::size_t from) {
    const auto until = Clock::now() + limit;
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (match(lines_[next])) {
                return lines_[next];
            }
        }
        // Checked only after the scan, so lines printed just before the output ended are still
        // found.
        if (closed_) {
            return std::nullopt;
        }
        // The deadline is fixed once, so wakeups do not extend it. A timeout with unscanned lines
        // still gets one more scan.
        if (changed_.wait_until(lock, until) == std::cv_status::timeout && next == lines_.size()) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> DriverProcess::wait_for_prefix(const std::string& prefix,
                                                          std::chrono::milliseconds limit,
                                                          std::size_t from) {
    return wait_for([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, limit, from);
}

std::vector<std::string> DriverProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t DriverProcess::line_count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

void DriverProcess::kill_now() {
    if (pid_ <= 0) {
        return;
    }
    // With `ip netns exec` the driver is the exec'd image of the spawned
    // process itself, so this pid is the driver's.
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes running() false and lets the destructor skip the quit and the wait. Lines already
    // collected stay readable.
    pid_ = -1;
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
}

void DriverProcess::read_loop() {
    std::string buffer;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // Keeps an unfinished line for the next read: "ok op" followed by "en\n" becomes the
        // single line "ok open". Text after the last newline never reaches lines_.
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        bool any = false;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
            any = true;
        }
        if (any) {
            changed_.notify_all();
        }
    }
    {
        // Set under the lock so that a waiter cannot miss it between checking closed_ and going to
        // sleep.
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace crvn::hub_driver
