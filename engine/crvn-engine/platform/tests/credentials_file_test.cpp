/*
 * Exercises the file-backed credential store against real temporary folders: round trips, removal,
 * permissions, file naming, failures and the default location. Each test that touches files builds
 * its own TempDir, which removes the tree at the end, and looks at the disk directly as well as
 * through the store. Several tests prepare a bad state by hand first, such as loose modes, a
 * folder in a file's place or a FIFO, and then check how the store reacts.
 */
#include <crvn/common/log.h>
#include <crvn/platform/credentials_file.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace crvn::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X's in place, so it needs a writable string, and `pattern` then
        // holds the real name.
        std::string pattern = (fs::temp_directory_path() / "crvn-cred-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link would not pass for its target. The mask
    // drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Restores an environment variable when the test ends.
class EnvGuard {
  public:
    // The old value is copied because a later setenv may invalidate the pointer from getenv. The
    // name is kept as a pointer, so it must outlive the guard; string literals do.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) {
            old_ = v;
        }
    }
    ~EnvGuard() {
        // An unset variable and an empty one differ: no old value means unset it again, while an
        // empty old value is put back as empty.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    void set(const char* value) {
        if (value) {
            ::setenv(name_, value, 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

const CredentialName kName{"Corvane Identity", "identity-seed-0123456789abcdef"};

TEST(FileCredentialStore, MissingThenWrittenThenReplaced) {
    TempDir tmp;
    FileCredentialStore store(tmp.path() / "corvane" / "credentials");

    auto missing = store.read(kName);
    // Two layers are checked: the outer one says that the read worked, the inner one that nothing
    // is stored. The folder does not exist yet either, and that too counts as missing.
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(store.write(kName, "first secret"));
    ASSERT_TRUE(store.write(kName, "second"));
    auto read = store.read(kName);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value_or(""), "second");

    // Another name is another credential.
    auto other = store.read({"Corvane Identity", "identity-seed-ffffffffffffffff"});
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->has_value());

    // Only the credential itself is left: no temporaries.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(store.base())) {
        ++files;
    }
    // Two writes under one name must leave a single entry; a second one would be a leftover of the
    // replacement.
    EXPECT_EQ(files, 1u);
}

TEST(FileCredentialStore, RemoveDeletesOnlyThatCredential) {
    TempDir tmp;
    FileCredentialStore store(tmp.path() / "credentials");
    const CredentialName other{"Corvane Identity", "identity-seed-ffffffffffffffff"};
    ASSERT_TRUE(store.write(kName, "one"));
    ASSERT_TRUE(store.write(other, "two"));

    ASSERT_TRUE(store.remove(kName));
    EXPECT_EQ(store.read(kName).value(), std::nullopt);
    EXPECT_EQ(store.read(other).value(), "two");
    // Removing what is not there is no error; a folder in its place is.
    EXPECT_TRUE(store.remove(kName));
    // The child "x" makes the folder non-empty, so a plain directory removal could not succeed on
    // it either.
    fs::create_directories(store.base() / FileCredentialStore::file_name(kName.target()) / "x");
    EXPECT_FALSE(store.remove(kName).has_value());
    EXPECT_FALSE(FileCredentialStore("").remove(kName).has_value());
}

TEST(FileCredentialStore, FolderIsPrivateAndFileIsOwnerOnly) {
    TempDir tmp;
    const fs::path base = tmp.path() / "credentials";
    fs::create_directories(base);
    ::chmod(base.c_str(), 0755);  // a folder left with looser bits is tightened
    ::umask(022);
    // Under umask 022 a file created with default bits would be 0644 and a folder 0755, so the
    // modes expected below must come from the store itself.
    FileCredentialStore store(base);

    ASSERT_TRUE(store.write(kName, "secret"));

    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(mode_of(base / FileCredentialStore::file_name(kName.target())), 0600u);
}

TEST(FileCredentialStore, LooseBitsOnAStoredSecretAreTightenedAndSaidOnce) {
    TempDir tmp;
    const fs::path base = tmp.path() / "credentials";
    fs::create_directories(base);
    const fs::path file = base / FileCredentialStore::file_name(kName.target());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode changes and the read.
    std::ofstream(file) << "seed";
    ::chmod(file.c_str(), 0644);
    ::chmod(base.c_str(), 0755);
    FileCredentialStore store(base);

    log::ScopedTestSink sink;
    // An error from read() becomes nullopt here, so it shows up as a failed comparison rather than
    // an exception.
    EXPECT_EQ(store.read(kName).value_or(std::nullopt), std::optional<std::string>("seed"));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(base), 0700u);
    ASSERT_TRUE(sink.find("credential file readable by others; restricted to its owner"));
    EXPECT_TRUE(sink.find("credentials folder open to others; restricted to its owner"));
    // The second read finds the modes already tightened, so the record count must stay where it
    // is.
    const auto said = sink.records().size();
    EXPECT_TRUE(store.read(kName));
    EXPECT_EQ(sink.records().size(), said);
}

// The expected names show the encoding: a leading dot, slashes, spaces, percent signs and
// non-ASCII bytes become %XX, while later dots stay. The result is thus one path component, never
// "." or "..". Empty text becomes a lone "%", which no encoded byte can produce.
TEST(FileCredentialStore, FileNamesAreSafeAndDistinct) {
    struct Case {
        std::string target;
        std::string file;
    };
    const Case cases[] = {
        {"identity-seed-0123456789abcdef.Corvane Identity",
         "identity-seed-0123456789abcdef.Corvane%20Identity"},
        {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
        {".", "%2E"},
        {"..", "%2E."},
        {"", "%"},
        {"a%20b", "a%2520b"},
        {"caf\xc3\xa9", "caf%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileCredentialStore::file_name(c.target), c.file) << c.target;
    }
    // Encoding the percent sign itself keeps these apart: "a b" gives "a%20b", while "a%20b" gives
    // "a%2520b".
    EXPECT_NE(FileCredentialStore::file_name("a b"), FileCredentialStore::file_name("a%20b"));
}

TEST(FileCredentialStore, FailuresAreErrorsNotMissing) {
    TempDir tmp;
    {
        // A credential that cannot be read is an error, never "not found".
        const fs::path base = tmp.path() / "a";
        // Creates a folder where the credential's file belongs, so the path exists but can be
        // neither read nor replaced as a file.
        fs::create_directories(base / FileCredentialStore::file_name(kName.target()));
        FileCredentialStore store(base);
        auto read = store.read(kName);
        ASSERT_FALSE(read.has_value());
        EXPECT_FALSE(read.error().description.empty());
        EXPECT_FALSE(store.write(kName, "x").has_value());
    }
    {
        // The folder's place is taken by a file.
        const fs::path base = tmp.path() / "b";
        std::ofstream(base) << "not a folder";
        FileCredentialStore store(base);
        EXPECT_FALSE(store.write(kName, "x").has_value());
    }
    {
        FileCredentialStore store("");
        EXPECT_FALSE(store.read(kName).has_value());
        EXPECT_FALSE(store.write(kName, "x").has_value());
    }
    {
        const fs::path base = tmp.path() / "c";
        fs::create_directories(base);
        // One byte above the limit, the smallest size that must be refused.
        std::ofstream(base / FileCredentialStore::file_name(kName.target()))
            << std::string(FileCredentialStore::kMaxSecretBytes + 1, 'a');
        FileCredentialStore store(base);
        EXPECT_FALSE(store.read(kName).has_value());
    }
    {
        // A FIFO nobody writes to is refused at once rather than waited on.
        const fs::path base = tmp.path() / "d";
        fs::create_directories(base);
        const fs::path fifo = base / FileCredentialStore::file_name(kName.target());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        FileCredentialStore store(base);
        auto read = store.read(kName);
        ASSERT_FALSE(read.has_value());
        // Checks the reason as well, since some other failure would also leave the result without
        // a value.
        EXPECT_NE(read.error().description.find("no regular file"), std::string::npos);
    }
}

// An absolute XDG_DATA_HOME wins; an unset, empty or relative one falls back to HOME with
// .local/share added. Without an absolute path from either there is no default. The guards sit
// outside the loop, so the real environment returns after the last case.
TEST(FileCredentialStore, DefaultBaseFollowsXdgThenHome) {
    EnvGuard xdg("XDG_DATA_HOME");
    EnvGuard home("HOME");
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> base;
    };
    const Case cases[] = {
        {"/x/data", "/home/u", "/x/data/corvane/credentials"},
        {"relative/data", "/home/u", "/home/u/.local/share/corvane/credentials"},
        {"", "/home/u", "/home/u/.local/share/corvane/credentials"},
        {nullptr, "/home/u", "/home/u/.local/share/corvane/credentials"},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "relative", std::nullopt},
    };
    for (const auto& c : cases) {
        xdg.set(c.xdg);
        home.set(c.home);
        const auto base = FileCredentialStore::default_base();
        EXPECT_EQ(base ? std::optional<std::string>(base->string()) : std::nullopt, c.base)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

}  // namespace
}  // namespace crvn::platform
