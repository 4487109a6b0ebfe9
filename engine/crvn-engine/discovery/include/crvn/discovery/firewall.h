#pragma once
// Inbound allow rules in the Windows firewall for the transfer port (TCP)
// and the discovery port (UDP 39552), kept with the system's netsh command.
// The argument lists and the decoding of netsh's output are pure functions;
// running netsh is a platform layer that reports "Skipped" where there is
// no such firewall (Linux).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::firewall {

enum class FirewallState : std::uint8_t { Ok = 0, Skipped = 1, Failed = 2, PublicProfileWarn = 3 };
std::string_view to_string(FirewallState state);

struct FirewallReport {
    FirewallState state = FirewallState::Skipped;
    std::string detail;
    bool operator==(const FirewallReport&) const = default;
};

inline constexpr std::string_view kTcpRule = "Corvane TCP (Local)";
inline constexpr std::string_view kUdpRule = "Corvane UDP Beacon";
inline constexpr std::string_view kOldUdpRule = "Corvane UDP Beacon (Local)";

// The arguments after "netsh".
std::vector<std::string> add_rule_arguments(std::string_view name, std::string_view protocol,
                                            std::uint16_t port);
std::vector<std::string> delete_rule_arguments(std::string_view name);

// netsh output as text: valid UTF-8 as is; else by byte-order mark (UTF-8,
// UTF-16LE, UTF-16BE), else GBK; undecodable bytes become U+FFFD.
std::string decode_output(std::string_view bytes);

// What running one netsh command gave.
struct CommandResult {
    // Set when the process could not be started.
    std::optional<std::string> spawn_error;
    int exit_code = 0;
    std::string out;
    std::string err;
};
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& arguments)>;

// Nothing, or the rule's error text.
std::optional<std::string> add_rule(const CommandRunner& run, std::string_view name,
                                    std::string_view protocol, std::uint16_t port);
void delete_rule(const CommandRunner& run, std::string_view name);
// The two rules refreshed through `run`.
FirewallReport ensure_inbound_rules(const CommandRunner& run, std::uint16_t tcp_port);

// This platform's firewall: on Windows netsh without a console window; on
// Linux no firewall is managed and the report is Skipped.
FirewallReport ensure_inbound_rules(std::uint16_t tcp_port);

}  // namespace crvn::firewall
