#pragma once
// The same bytes sent by scp (AES-256-GCM) in the same run, for a figure
// beside the transfer's own: through an sshd this benchmark starts itself,
// with keys of its own in a scratch folder, so no ssh set-up of the machine is
// used or changed. Needs the OpenSSH server and client programs; without them
// there is no figure.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace crvn::bench {

struct ScpEnds {
    // Network namespaces of the two ends (empty: this one), and the
    // address the receiving end's sshd listens on.
    std::string sender_netns;
    std::string receiver_netns;
    std::string receiver_address = "127.0.0.1";
};

// An sshd of its own, up from construction (once a login goes through) to
// destruction, for as many timed copies as a comparison has rounds.
class ScpServer {
  public:
    ScpServer(const std::filesystem::path& scratch, const ScpEnds& ends);
    ~ScpServer();
    ScpServer(const ScpServer&) = delete;
    ScpServer& operator=(const ScpServer&) = delete;

    // Empty when copies can be timed, else why there is no scp figure.
    const std::string& error() const { return error_; }
    pid_t sshd_pid() const { return sshd_; }

    // Seconds scp takes to copy `sources` (files; with `recursive`, folders
    // as scp -r copies them) into the server's folder, connection set-up
    // included; none with `why` set when it failed.
    std::optional<double> copy(const std::vector<std::filesystem::path>& sources, bool recursive,
                               std::string& why);
    // Removes the copies (untimed, before the next round's copy).
    void clear();

  private:
    std::filesystem::path dir_;
    ScpEnds ends_;
    std::vector<std::string> client_;
    pid_t sshd_ = -1;
    std::string error_;
};

}  // namespace crvn::bench
