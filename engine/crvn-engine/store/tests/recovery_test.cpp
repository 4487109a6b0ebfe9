// What each store loads from every combination of a missing, corrupt,
// unreadable or valid file and a missing, corrupt or valid backup, which
// events it logs, and what it leaves on disk.

#include <crvn/platform/clock.h>
#include <crvn/store/peer_cache.h>
#include <crvn/store/store_file.h>
#include <crvn/store/task_store.h>
#include <crvn/store/trust_store.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace crvn::store {
namespace {

namespace fs = std::filesystem;
using testing::messages;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Missing is kept apart from the two damaged states because the stores differ there: the trust and
// task stores start empty without turning to a valid backup, while the peer cache loads it.
enum class Primary { missing, corrupt, unreadable, valid };
enum class Backup { missing, corrupt, valid };

const char* name(Primary p) {
    switch (p) {
        case Primary::missing:
            return "missing";
        case Primary::corrupt:
            return "corrupt";
        case Primary::unreadable:
            return "unreadable";
        case Primary::valid:
            return "valid";
    }
    // Reached only for a value outside the enumerators; the switch has no default label.
    return "";
}

const char* name(Backup b) {
    switch (b) {
        case Backup::missing:
            return "missing";
        case Backup::corrupt:
            return "corrupt";
        case Backup::valid:
            return "valid";
    }
    return "";
}

// Serves as both the clock's time and the rows' timestamps, so the peer and task rows have age
// zero and none is lost to an age limit.
constexpr std::uint64_t kRecoveryNow = 1'800'000'000;
// Breaks off inside the array, so it is not valid JSON. The tests compare it byte for byte
// afterwards to see whether a damaged file was kept, moved or replaced.
const std::string kCorrupt = "{\"version\":1,\"tasks\":[ truncated";

// Lays out the two files. An unreadable file is a symbolic link to itself:
// it exists but cannot be opened, whoever runs the test.
void lay_out(const fs::path& file, Primary p, const std::string& primary_text, Backup b,
             const std::string& backup_text) {
    switch (p) {
        case Primary::missing:
            break;
        case Primary::corrupt:
            write_text(file, kCorrupt);
            break;
        case Primary::unreadable:
            // The target is the bare file name, which is resolved in the link's own folder:
            // trust.json points to trust.json, and following it never ends at a file.
            fs::create_symlink(file.filename(), file);
            break;
        case Primary::valid:
            write_text(file, primary_text);
            break;
    }
    // A missing backup needs no branch, since the folder starts out empty.
    if (b == Backup::corrupt) {
        write_text(backup_path(file), "[{\"id\":");
    } else if (b == Backup::valid) {
        write_text(backup_path(file), backup_text);
    }
}

// A link to itself has no text to read, so a marker stands for it. The link is tested for again
// after the load because recovery may have put a regular file in its place; then the text is
// returned and compared with the backup's.
std::optional<std::string> primary_on_disk(const fs::path& file, Primary p) {
    if (p == Primary::unreadable && fs::is_symlink(file)) {
        return "<link>";
    }
    return read_text(file);
}

// The state lay_out() created, in the form primary_on_disk() reports it, with nullopt for no file.
// Tests start from this value and change it only where the store is expected to write.
std::optional<std::string> original(Primary p, const std::string& valid) {
    switch (p) {
        case Primary::missing:
            return std::nullopt;
        case Primary::corrupt:
            return kCorrupt;
        case Primary::unreadable:
            return "<link>";
        case Primary::valid:
            return valid;
    }
    return std::nullopt;
}

// Repeats the corrupt text that lay_out() writes for a backup; the two literals have to stay equal
// or the checks for an unchanged backup fail.
std::optional<std::string> original(Backup b, const std::string& valid) {
    switch (b) {
        case Backup::missing:
            return std::nullopt;
        case Backup::corrupt:
            return "[{\"id\":";
        case Backup::valid:
            return valid;
    }
    return std::nullopt;
}

// The tests walk the product of these two lists, 4 x 3 = 12 combinations. A new enumerator is not
// exercised until it is added here as well.
constexpr Primary kPrimaries[] = {Primary::missing, Primary::corrupt, Primary::unreadable,
                                  Primary::valid};
constexpr Backup kBackups[] = {Backup::missing, Backup::corrupt, Backup::valid};

trust_store::TrustRecord trust_row(std::string id, std::string suffix) {
    return {std::move(id), "N", std::move(suffix), 10, "", "", std::nullopt};
}

TEST(Recovery, TrustStore) {
    const std::vector<trust_store::TrustRecord> main_rows = {trust_row("main", "m1")};
    // Two rows against one in the main file, so the source of the loaded rows shows in both ids
    // and number, and the logged "records" field has to be 2.
    const std::vector<trust_store::TrustRecord> bak_rows = {trust_row("bak", "b1"),
                                                            trust_row("bak2", "b2")};
    const std::string main_text = trust_store::records_to_pretty(main_rows);
    const std::string bak_text = trust_store::records_to_pretty(bak_rows);

    for (Primary p : kPrimaries) {
        for (Backup b : kBackups) {
            SCOPED_TRACE(std::string("primary ") + name(p) + ", backup " + name(b));
            TempDir dir;
            const fs::path file = dir / "trust.json";
            lay_out(file, p, main_text, b, bak_text);
            platform::FakeClock clock(kRecoveryNow);
            trust_store::TrustStore store(clock);
            store.set_path(file);
            // Installed just before load(), so the comparison of messages covers the load alone.
            log::ScopedTestSink sink;
            store.load();

            const bool damaged = p == Primary::corrupt || p == Primary::unreadable;
            std::vector<trust_store::TrustRecord> rows;
            std::vector<std::string> events;
            // Starts as "left as found"; only a successful recovery overrides it. A missing
            // primary matches no branch below: no rows, no events and no new file, even beside a
            // valid backup.
            std::optional<std::string> primary_after = original(p, main_text);
            if (p == Primary::valid) {
                rows = main_rows;
            } else if (damaged && b == Backup::valid) {
                rows = bak_rows;
                events = {"trust.json parse failed; attempting backup recovery",
                          "trust.json recovered from backup"};
                // Recovery also repairs the disk: the primary ends up with the backup's text, and
                // in the unreadable case a regular file takes the place of the link.
                primary_after = bak_text;
            } else if (damaged) {
                // With nothing to recover from, the damaged primary stays on disk as it was;
                // load() does not overwrite it with an empty list.
                events = {"trust.json parse failed; attempting backup recovery",
                          "trust.json and backup both unreadable; starting empty"};
            }
            EXPECT_EQ(store.records(), rows);
            EXPECT_EQ(messages(sink), events);
            EXPECT_EQ(primary_on_disk(file, p), primary_after);
            // The backup keeps its content in all twelve combinations. The task store differs
            // here, as its recovery can move the corrupt text into the backup.
            EXPECT_EQ(read_text(backup_path(file)), original(b, bak_text));

            // These lookups check level and fields only where the message occurs; that it occurs
            // in the right combinations is settled by the comparison of events above.
            if (const auto r = sink.find("trust.json recovered from backup")) {
                EXPECT_EQ(r->level, log::Level::Warn);
                EXPECT_EQ(r->field("recovered"), "true");
                EXPECT_EQ(r->field("records"), "2");
            }
            if (const auto r = sink.find("trust.json and backup both unreadable; starting empty")) {
                EXPECT_EQ(r->level, log::Level::Error);
                EXPECT_TRUE(r->field("main_error").has_value());
                EXPECT_TRUE(r->field("bak_error").has_value());
            }
            if (const auto r = sink.find("trust.json parse failed; attempting backup recovery")) {
                EXPECT_EQ(r->level, log::Level::Warn);
                EXPECT_EQ(r->target, "crvn_engine::trust_store");
                EXPECT_TRUE(r->field("error").has_value());
            }
        }
    }
}

task::TaskSnapshot task(std::uint64_t id) {
    task::TaskSnapshot t;
    t.id = id;
    t.peer_id = "p";
    t.state = "paused";
    t.updated_at = kRecoveryNow;
    return t;
}

TEST(Recovery, TaskStore) {
    const std::string main_text = task_store::task_file_to_pretty({1, {task(1)}});
    // Different ids and a different number of tasks than in the main file, so {1} and {7, 8} show
    // which file was loaded.
    const std::string bak_text = task_store::task_file_to_pretty({1, {task(7), task(8)}});

    for (Primary p : kPrimaries) {
        for (Backup b : kBackups) {
            SCOPED_TRACE(std::string("primary ") + name(p) + ", backup " + name(b));
            TempDir dir;
            const fs::path file = dir / "tasks.json";
            lay_out(file, p, main_text, b, bak_text);
            platform::FakeClock clock(kRecoveryNow);
            task_store::TaskStore store(clock);
            store.set_path(file);
            log::ScopedTestSink sink;
            store.load();

            const bool damaged = p == Primary::corrupt || p == Primary::unreadable;
            std::vector<std::uint64_t> ids;
            std::vector<std::string> events;
            std::optional<std::string> primary_after = original(p, main_text);
            // Needs a variable of its own, unlike in the trust test, because one combination
            // changes the backup too.
            std::optional<std::string> backup_after = original(b, bak_text);
            if (p == Primary::valid) {
                ids = {1};
            } else if (damaged && b == Backup::valid) {
                // With a corrupt primary the two files in effect trade places: tasks.json ends
                // with tasks 7 and 8, and the .bak file with the truncated text.
                ids = {7, 8};
                events = {"tasks.json parse failed; attempting backup recovery",
                          "tasks.json recovered from .bak"};
                primary_after = bak_text;
                // The unreadable text takes the backup's place; a file that
                // could not be read at all leaves the backup as it was.
                if (p == Primary::corrupt) {
                    backup_after = kCorrupt;
                }
            } else if (damaged) {
                events = {"tasks.json parse failed; attempting backup recovery",
                          "tasks.json and its backup are both unreadable; starting empty"};
            }
            std::vector<std::uint64_t> loaded;
            for (const auto& t : store.tasks()) {
                loaded.push_back(t.id);
            }
            EXPECT_EQ(loaded, ids);
            EXPECT_EQ(messages(sink), events);
            EXPECT_EQ(primary_on_disk(file, p), primary_after);
            EXPECT_EQ(read_text(backup_path(file)), backup_after);
            if (const auto r = sink.find("tasks.json recovered from .bak")) {
                EXPECT_EQ(r->level, log::Level::Warn);
                EXPECT_EQ(r->field("event"), "task_store_recovered_from_backup");
                EXPECT_EQ(r->field("count"), "2");
            }
            // Holds for the "starting empty" message as well, which is a Warn here while the trust
            // store logs its counterpart as an Error.
            for (const auto& r : sink.records()) {
                EXPECT_EQ(r.target, "crvn_engine::task_store");
                EXPECT_EQ(r.level, log::Level::Warn);
            }
        }
    }
}

TEST(Recovery, TaskBackupOfAnotherVersionIsUnreadable) {
    TempDir dir;
    const fs::path file = dir / "tasks.json";
    write_text(file, kCorrupt);
    // The text is well formed and differs only in its version number, so it is the version check
    // that refuses it. The outcome is the same as for a backup that does not parse.
    write_text(backup_path(file), task_store::task_file_to_pretty({2, {task(7)}}));
    task_store::TaskStore store;
    store.set_path(file);
    log::ScopedTestSink sink;
    store.load();
    EXPECT_TRUE(store.tasks().empty());
    EXPECT_TRUE(sink.contains("tasks.json and its backup are both unreadable; starting empty"));
}

TEST(Recovery, PeerCache) {
    const std::vector<peer_cache::PeerAddrRecord> main_entries = {
        {"main", "10.0.0.1", 1, peer_cache::AddrKind::lan, kRecoveryNow, 1}};
    // Differs from the main entry in each field but the time, so a row taken from the wrong file
    // cannot pass.
    const std::vector<peer_cache::PeerAddrRecord> bak_entries = {
        {"bak", "10.0.0.2", 2, peer_cache::AddrKind::relay, kRecoveryNow, 3}};
    const std::string main_text = peer_cache::peer_file_to_pretty({1, main_entries});
    const std::string bak_text = peer_cache::peer_file_to_pretty({1, bak_entries});

    for (Primary p : kPrimaries) {
        for (Backup b : kBackups) {
            SCOPED_TRACE(std::string("primary ") + name(p) + ", backup " + name(b));
            TempDir dir;
            const fs::path file = dir / "peers.json";
            lay_out(file, p, main_text, b, bak_text);
            platform::FakeClock clock(kRecoveryNow);
            peer_cache::PeerCache cache(clock);
            log::ScopedTestSink sink;
            cache.open(file);

            // Only a valid primary comes before the backup: missing, corrupt and unreadable all
            // fall back to it alike. With neither usable the list stays empty.
            std::vector<peer_cache::PeerAddrRecord> expected;
            if (p == Primary::valid) {
                expected = main_entries;
            } else if (b == Backup::valid) {
                expected = bak_entries;
            }
            EXPECT_EQ(cache.entries(), expected);
            // Unlike the other two stores, the cache falls back without logging, and the checks
            // below show that it does not repair the primary at open.
            EXPECT_TRUE(sink.records().empty());
            EXPECT_EQ(primary_on_disk(file, p), original(p, main_text));
            EXPECT_EQ(read_text(backup_path(file)), original(b, bak_text));
        }
    }
}

// A save after an unusable file was met never copies that file over the
// backup: the backup may be the only good copy left.
TEST(Recovery, UnusableFileNeverReplacesTheBackup) {
    {
        TempDir dir;
        const fs::path file = dir / "peers.json";
        const std::string bak = peer_cache::peer_file_to_pretty(
            {1, {{"bak", "10.0.0.2", 2, peer_cache::AddrKind::lan, kRecoveryNow, 1}}});
        write_text(file, "garbage");
        write_text(backup_path(file), bak);
        platform::FakeClock clock(kRecoveryNow);
        peer_cache::PeerCache cache(clock);
        cache.open(file);
        // The first save after the fallback. It writes the backup's row and the new one to the
        // primary, hence two entries, but must skip the backup step or "garbage" would replace the
        // good copy.
        cache.record_success("new", "10.0.0.3", 3, peer_cache::AddrKind::lan);
        EXPECT_EQ(read_text(backup_path(file)), bak);
        EXPECT_EQ(cache.entries().size(), 2u);
        // Compares the load result itself with the rows, so a file that fails to load fails the
        // check too.
        EXPECT_EQ(peer_cache::PeerCache::load(file), cache.entries());
        // From then on the file is good again and saves back it up as usual.
        cache.record_success("new", "10.0.0.3", 3, peer_cache::AddrKind::lan);
        // The second save copies the file written by the first one, so the backup now holds both
        // rows instead of one.
        EXPECT_NE(read_text(backup_path(file)), bak);
    }
    {
        TempDir dir;
        const fs::path file = dir / "trust.json";
        write_text(file, "garbage");
        // Neither file can be parsed, so the store starts empty. The save made by upsert() must
        // still leave this text alone.
        write_text(backup_path(file), "[ also garbage but maybe readable tomorrow");
        trust_store::TrustStore store;
        store.set_path(file);
        store.load();
        store.upsert("a", "A", "s1");
        EXPECT_EQ(read_text(backup_path(file)), "[ also garbage but maybe readable tomorrow");
        EXPECT_EQ(trust_store::parse_records(read_text(file).value_or(""))->size(), 1u);
    }
    {
        TempDir dir;
        const fs::path file = dir / "tasks.json";
        write_text(file, "garbage");
        write_text(backup_path(file), "{\"version\":1,");
        task_store::TaskStore store;
        store.set_path(file);
        store.load();
        // Saves after a load that recovered no tasks. Even an empty store must not push the
        // unusable primary over the backup, although that does not parse either.
        store.prune_and_save();
        EXPECT_EQ(read_text(backup_path(file)), "{\"version\":1,");
    }
}

// The recovered tasks reach tasks.json before the unreadable text replaces
// the backup: when the write fails, the backup is left alone.
TEST(Recovery, FailedTaskRecoveryWriteKeepsTheBackup) {
    TempDir dir;
    const fs::path file = dir / "tasks.json";
    const std::string bak = task_store::task_file_to_pretty({1, {task(7)}});
    write_text(file, kCorrupt);
    write_text(backup_path(file), bak);
    // tasks.json.crvn.partial cannot be created: the temporary's name is
    // taken by a folder.
    fs::create_directory(dir / "tasks.json.crvn.partial");
    task_store::TaskStore store;
    store.set_path(file);
    log::ScopedTestSink sink;
    store.load();
    // The task stays loaded in memory even though it could not be written to tasks.json.
    ASSERT_EQ(store.tasks().size(), 1u);
    EXPECT_TRUE(sink.contains("tasks.json write failed"));
    EXPECT_EQ(read_text(backup_path(file)), bak);
    // Both files are as they were before the load, so a later load meets the same corrupt primary
    // and the same good backup and can try the recovery again.
    EXPECT_EQ(read_text(file), kCorrupt);
}

}  // namespace
}  // namespace crvn::store
