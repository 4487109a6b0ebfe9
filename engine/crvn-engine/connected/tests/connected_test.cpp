/*
 * Exercises allocation, error codes, STUN endpoints and credential loading against real sockets,
 * timers and files. Coroutines are driven through run_on_relay_runtime, which gives the test
 * thread a finished result to inspect. Silent peers and resolvers are paired with short limits so
 * that timeouts show quickly. The credential tests share a fixture that clears the environment
 * variable and makes a fresh directory, because either could otherwise decide the result.
 */
#include <crvn/common/log.h>
#include <crvn/connected/connected.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace crvn::connected {
namespace {

using relay_client::RelayError;
using namespace std::chrono_literals;

// The match is on wording and case as well as on kind: "Session Not Found" from the relay stays
// E_RELAY, and so does the exact phrase when it comes from relay() or io().
TEST(RelayErrorCode, OnlyARelayRefusalOfAnUnknownSessionIsExpired) {
    struct Case {
        RelayError error;
        const char* code;
    };
    const Case cases[] = {
        {RelayError::refusal("session not found"), "E_ROOM_EXPIRED"},
        {RelayError::refusal("join: session not found (expired)"), "E_ROOM_EXPIRED"},
        {RelayError::refusal("Session Not Found"), "E_RELAY"},
        {RelayError::refusal("session limit reached"), "E_RELAY"},
        // Our own words about a relay exchange never read as the relay's refusal.
        {RelayError::relay("session not found"), "E_RELAY"},
        {RelayError::io("session not found"), "E_RELAY"},
        {RelayError::timeout("timed out waiting for allocate reply after 10 ms"), "E_RELAY"},
        {RelayError::frame_too_large(), "E_RELAY"},
        {RelayError::json("parse error"), "E_RELAY"},
    };
    // Installed before the loop so that it captures the warning each relay_error_code call writes.
    log::ScopedTestSink logs;
    for (const auto& c : cases) {
        EXPECT_EQ(relay_error_code(c.error), c.code) << c.error.to_string();
    }
    auto logged = logs.find("relay client");
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->target, kLogTarget);
    // All nine cases log the same message; this text belongs to the first of them.
    EXPECT_EQ(logged->field("error"), "relay: session not found");
}

TEST(Allocate, RelayThatAcceptsAndSaysNothingTimesOut) {
    asio::io_context server_io;
    asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
    // Lives to the end of the test, so the accepted connection stays open. Closing it early would
    // end the client's read with a disconnect instead of a timeout.
    asio::ip::tcp::socket held(server_io);
    // Queued before the thread starts, because run() returns at once when it has no work. With
    // this single accept as its only work, run() ends after the connection and the join can
    // finish.
    acceptor.async_accept(held, [](std::error_code) {});
    std::thread server([&] { server_io.run(); });
    relay_client::RelayTimeouts t;
    // Only the reply limit is shortened, and the number returns in the expected message.
    t.reply = 150ms;
    auto got = run_on_relay_runtime(allocate_relay_session(
        "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), "cred", t));
    server.join();
    ASSERT_FALSE(got.has_value());
    // A timeout is marked by its own flag although its text carries the "io:" prefix.
    EXPECT_TRUE(got.error().timed_out);
    EXPECT_EQ(got.error().to_string(), "io: timed out waiting for allocate reply after 150 ms");
    EXPECT_EQ(relay_error_code(got.error()), "E_RELAY");
}

// The leading space reaches connect_endpoint as given, since allocate_relay_session passes the
// text on untouched; the failure must be of kind Io.
TEST(Allocate, EndpointIsNotTrimmed) {
    auto got = run_on_relay_runtime(allocate_relay_session(" 127.0.0.1:1", "cred"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, RelayError::Kind::Io);
}

// A caller that is a worker of another event loop: the operation runs on
// its own loop, so it finishes even though the caller's loop has no other
// thread to serve it.
TEST(RelayRuntime, CallFromInsideAnotherLoopDoesNotWaitOnIt) {
    asio::io_context outer(1);
    std::promise<int> result;
    // Posted before the worker calls run(), which would otherwise find nothing to do and return.
    asio::post(outer, [&] {
        auto op = []() -> asio::awaitable<int> {
            // The timer belongs to the loop that runs the operation. On the outer loop it could
            // never fire, as that loop's only thread is blocked inside run_on_relay_runtime.
            asio::steady_timer t(co_await asio::this_coro::executor);
            t.expires_after(1ms);
            co_await t.async_wait(asio::use_awaitable);
            co_return 7;
        };
        result.set_value(run_on_relay_runtime(op()));
    });
    std::thread worker([&] { outer.run(); });
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    worker.join();
    EXPECT_EQ(future.get(), 7);
}

// The setting's check never looks a name up: a name passes on its form alone.
TEST(StunEndpoint, FormIsCheckedWithoutTheNetwork) {
    struct Case {
        const char* text;
        const char* expected;  // nullptr: E_STUN_ENDPOINT
    };
    // The refused texts lack a port, are empty, or name a port above 65535. "stun.invalid" passes
    // although that top-level name is reserved never to resolve.
    const Case cases[] = {
        {"198.51.100.1:3478", "198.51.100.1:3478"},
        {"[2001:db8::5]:3478", "[2001:db8::5]:3478"},
        {"stun.invalid:3478", "stun.invalid:3478"},
        {"localhost:3478", "localhost:3478"},
        {"198.51.100.1", nullptr},
        {"", nullptr},
        {"stun.example.org", nullptr},
        {"198.51.100.1:99999", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = validate_stun_endpoint(c.text);
        if (c.expected) {
            EXPECT_EQ(got, c.expected);
        } else {
            EXPECT_EQ(got, std::unexpected(std::string("E_STUN_ENDPOINT")));
        }
    }
}

using Addresses = relay_client::RelayResult<std::vector<asio::ip::tcp::endpoint>>;

// A resolver that never answers: only its caller's limit ends the wait.
asio::awaitable<Addresses> never_answers(std::string, std::chrono::milliseconds) {
    // A day is far beyond the 20 ms limit used with this resolver, so the return below is not
    // reached in the test.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
    co_return Addresses(std::unexpect, RelayError::io("unreachable"));
}

TEST(StunEndpoint, ANameIsLookedUpWithinTheCallersLimit) {
    // Counts resolver calls, to show later that a literal adds none.
    int asked = 0;
    HostResolver answering = [&](std::string text, std::chrono::milliseconds) {
        ++asked;
        EXPECT_EQ(text, "stun.example.org:3478");
        // The text is passed as a parameter because the coroutine frame keeps a copy of it. A
        // capture would live in the temporary closure, which is gone before the coroutine runs.
        return [](std::string) -> asio::awaitable<Addresses> {
            co_return std::vector{
                asio::ip::tcp::endpoint(asio::ip::make_address("203.0.113.4"), 3478)};
        }(text);
    };
    auto found =
        run_on_relay_runtime(resolve_stun_endpoint("stun.example.org:3478", 1s, answering));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.4"), 3478));
    // A literal needs no look-up.
    found = run_on_relay_runtime(resolve_stun_endpoint("198.51.100.1:3478", 1s, answering));
    EXPECT_EQ(*found, asio::ip::udp::endpoint(asio::ip::make_address("198.51.100.1"), 3478));
    // Still one after two resolutions: the name asked the resolver, the literal did not.
    EXPECT_EQ(asked, 1);

    found =
        run_on_relay_runtime(resolve_stun_endpoint("stun.example.org:3478", 20ms, never_answers));
    ASSERT_FALSE(found);
    // never_answers ignores the limit handed to it, so this message can only come from the timeout
    // around the look-up.
    EXPECT_EQ(found.error(), "timed out resolving stun.example.org:3478 after 20 ms");
    // The system resolver, for a name the hosts file answers.
    found = run_on_relay_runtime(resolve_stun_endpoint("localhost:3478", 5s));
    ASSERT_TRUE(found) << found.error();
    // localhost may resolve to IPv4 or IPv6, so the test asks for loopback and not for one fixed
    // address.
    EXPECT_TRUE(found->address().is_loopback());
    EXPECT_EQ(found->port(), 3478);
}

// Gives each test a directory of its own and an unset variable. The process id in the name keeps
// test processes running at the same time apart.
class Credential : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("CRVN_RELAY_CREDENTIAL");
        dir = std::filesystem::temp_directory_path() / ("crvn-cred-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        ::unsetenv("CRVN_RELAY_CREDENTIAL");
        std::filesystem::remove_all(dir);
    }
    // The temporary stream is flushed and closed at the end of its statement, so the content is
    // complete before the mode changes. Setting the mode explicitly makes it independent of the
    // umask.
    void write(const std::string& text, mode_t mode) {
        std::ofstream(dir / "relay_credential") << text;
        ::chmod((dir / "relay_credential").c_str(), mode);
    }
    std::filesystem::path dir;
};

TEST_F(Credential, EnvironmentThenPrivateFileThenEmpty) {
    EXPECT_EQ(load_relay_credential(dir), "");
    write("from-file\n", 0600);
    EXPECT_EQ(load_relay_credential(dir), "from-file");
    ::setenv("CRVN_RELAY_CREDENTIAL", "from-env", 1);
    // The private file is still in place here, which shows that the environment takes precedence
    // over it.
    EXPECT_EQ(load_relay_credential(dir), "from-env");
}

TEST_F(Credential, FileOthersCanReadIsRefusedWithoutShowingIt) {
    // Mode 0644 lets group and others read, which is enough for refusal although the content is
    // well formed.
    write("leaky-secret", 0644);
    log::ScopedTestSink logs;
    EXPECT_EQ(load_relay_credential(dir), "");
    for (const auto& r : logs.records()) {
        EXPECT_EQ(log::format(r).find("leaky-secret"), std::string::npos);
    }
    // Without a record the loop above would pass having checked nothing; this also proves the
    // refusal is reported.
    EXPECT_FALSE(logs.records().empty());
}

TEST_F(Credential, OnlyAPrivateRegularFileOfSensibleSizeIsRead) {
    // Each of these is put at the credential's path and must be ignored:
    // reading it would follow a link elsewhere, block, or fill memory.
    const auto path = dir / "relay_credential";
    const auto target = dir / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"link to a private file",
         [&] {
             // The target is a regular file with mode 0600, so the link itself is the only ground
             // for refusal.
             std::ofstream(target) << "linked-secret";
             ::chmod(target.c_str(), 0600);
             std::filesystem::create_symlink(target, path);
         }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"oversized file", [&] { write(std::string(kMaxCredentialFileBytes + 1, 'k'), 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, since creating a link or FIFO fails on an existing
        // path. Removing an absent path is harmless, and removing a link leaves its target.
        std::filesystem::remove(path);
        std::filesystem::remove(target);
        c.make();
        EXPECT_EQ(load_relay_credential(dir), "");
    }
    std::filesystem::remove(path);
    // With its newline the file is exactly kMaxCredentialFileBytes long, the largest size
    // accepted; one byte more is the oversized case above.
    write(std::string(kMaxCredentialFileBytes - 1, 'k') + "\n", 0600);
    EXPECT_EQ(load_relay_credential(dir), std::string(kMaxCredentialFileBytes - 1, 'k'));
}

}  // namespace
}  // namespace crvn::connected
