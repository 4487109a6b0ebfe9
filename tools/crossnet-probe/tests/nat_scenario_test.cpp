// Two devices behind their own NAT routers, a public network with the relay
// server and two STUN addresses served by coturn, all in namespaces made
// here. The device side runs as crvn_crossnet_probe inside each device's
// namespace.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Second octet of the lab's addresses. The direct-dial test spells out 10.77.x.x, so a change here
// has to be made there too.
constexpr int kSubnet = 77;
const std::string kNatlab = CRVN_NATLAB_SCRIPT;
const std::string kProbe = CRVN_CROSSNET_PROBE;
const std::string kRelayServer = CRVN_RELAY_SERVER;

// Returns only what the command writes to stdout, and an empty string if it cannot be started. The
// exit status is dropped, so callers judge by the text and add 2>&1 where they want the errors as
// well.
std::string sh(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) {
            out.append(buf, n);
        }
        ::pclose(p);
    }
    return out;
}

std::map<std::string, std::string> fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first '=', so "error=a=b" gives the value "a=b". Lines without one are
        // skipped, and a repeated key keeps its last value.
        if (auto eq = line.find('='); eq != std::string::npos) {
            out[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return out;
}

// A child process in a namespace, its output in a file; killed at the end.
class Child {
  public:
    Child(const std::string& netns, std::vector<std::string> argv, fs::path log,
          std::vector<std::string> env = {})
        : log_(std::move(log)) {
        // The child makes itself leader of a new process group, which lets stop() reach it and its
        // descendants with one signal.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            std::FILE* f = std::fopen(log_.c_str(), "w");
            ::dup2(::fileno(f), 1);
            ::dup2(::fileno(f), 2);
            // putenv keeps the pointer instead of copying the text. That works because env stays
            // alive until execvp replaces the process.
            for (const auto& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            std::vector<std::string> full = {"ip", "netns", "exec", netns};
            full.insert(full.end(), argv.begin(), argv.end());
            // execvp wants a null-terminated array of mutable pointers. They point into full,
            // which must not change after this.
            std::vector<char*> raw;
            for (auto& a : full)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execvp("ip", raw.data());
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    void stop() {
        // pid_ is -1 once the child has been reaped, so a second stop(), or the destructor after
        // wait(), does nothing. The negated pid addresses the whole group, and waitpid then clears
        // the zombie.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Blocks until the child ends by itself. Returns its exit code, or -1 if a signal ended it,
    // and clears pid_ so that the destructor cannot signal a number the system may have reused.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads the log afresh on each call; it is complete only once the child has ended.
    std::string output() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    pid_t pid_ = -1;
    fs::path log_;
};

// The lab is built once for the suite and shared by its tests through static members. A setup step
// that fails leaves its reason in skip_, and SetUp() then skips each test with that text.
class NatLab : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_ = "needs root for network namespaces";
            return;
        }
        // Names stay within seven characters: pid 1234567 gives nl34567.
        name_ = "nl" + std::to_string(::getpid() % 100000);
        dir_ = fs::temp_directory_path() / (name_ + "-lab");
        fs::create_directories(dir_);
        // Two pids can shorten to the same name, so whatever an earlier run left under it is taken
        // down first.
        sh(kNatlab + " down " + name_);
        const std::string up =
            sh(kNatlab + " up " + name_ + " " + std::to_string(kSubnet) + " 2>&1");
        // sh() gives no exit status, so success is read from the script's output, which has to
        // mention the public namespace.
        if (up.find(name_ + "-pub") == std::string::npos) {
            skip_ = "namespaces could not be made: " + up;
            return;
        }
        // coturn in STUN-only mode, listening on two addresses because the NAT class needs two
        // servers to compare. No port is given, so it uses the standard 3478 that the tests dial.
        turn_ = std::make_unique<Child>(
            ns("pub"),
            std::vector<std::string>{"turnserver", "-S", "--no-cli", "--no-tls", "--no-dtls", "-L",
                                     pub(1), "-L", pub(2), "--no-stdout-log", "--simple-log", "-l",
                                     (dir_ / "turn.log").string(), "--pidfile",
                                     (dir_ / "turn.pid").string()},
            dir_ / "turn.out");
        relay_ = std::make_unique<Child>(
            ns("pub"), std::vector<std::string>{kRelayServer, "--listen", pub(1) + ":39560"},
            dir_ / "relay.out", std::vector<std::string>{"CRVN_RELAY_CREDENTIAL=lab-credential"});
        // Both servers answer once they are up; give them a bounded number of tries.
        for (int i = 0; i < 50; ++i) {
            // Asked from device a, so a pass also shows that the way out through its router works.
            // Both servers must answer in the same round.
            auto q = fields(probe("a", "query " + pub(1) + ":3478"));
            auto r = fields(probe("a", "dial " + pub(1) + ":39560"));
            if (q.count("srflx") && r["reachable"] == "1") {
                return;
            }
        }
        skip_ = "coturn or the relay server did not come up";
    }
    static void TearDownTestSuite() {
        // The servers are stopped before their namespace is removed. name_ is still empty when the
        // suite lacked root, and then there is nothing to take down.
        relay_.reset();
        turn_.reset();
        if (!name_.empty()) {
            sh(kNatlab + " down " + name_);
            fs::remove_all(dir_);
        }
    }
    void SetUp() override {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
    }

    static std::string ns(const std::string& which) { return name_ + "-" + which; }
    // pub(1) is 10.77.0.1. The servers use 1 and 2, and the tests expect routers A and B at 11 and
    // 12.
    static std::string pub(int i) {
        return "10." + std::to_string(kSubnet) + ".0." + std::to_string(i);
    }
    static std::string probe(const std::string& device, const std::string& args) {
        // The credential is set in front of ip, and the probe inherits it through the namespace
        // switch.
        return sh("CRVN_RELAY_CREDENTIAL=lab-credential ip netns exec " + ns(device) + " " +
                  kProbe + " " + args + " 2>&1");
    }

    static inline std::string skip_;
    static inline std::string name_;
    static inline fs::path dir_;
    static inline std::unique_ptr<Child> turn_;
    static inline std::unique_ptr<Child> relay_;
};

TEST_F(NatLab, DevicesCannotReachEachOtherDirectly) {
    // Compares with "0" and not merely with unequal to "1", so a probe that fails to run and
    // prints no reachable line fails the test too.
    EXPECT_EQ(fields(probe("a", "dial 10.77.2.2:39551"))["reachable"], "0");
    EXPECT_EQ(fields(probe("b", "dial 10.77.1.2:39551"))["reachable"], "0");
}

TEST_F(NatLab, StunGivesEachRoutersPublicAddressAndItsNatClass) {
    struct Case {
        const char* device;
        std::string router;
        const char* nat;
    };
    // Router A keeps the source port for every destination; router B picks a
    // new random port for each one.
    const Case cases[] = {{"a", pub(11), "RestrictedCone"}, {"b", pub(12), "Symmetric"}};
    for (const auto& c : cases) {
        auto out = fields(probe(c.device, "stun " + pub(1) + ":3478 " + pub(2) + ":3478"));
        ASSERT_TRUE(out.count("srflx")) << c.device << ": " << out["error"];
        EXPECT_TRUE(out["srflx"].starts_with(c.router + ":")) << out["srflx"];
        EXPECT_TRUE(out["second"].starts_with(c.router + ":")) << out["second"];
        EXPECT_EQ(out["nat"], c.nat) << c.device;
        auto single = fields(probe(c.device, "query " + pub(2) + ":3478"));
        EXPECT_TRUE(single["srflx"].starts_with(c.router + ":")) << single["error"];
    }
}

TEST_F(NatLab, SessionPipesAFileIntactAcrossBothNats) {
    const auto allocated = fields(probe("a", "allocate " + pub(1) + ":39560"));
    ASSERT_TRUE(allocated.count("session")) << allocated.at("error");
    const std::string session = allocated.at("session");

    const fs::path source = dir_ / "source.bin";
    {
        // The inner scope closes the stream, so the file is complete on disk before the sender
        // opens it.
        std::ofstream out(source, std::ios::binary);
        // The fixed seed gives the same bytes on every run. Each block is 65,536 words of 8 bytes,
        // or 512 KiB, and 64 of them are written.
        std::mt19937_64 rng(7);
        std::vector<std::uint64_t> block(1 << 16);
        for (int i = 0; i < 64; ++i) {  // 32 MiB
            for (auto& w : block)
                w = rng();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }
    // The receiver runs in the background because the two ends need each other: the send below
    // returns only after the receiver's digest has come back.
    Child receiver(
        ns("b"), {kProbe, "receive", pub(1) + ":39560", session, (dir_ / "received.bin").string()},
        dir_ / "receiver.out", {"CRVN_RELAY_CREDENTIAL=lab-credential"});
    const auto sent =
        fields(probe("a", "send " + pub(1) + ":39560 " + session + " " + source.string()));
    EXPECT_EQ(receiver.wait(), 0) << receiver.output();
    // If the sender failed, its error text takes the place of the flag, so the failure message
    // shows the reason.
    EXPECT_EQ(sent.count("intact") ? sent.at("intact") : sent.at("error"), "1");
    // Compares the hash each side printed for itself, independently of the sender's own intact
    // verdict.
    EXPECT_EQ(fields(receiver.output())["sha256"], sent.at("sha256"));
    EXPECT_EQ(fs::file_size(dir_ / "received.bin"), fs::file_size(source));
}

TEST_F(NatLab, UnknownSessionAndWrongCredentialAreRefused) {
    // probe() supplies the right credential, so the refusal can only concern the session.
    const auto unknown =
        fields(probe("b", "receive " + pub(1) + ":39560 no-such-session /dev/null"));
    EXPECT_EQ(unknown.count("error") ? unknown.at("error") : "", "relay: session not found");
    // Goes through sh() directly because probe() would set the valid credential.
    auto bad = fields(sh("CRVN_RELAY_CREDENTIAL=wrong ip netns exec " + ns("a") + " " + kProbe +
                         " allocate " + pub(1) + ":39560"));
    EXPECT_EQ(bad["error"], "relay: invalid proof");
    EXPECT_EQ(bad["code"], "E_RELAY");
}

}  // namespace
