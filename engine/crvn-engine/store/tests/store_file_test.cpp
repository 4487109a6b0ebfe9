/*
 * Checks the file layer under the stores: how a backup is named, which files are refused on
 * reading, and what a save leaves on disk and in the log. Most tests prepare a temporary folder,
 * call read_file() or save(), and compare the files and the captured log records. Failures are
 * provoked with real obstacles, such as a folder where a file should go or a file where a folder
 * should be. The last tests run the trust, peer and task stores over the same ground, including
 * stores that have no path.
 */
#include <crvn/platform/clock.h>
#include <crvn/store/peer_cache.h>
#include <crvn/store/store_file.h>
#include <crvn/store/task_store.h>
#include <crvn/store/trust_store.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "test_util.h"

namespace crvn::store_file {
namespace {

using store::testing::messages;
using store::testing::mode_of;
using store::testing::read_text;
using store::testing::TempDir;
using store::testing::write_text;

// The order is log target, then the messages for a failed backup, a failed serialization and a
// failed write. Three of the four are strings of one type, so a swap would compile and show only
// in the log.
constexpr SaveEvents kEvents{"crvn_engine::test", "t.json backup copy failed",
                             "t.json serialize failed", "t.json write failed"};

// The lambda holds its own copy of the text, so the serializer stays valid after the argument is
// gone.
Serializer text(std::string s) {
    return [s] { return std::expected<std::string, std::string>(s); };
}

TEST(BackupPath, AppendsToTheWholeName) {
    EXPECT_EQ(store::backup_path("/d/trust.json"), "/d/trust.json.bak");
    EXPECT_EQ(store::backup_path("/d/tasks.json"), "/d/tasks.json.bak");
    EXPECT_EQ(store::backup_path("rel/peers"), "rel/peers.bak");
    // The suffix is added and no extension is replaced: x.tar.gz becomes x.tar.gz.bak, not
    // x.tar.bak.
    EXPECT_EQ(store::backup_path("/d/x.tar.gz"), "/d/x.tar.gz.bak");
}

TEST(ReadFile, MissingIsToldApartFromUnreadable) {
    TempDir dir;
    auto missing = read_file(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_missing(missing.error()));

    // A path that runs through a plain file counts as missing, since nothing can exist there. A
    // folder at the path itself does exist, so it is an error of the other kind.
    write_text(dir / "file", "x");
    auto below_file = read_file(dir / "file" / "child");
    ASSERT_FALSE(below_file);
    EXPECT_TRUE(is_missing(below_file.error()));

    std::filesystem::create_directory(dir / "folder");
    auto folder = read_file(dir / "folder");
    ASSERT_FALSE(folder);
    EXPECT_FALSE(is_missing(folder.error()));

    // The length is passed explicitly, as construction from the bare literal would stop at the
    // zero byte and give just "a".
    write_text(dir / "bytes", std::string("a\0b", 3));
    EXPECT_EQ(read_file(dir / "bytes").value_or(""), std::string("a\0b", 3));
}

TEST(ReadFile, RefusesWhatIsNotAPlainFileOfBoundedSize) {
    TempDir dir;
    write_text(dir / "real", "secret rows");
    // The target is a plain readable file, so the refusal is due to the link itself and not to
    // what it points at.
    std::filesystem::create_symlink(dir / "real", dir / "link");
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    {
        // Sparse: one byte past the bound costs no disk.
        std::filesystem::path big = dir / "big";
        write_text(big, "");
        std::filesystem::resize_file(big, kMaxFileBytes + 1);
    }
    for (const char* name : {"link", "zero", "fifo", "big"}) {
        SCOPED_TRACE(name);
        // A FIFO with no writer would block a plain open for ever.
        auto read = read_file(dir / name);
        ASSERT_FALSE(read);
        EXPECT_FALSE(is_missing(read.error()));
    }
    write_text(dir / "at_bound", "");
    // Growing an empty file leaves a hole that reads as zero bytes; all 1024 must come back.
    std::filesystem::resize_file(dir / "at_bound", 1024);
    EXPECT_EQ(read_file(dir / "at_bound").value_or("").size(), 1024u);
}

TEST(Save, FirstSaveWritesTheFileAndNoBackupSilently) {
    TempDir dir;
    log::ScopedTestSink sink;
    ASSERT_TRUE(save(dir / "t.json", text("one"), kEvents));
    EXPECT_EQ(read_text(dir / "t.json"), "one");
    EXPECT_FALSE(std::filesystem::exists(dir / "t.json.bak"));
    EXPECT_FALSE(std::filesystem::exists(dir / "t.json.crvn.partial"));
    // Having no current file to back up is normal on a first save and must not be logged as a
    // failed backup.
    EXPECT_TRUE(sink.records().empty());
}

TEST(Save, BackupHoldsThePreviousContent) {
    TempDir dir;
    ASSERT_TRUE(save(dir / "t.json", text("one"), kEvents));
    ASSERT_TRUE(save(dir / "t.json", text("two"), kEvents));
    EXPECT_EQ(read_text(dir / "t.json"), "two");
    EXPECT_EQ(read_text(dir / "t.json.bak"), "one");
    // The backup trails the file by exactly one save: after "one", "two", "three" it holds "two",
    // and "one" is gone.
    ASSERT_TRUE(save(dir / "t.json", text("three"), kEvents));
    EXPECT_EQ(read_text(dir / "t.json.bak"), "two");
}

TEST(Save, FileAndBackupAreOwnerOnly) {
    TempDir dir;
    ::umask(022);
    // Files left by an older build with looser bits are tightened too.
    write_text(dir / "t.json", "old");
    write_text(dir / "t.json.bak", "older");
    ::chmod((dir / "t.json").c_str(), 0644);
    ::chmod((dir / "t.json.bak").c_str(), 0644);
    ASSERT_TRUE(save(dir / "t.json", text("new"), kEvents));
    // Holds although both files were set to 0644 and the umask alone would leave them readable by
    // others. The content check below shows that the backup was also replaced, from "older" to
    // "old".
    EXPECT_EQ(mode_of(dir / "t.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "t.json.bak"), 0600u);
    EXPECT_EQ(read_text(dir / "t.json.bak"), "old");
}

TEST(Save, FailedBackupIsLoggedAndTheSaveGoesOn) {
    TempDir dir;
    write_text(dir / "t.json", "old");
    std::filesystem::create_directory(dir / "t.json.bak");  // cannot be replaced by a file
    log::ScopedTestSink sink;
    // A failed backup does not fail the save: the result is still true and the new text is
    // written, at the price of a single warning.
    ASSERT_TRUE(save(dir / "t.json", text("new"), kEvents));
    EXPECT_EQ(read_text(dir / "t.json"), "new");
    ASSERT_EQ(sink.records().size(), 1u);
    const auto r = sink.records()[0];
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "crvn_engine::test");
    EXPECT_EQ(r.message, "t.json backup copy failed");
    EXPECT_TRUE(r.field("error").has_value());
}

TEST(Save, SkippedBackupLeavesTheBackupAlone) {
    TempDir dir;
    write_text(dir / "t.json", "garbage");
    write_text(dir / "t.json.bak", "good");
    // With the default argument "garbage" would be copied over "good". Callers pass false when
    // they know that the current file is unusable.
    ASSERT_TRUE(save(dir / "t.json", text("new"), kEvents, /*backup_current=*/false));
    EXPECT_EQ(read_text(dir / "t.json"), "new");
    EXPECT_EQ(read_text(dir / "t.json.bak"), "good");
}

TEST(Save, SerializeAndWriteFailuresAreLoggedAndLeaveTheFile) {
    TempDir dir;
    write_text(dir / "t.json", "old");
    {
        log::ScopedTestSink sink;
        const Serializer failing = [] {
            return std::expected<std::string, std::string>(std::unexpected("no"));
        };
        EXPECT_FALSE(save(dir / "t.json", failing, kEvents));
        EXPECT_EQ(read_text(dir / "t.json"), "old");
        EXPECT_EQ(messages(sink), std::vector<std::string>{"t.json serialize failed"});
        // The serializer's own error text reaches the log unchanged in the "error" field.
        EXPECT_EQ(sink.records()[0].field("error"), "no");
    }
    {
        write_text(dir / "blocker", "a file where a folder should be");
        log::ScopedTestSink sink;
        // The parent of the target is a plain file, so nothing can be created there. Only the
        // write failure is logged, since there is no current file whose backup could fail.
        EXPECT_FALSE(save(dir / "blocker" / "t.json", text("new"), kEvents));
        EXPECT_EQ(messages(sink), std::vector<std::string>{"t.json write failed"});
    }
}

// Every store's save goes through the same steps and names its own file.
TEST(Save, EachStoreNamesItsOwnFile) {
    struct Case {
        std::string file;
        std::string target;
        std::function<void(const std::filesystem::path&)> save;
    };
    // Declared outside the loop because the lambdas capture it by reference and run later.
    platform::FakeClock clock;
    const Case cases[] = {
        {"trust.json", "crvn_engine::trust_store",
         [&](const std::filesystem::path& p) {
             trust_store::TrustStore s(clock);
             s.set_path(p);
             s.save();
         }},
        {"peers.json", "crvn_engine::peer_cache",
         [&](const std::filesystem::path& p) {
             peer_cache::PeerCache s(clock);
             s.set_path(p);
             s.save();
         }},
        {"tasks.json", "crvn_engine::task_store",
         [&](const std::filesystem::path& p) {
             task_store::TaskStore s(clock);
             s.set_path(p);
             s.save();
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir / c.file, "old");
        // The folder blocks the backup but not the write, so each store logs exactly one record
        // and still replaces "old" with its own empty content.
        std::filesystem::create_directory(dir / (c.file + ".bak"));
        log::ScopedTestSink sink;
        c.save(dir / c.file);
        ASSERT_EQ(sink.records().size(), 1u) << c.file;
        EXPECT_EQ(sink.records()[0].target, c.target);
        EXPECT_EQ(sink.records()[0].message, c.file + " backup copy failed");
        EXPECT_NE(read_text(dir / c.file), "old") << c.file;

        write_text(dir / "blocker", "");
        // Drops the backup warning of the first save, so that the count below covers the second
        // one alone.
        sink.clear();
        c.save(dir / "blocker" / c.file);
        ASSERT_EQ(sink.records().size(), 1u) << c.file;
        EXPECT_EQ(sink.records()[0].message, c.file + " write failed");
    }
}

TEST(Save, StoresWithoutAPathTouchNothing) {
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    // Makes the empty folder the working directory, so a store that wrote to an empty or relative
    // path would leave its file where the final check finds it.
    std::filesystem::current_path(dir.path());
    log::ScopedTestSink sink;
    trust_store::TrustStore trust;
    trust.load();
    trust.upsert("id-1", "A", "ab12");
    EXPECT_EQ(trust.records().size(), 1u);
    peer_cache::PeerCache peers;
    peers.record_success("id-1", "10.0.0.1", 1, peer_cache::AddrKind::lan);
    EXPECT_EQ(peers.entries().size(), 1u);
    task_store::TaskStore tasks;
    tasks.load();
    task::TaskSnapshot snapshot;
    snapshot.id = 1;
    tasks.upsert(snapshot);
    EXPECT_EQ(tasks.tasks().size(), 1u);
    // Without a path this reports false, yet it logs nothing: having nowhere to save is not
    // treated as a write failure.
    EXPECT_FALSE(tasks.prune_and_save());
    // The working directory belongs to the whole process, so it is put back for later tests and
    // before the folder is removed. The checks above are EXPECT and not ASSERT, so a failed one
    // cannot return early and skip this.
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_TRUE(sink.records().empty());
}

}  // namespace
}  // namespace crvn::store_file
