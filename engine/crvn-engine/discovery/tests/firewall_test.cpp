/*
 * Checks how the inbound firewall rules are set up without running netsh. A scripted runner
 * replaces the real command, recording each argument list and answering from a queue, so a test
 * can fix the outcome of one particular step. The code under test makes five runs in a fixed
 * order, three deletions and then the TCP and UDP additions, and the scripts depend on that order.
 * Decoding of command output is tested both directly and through its effect on the reported state.
 */
#include <crvn/discovery/firewall.h>
#include <gtest/gtest.h>

#include <deque>

namespace crvn::firewall {
namespace {

// Answers each netsh run with the next scripted result and records the
// arguments.
struct ScriptedNetsh {
    std::deque<CommandResult> results;
    std::vector<std::vector<std::string>> runs;

    CommandRunner runner() {
        // The returned callable holds a pointer to this object, so the ScriptedNetsh must outlive
        // it.
        return [this](const std::vector<std::string>& args) {
            runs.push_back(args);
            // An exhausted script answers with the same default result as ok(), so a test that
            // expects success need not queue anything.
            if (results.empty()) {
                return CommandResult{};
            }
            CommandResult r = results.front();
            results.pop_front();
            return r;
        };
    }
};

CommandResult ok() {
    return {};
}
CommandResult exit_with(int code, std::string out, std::string err = {}) {
    // The first field is the error from starting the process. Leaving it empty means netsh ran and
    // ended with this code.
    return {std::nullopt, code, std::move(out), std::move(err)};
}

// The UDP port is the TCP port plus one: 39551 gives 39552. The old rules are deleted before the
// new ones are added.
TEST(Firewall, ArgumentListsAndOrder) {
    ScriptedNetsh netsh;
    const auto report = ensure_inbound_rules(netsh.runner(), 39551);
    EXPECT_EQ(report.state, FirewallState::Ok);
    EXPECT_EQ(report.detail, "added or refreshed inbound TCP/39551 + UDP/39552 (profile=any)");
    ASSERT_EQ(netsh.runs.size(), 5u);
    EXPECT_EQ(netsh.runs[0], delete_rule_arguments("Corvane TCP (Local)"));
    EXPECT_EQ(netsh.runs[1], delete_rule_arguments("Corvane UDP Beacon (Local)"));
    EXPECT_EQ(netsh.runs[2], delete_rule_arguments("Corvane UDP Beacon"));
    EXPECT_EQ(netsh.runs[3],
              (std::vector<std::string>{
                  "advfirewall", "firewall", "add", "rule", "name=Corvane TCP (Local)", "dir=in",
                  "action=allow", "enable=yes", "protocol=TCP", "localport=39551", "profile=any"}));
    EXPECT_EQ(netsh.runs[4][8], "protocol=UDP");
    EXPECT_EQ(netsh.runs[4][9], "localport=39552");
}

// The state follows the UDP rule alone: a TCP refusal still yields Ok, with the partial failure
// told only in the detail, while a UDP refusal yields Failed. Standard output and error are joined
// without a separator, so "denied" and "!" read "denied!".
TEST(Firewall, OutcomeTable) {
    struct Case {
        const char* what;
        CommandResult tcp;
        CommandResult udp;
        FirewallState state;
        std::string detail;
    } cases[] = {
        {"already exists counts as success", exit_with(1, "Rule Already Exists."),
         exit_with(1, "", "ALREADY EXISTS"), FirewallState::Ok,
         "added or refreshed inbound TCP/39551 + UDP/39552 (profile=any)"},
        {"udp refused", ok(), exit_with(1, "The requested operation requires elevation."),
         FirewallState::Failed,
         "netsh partial: TCP/39551=ok; UDP/39552: exit Some(1): The requested operation requires "
         "elevation.. Allow Corvane inbound UDP/39552 (Admin if needed)."},
        {"tcp refused only", exit_with(5, "denied", "!"), ok(), FirewallState::Ok,
         "netsh partial: TCP/39551: exit Some(5): denied!; UDP/39552=ok. Allow Corvane inbound "
         "UDP/39552 (Admin if needed)."},
        {"netsh missing", CommandResult{std::string("No such file"), 0, {}, {}},
         CommandResult{std::string("No such file"), 0, {}, {}}, FirewallState::Failed,
         "netsh partial: TCP/39551: spawn failed: No such file; UDP/39552: spawn failed: No such "
         "file. Allow Corvane inbound UDP/39552 (Admin if needed)."},
    };
    for (const Case& c : cases) {
        ScriptedNetsh netsh;
        // The first three results go to the deletions, which puts the row's two results on the TCP
        // and UDP additions.
        netsh.results = {ok(), ok(), ok(), c.tcp, c.udp};
        const auto report = ensure_inbound_rules(netsh.runner(), 39551);
        EXPECT_EQ(report.state, c.state) << c.what;
        EXPECT_EQ(report.detail, c.detail) << c.what;
    }
}

TEST(Firewall, DecodesOutput) {
    EXPECT_EQ(decode_output("plain"), "plain");
    // The leading UTF-8 mark is dropped, and the stray last byte becomes one replacement
    // character.
    EXPECT_EQ(decode_output("\xEF\xBB\xBFok\xff"), "ok\xEF\xBF\xBD");
    // The explicit length is needed because the text holds zero bytes, at which a plain C string
    // would end.
    EXPECT_EQ(decode_output(std::string("\xFF\xFEo\0k\0", 6)), "ok");
    EXPECT_EQ(decode_output(std::string("\xFE\xFF\0o\0k", 6)), "ok");
    EXPECT_EQ(decode_output(std::string("\xFF\xFE\x3d\xd8", 4)), "\xEF\xBF\xBD");  // lone surrogate
    // GBK without a mark: 中文 then English.
    EXPECT_EQ(decode_output("\xD6\xD0\xCE\xC4 already exists"),
              "\xE4\xB8\xAD\xE6\x96\x87 already exists");
    EXPECT_EQ(decode_output("a\xFF"), "a\xEF\xBF\xBD");  // not GBK either

    // An English "already exists" inside GBK output is still found.
    ScriptedNetsh netsh;
    // The fifth result answers the UDP addition, the one that decides the state.
    netsh.results = {ok(), ok(), ok(), ok(), exit_with(1, "\xD6\xD0 already exists")};
    EXPECT_EQ(ensure_inbound_rules(netsh.runner(), 39551).state, FirewallState::Ok);
}

TEST(Firewall, ThisPlatformReportsSkipped) {
#ifndef _WIN32
    // This overload takes no runner, so nothing is scripted here. On Windows the body is compiled
    // out and the test passes without checking anything.
    const auto report = ensure_inbound_rules(39551);
    EXPECT_EQ(report.state, FirewallState::Skipped);
    EXPECT_EQ(to_string(report.state), "Skipped");
#endif
}

}  // namespace
}  // namespace crvn::firewall
