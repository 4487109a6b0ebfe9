#pragma once
// The same bytes sent by scp (AES-256-GCM) in the same run, for a figure
// beside the transfer's own: through an sshd this benchmark starts itself,
// with keys of its own in a scratch folder, so no ssh set-up of the machine is
// used or changed. Needs the OpenSSH server and client programs; without them
// there is no figure.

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

// Seconds scp takes to copy `sources` (files) into a fresh folder under
// `scratch`, connection set-up included; none when scp cannot be run here
// (`why` then says why). The copies are removed afterwards.
std::optional<double> scp_seconds(const std::vector<std::filesystem::path>& sources,
                                  const std::filesystem::path& scratch, const ScpEnds& ends,
                                  std::string& why);

// Prints scp_seconds=, scp_MBps= and vs_scp= (how many times faster than scp
// the transfer's `seconds` were) for `bytes`; without a figure, why not, on
// stderr.
void print_scp_figures(std::uint64_t bytes, double seconds, const std::optional<double>& scp,
                       const std::string& why);

}  // namespace crvn::bench
