// The engine log as the diagnostics package reads it back: one line per
// event whatever a peer sends, rotation at its size limit and a log folder
// that comes back after it was deleted. Its own process, so the log
// directory and the file sizes are this test's alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 2 MiB (2 * 1024 * 1024). The size is judged before a line is written: at one byte less the line
// still joins the current file, at exactly this size the file is moved aside first.
constexpr std::uintmax_t kRotateAtBytes = 2'097'152;

struct Lib {
    void* handle = dlopen(CRVN_FFI_LIB, RTLD_NOW | RTLD_LOCAL);
    std::int32_t call(const char* name, const char* arg) const {
        return reinterpret_cast<std::int32_t (*)(const char*)>(dlsym(handle, name))(arg);
    }
};

const fs::path& root() {
    static const fs::path path =
        fs::temp_directory_path() / ("crvn-ffi-log-" + std::to_string(getpid()));
    return path;
}

fs::path log_dir() {
    return root() / "data" / "logs";
}

// Whichever test runs first sets up the library here. XDG_DATA_HOME is set before `new Lib()`
// because constructing it loads the library. The instance is never deleted, so the handle stays
// valid until the process ends.
const Lib& lib() {
    static Lib* instance = [] {
        fs::create_directories(root() / "xdg");
        setenv("XDG_DATA_HOME", (root() / "xdg").c_str(), 1);
        auto* l = new Lib();
        EXPECT_EQ(l->call("crvn_set_data_dir", (root() / "data").c_str()), 0);
        return l;
    }();
    return *instance;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives no empty last line: "a\nb\n" and "a\nb" both split into a and b. A blank line in the
// middle is kept as an empty string, which then fails the callers' prefix check.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto end = text.find('\n', pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// One event that the engine always logs.
void log_one_event() {
    ASSERT_EQ(lib().call("crvn_set_relay_endpoint", "relay.example:1"), 0);
}

TEST(EngineLogFile, PeerTextCannotForgeALine) {
    ASSERT_NE(lib().handle, nullptr) << dlerror();
    // In this raw string the backslash and the n are two characters. Inside the JSON body they
    // form an escape, so the decoded id and name each hold a real line break followed by a made-up
    // log line.
    const std::string forged = R"(\n2099-01-01T00:00:00.000000Z ERROR crvn_engine: FORGED line)";
    const std::string body = R"({"fromId":"peer-1)" + forged +
                             R"(","host":"10.0.0.5","port":39551,)" + R"("name":"a)" + forged +
                             R"(\u001b[2J\r\u2028"})";
    ASSERT_EQ(lib().call("crvn_note_xfer_invite_json", body.c_str()), 0);

    const std::string log = read_file(log_dir() / "crvn-engine.log");
    std::vector<std::string> forged_lines;
    for (const auto& line : lines_of(log)) {
        EXPECT_TRUE(line.starts_with("[platform=")) << line;
        if (line.find("FORGED") != std::string::npos)
            forged_lines.push_back(line);
    }
    // Both fields carry the text, yet one event must stay one line. If both breaks were written
    // raw, the text would turn up on two lines.
    ASSERT_EQ(forged_lines.size(), 1u) << log;
    const std::string escaped = R"(\n2099-01-01T00:00:00.000000Z ERROR crvn_engine: FORGED line)";
    EXPECT_NE(forged_lines[0].find("from_id=peer-1" + escaped + " "), std::string::npos)
        << forged_lines[0];
    EXPECT_NE(forged_lines[0].find("name=a" + escaped + R"(\x1b[2J\r\u2028)"), std::string::npos)
        << forged_lines[0];
    EXPECT_EQ(log.find_first_of("\x1b\r"), std::string::npos);
    EXPECT_EQ(log.find("\xE2\x80\xA8"), std::string::npos);
}

TEST(EngineLogFile, RotatesAtTheSizeLimitIntoOneOlderFile) {
    ASSERT_NE(lib().handle, nullptr) << dlerror();
    const fs::path current = log_dir() / "crvn-engine.log";
    const fs::path older = log_dir() / "crvn-engine.log.1";
    log_one_event();
    // Extends the file with zero bytes to 2097151, one below the limit, so the next line takes it
    // past the limit without a rotation.
    fs::resize_file(current, kRotateAtBytes - 1);
    log_one_event();
    EXPECT_FALSE(fs::exists(older));
    EXPECT_GT(fs::file_size(current), kRotateAtBytes);

    // A rotated file is already there. The size check below tells replacing from appending:
    // appending would leave it 21 bytes over the limit.
    std::ofstream(older) << "an older rotated log\n";
    fs::resize_file(current, kRotateAtBytes);
    log_one_event();
    EXPECT_EQ(fs::file_size(older), kRotateAtBytes);
    const std::string fresh = read_file(current);
    EXPECT_LT(fresh.size(), 4096u);
    EXPECT_NE(fresh.find("relay endpoint configured"), std::string::npos) << fresh;
    for (const auto& line : lines_of(fresh))
        EXPECT_TRUE(line.starts_with("[platform=")) << line;
}

TEST(EngineLogFile, DeletedLogFolderIsMadeAgainByTheNextEvent) {
    ASSERT_NE(lib().handle, nullptr) << dlerror();
    fs::remove_all(log_dir());
    log_one_event();
    const std::string log = read_file(log_dir() / "crvn-engine.log");
    EXPECT_NE(log.find("relay endpoint configured"), std::string::npos) << log;
}

TEST(EngineLogFile, TheLogIsTheUsersAlone) {
    ASSERT_NE(lib().handle, nullptr) << dlerror();
    const auto bits = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    ::umask(022);
    // Both are removed so the next event creates them under the mask just set. With 022 the usual
    // 0666 and 0777 would end as 0644 and 0755, so 0600 and 0700 must come from the library.
    fs::remove_all(log_dir());
    log_one_event();
    EXPECT_EQ(bits(log_dir() / "crvn-engine.log"), 0600u);
    EXPECT_EQ(bits(log_dir()), 0700u);
    // A log an older build left readable by others is tightened.
    ::chmod((log_dir() / "crvn-engine.log").c_str(), 0644);
    log_one_event();
    EXPECT_EQ(bits(log_dir() / "crvn-engine.log"), 0600u);
}

}  // namespace
