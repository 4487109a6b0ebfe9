#pragma once
// Runs crvn_identity_probe as a second process: its device id (stdout) and
// its log (stderr).

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace crvn::store::testing {

// No session bus: the probe finds no Secret Service and keeps credentials in
// files, whatever bus the test itself runs on.
inline constexpr const char* kNoSessionBus =
    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent-crvn-test/bus";

struct ProbeRun {
    int status = -1;
    std::string id;
    std::string log;
};

// `env` is prepended to the command line ("NAME=value ..." or empty).
inline ProbeRun run_probe(const std::filesystem::path& xdg, const std::string& data_dir,
                          const std::string& env) {
    const std::filesystem::path log = xdg.string() + ".probe.log";
    const std::string command = env + " XDG_DATA_HOME='" + xdg.string() +
                                "' '" CRVN_IDENTITY_PROBE "' '" + data_dir + "' 2>'" +
                                log.string() + "'";
    ProbeRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return run;
    }
    char buffer[256];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        run.id.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(log, std::ios::binary);
    run.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace crvn::store::testing
