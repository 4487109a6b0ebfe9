#pragma once
// Test support: crvn_xfer_peer as a child process whose output lines the test
// reads, and which it can kill outright.

#include <crvn/crypto/hex.h>
#include <crvn/crypto/keys.h>
#include <crvn/crypto/random.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace crvn::tcp_transfer::testing {

// Two identities that trust each other: each end gets its own seed and the
// other's public key.
struct PeerIdentities {
    crypto::Key32 sender_seed{};
    crypto::Key32 receiver_seed{};
    std::string sender_public;
    std::string receiver_public;

    static PeerIdentities fresh() {
        PeerIdentities ids;
        crypto::random_bytes(ids.sender_seed);
        crypto::random_bytes(ids.receiver_seed);
        ids.sender_public =
            crypto::public_key_hex(crypto::identity_key_from_seed(ids.sender_seed).public_key());
        ids.receiver_public =
            crypto::public_key_hex(crypto::identity_key_from_seed(ids.receiver_seed).public_key());
        return ids;
    }
    std::vector<std::string> receiver_args() const {
        return {"--seed", crypto::to_hex(receiver_seed), "--peer-key", sender_public};
    }
    std::vector<std::string> sender_args() const {
        return {"--seed", crypto::to_hex(sender_seed), "--peer-key", receiver_public};
    }
};

class PeerProcess {
  public:
    explicit PeerProcess(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The handshake's log lines would only clutter the test output.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> all{CRVN_XFER_PEER_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~PeerProcess() {
        kill();
        wait();
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // The next output line; none at the end of the output, or when nothing
    // came for `limit` (a stuck child, not a timing rule).
    std::optional<std::string> next_line(std::chrono::seconds limit = std::chrono::seconds(300)) {
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The first line starting with `prefix`; the lines before it are skipped.
    std::optional<std::string> line_starting(const std::string& prefix) {
        while (auto line = next_line()) {
            if (line->rfind(prefix, 0) == 0) {
                return line;
            }
        }
        return std::nullopt;
    }

    void kill() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
        }
    }

    // The exit code, or -1 when it did not exit normally.
    int wait() {
        if (pid_ <= 0) {
            return -1;
        }
        if (!exited_) {
            ::waitpid(pid_, &status_, 0);
            exited_ = true;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    bool exited_ = false;
    std::string buffer_;
};

// The value of `key=` in a line of the peer's output.
inline std::string field(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    const auto start =
        at == std::string::npos ? (line.rfind(key + "=", 0) == 0 ? 0 : std::string::npos) : at + 1;
    if (start == std::string::npos) {
        return {};
    }
    const auto value = start + key.size() + 1;
    const auto end = line.find(' ', value);
    return line.substr(value, end == std::string::npos ? std::string::npos : end - value);
}

}  // namespace crvn::tcp_transfer::testing
