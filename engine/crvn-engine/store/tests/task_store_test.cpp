/*
 * Runs the task store against a real file in a temporary directory and checks what it keeps, in
 * which order, and what it logs. The fixture writes a table and loads it, the test calls one store
 * operation, and the result is compared in memory, on disk or in the captured log events. A fake
 * clock fixes the present, so ages are exact to the second. Log sinks are opened after seeding, so
 * that what they hold comes from the operation under test.
 */
#include <crvn/platform/clock.h>
#include <crvn/store/task_store.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace crvn::task_store {
namespace {

using store::testing::golden;
using store::testing::messages;
using store::testing::read_text;
using store::testing::TempDir;
using store::testing::write_text;

// Far enough from zero that subtracting the retention window from this unsigned value cannot wrap:
// 1,800,000,000 - 604,800 = 1,799,395,200.
constexpr std::uint64_t kTaskNow = 1'800'000'000;

// Sets just the fields that pruning and upserts are tested on; the others, such as failure, keep
// their defaults.
task::TaskSnapshot snap(std::uint64_t id, std::string state, std::uint64_t updated_at,
                        std::string peer = "peer") {
    task::TaskSnapshot s;
    s.id = id;
    s.peer_id = std::move(peer);
    s.state = std::move(state);
    s.updated_at = updated_at;
    return s;
}

// Keeps the store order, so comparing two id lists checks the order as well as the content.
std::vector<std::uint64_t> ids(const std::vector<task::TaskSnapshot>& tasks) {
    std::vector<std::uint64_t> out;
    for (const auto& t : tasks) {
        out.push_back(t.id);
    }
    return out;
}

// The members are built in the order they are declared: the store needs the clock, and the file
// path needs the directory.
struct TaskFixture {
    TempDir dir;
    platform::FakeClock clock{kTaskNow};
    TaskStore store{clock};
    std::filesystem::path file = dir / "tasks.json";

    // Sets the path without loading, so a test that does not seed starts with no tasks and no
    // file.
    TaskFixture() { store.set_path(file); }
    // Goes through the file instead of setting tasks in memory, with version 1 because another
    // version would load as empty. Loading does not prune: expired tasks have to survive it for
    // the later prune to report them.
    void seed(std::vector<task::TaskSnapshot> tasks) {
        write_text(file, task_file_to_pretty({1, std::move(tasks)}));
        store.load();
    }
    // A missing or unreadable file gives an empty list, so a test that expects ids also proves
    // that the file was written.
    std::vector<std::uint64_t> on_disk() const {
        auto parsed = parse_task_file(read_text(file).value_or(""));
        return parsed ? ids(parsed->tasks) : std::vector<std::uint64_t>{};
    }
};

TEST(TaskStorePrune, Retention) {
    constexpr std::uint64_t kWindow = kRetentionSeconds;
    struct Case {
        const char* what;
        task::TaskSnapshot task;
        bool kept;
    };
    // Age is the clock minus updated_at, and a finished task goes only when its age exceeds the
    // window: 604,800 seconds stays, 604,801 goes. White space around the state is ignored, but
    // case matters. A time in the future must not be subtracted blindly, since the unsigned result
    // would wrap to an enormous age and expire the task.
    const Case cases[] = {
        {"succeeded exactly 7 days old", snap(1, "succeeded", kTaskNow - kWindow), true},
        {"succeeded a second older", snap(1, "succeeded", kTaskNow - kWindow - 1), false},
        {"failed a second older", snap(1, "failed", kTaskNow - kWindow - 1), false},
        {"cancelled a second older", snap(1, "cancelled", kTaskNow - kWindow - 1), false},
        {"terminal state with white space", snap(1, " failed\n", kTaskNow - kWindow - 1), false},
        {"paused never expires", snap(1, "paused", 0), true},
        {"transferring never expires", snap(1, "transferring", 0), true},
        {"no state name never expires", snap(1, "done", 0), true},
        {"wrong case is no state name", snap(1, "Succeeded", 0), true},
        {"time in the future counts as age 0", snap(1, "succeeded", kTaskNow + kWindow * 3), true},
    };
    for (const auto& c : cases) {
        TaskFixture f;
        // The second task is unfinished and dated 0, so each case also shows that age alone
        // removes nothing.
        f.seed({c.task, snap(2, "pending", 0)});
        log::ScopedTestSink sink;
        f.store.prune();
        const std::vector<std::uint64_t> expected =
            c.kept ? std::vector<std::uint64_t>{1, 2} : std::vector<std::uint64_t>{2};
        EXPECT_EQ(ids(f.store.tasks()), expected) << c.what;
        if (c.kept) {
            EXPECT_TRUE(sink.records().empty()) << c.what;
        } else {
            const auto r = sink.find("dropped terminal tasks past their retention window");
            ASSERT_TRUE(r.has_value()) << c.what;
            EXPECT_EQ(r->level, log::Level::Info);
            EXPECT_EQ(r->target, "crvn_engine::task_store");
            EXPECT_EQ(r->field("event"), "task_store_pruned_expired");
            EXPECT_EQ(r->field("removed"), "1");
        }
    }
}

// One task over the limit of 64. The step 7 shares no factor with 65, so the offsets (i * 7) % 65
// take each value from 0 to 64 once: no ties, and not in table order. Id 100 has offset 0 and is
// the one dropped. Its state "done" is no known state name, so it counts as unfinished. No task is
// older than 1,000 seconds, so the retention window plays no part.
TEST(TaskStorePrune, CapacityDropsTheOldestUnfinishedAndWarns) {
    TaskFixture f;
    std::vector<task::TaskSnapshot> tasks;
    for (std::uint64_t i = 0; i < 65; ++i) {
        tasks.push_back(snap(100 + i, i % 2 ? "paused" : "done", kTaskNow - 1000 + (i * 7) % 65));
    }
    f.seed(tasks);
    log::ScopedTestSink sink;
    f.store.prune();
    ASSERT_EQ(f.store.tasks().size(), kCapacity);
    // The smallest updated_at (i = 0) went; the rest are in updated_at order.
    for (const auto& t : f.store.tasks()) {
        EXPECT_NE(t.id, 100u);
    }
    EXPECT_TRUE(
        std::is_sorted(f.store.tasks().begin(), f.store.tasks().end(),
                       [](const auto& a, const auto& b) { return a.updated_at < b.updated_at; }));
    const auto r =
        sink.find("task table exceeded capacity; oldest unfinished resume points dropped");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->level, log::Level::Warn);
    EXPECT_EQ(r->field("event"), "task_store_pruned_capacity");
    EXPECT_EQ(r->field("dropped_unfinished"), "1");
    EXPECT_EQ(r->field("limit"), "64");
}

TEST(TaskStorePrune, CapacityOrderAndWhatCountsAsUnfinished) {
    struct Case {
        const char* what;
        std::vector<std::string> terminal_states;  // the first few tasks; the rest are "paused"
        std::size_t total;
        std::optional<std::string> dropped_unfinished;  // none: no warning
    };
    // Terminal tasks are dropped before the others, but succeeded ones alone go without mention;
    // failed and cancelled ones count in the warning. With 67 tasks, 67 - 64 = 3 go: two succeeded
    // unreported and one cancelled, hence "1".
    const Case cases[] = {
        {"one succeeded among 65 goes silently", {"succeeded"}, 65, std::nullopt},
        {"one failed among 65 goes with a warning", {"failed"}, 65, "1"},
        {"two succeeded and one cancelled among 67",
         {"succeeded", "cancelled", "succeeded"},
         67,
         "1"},
        {"two succeeded among 66", {"succeeded", "succeeded"}, 66, std::nullopt},
        {"64 tasks are left alone", {}, 64, std::nullopt},
    };
    for (const auto& c : cases) {
        TaskFixture f;
        std::vector<task::TaskSnapshot> tasks;
        for (std::size_t i = 0; i < c.total; ++i) {
            // Terminal tasks are the newest, so only the sort puts them first.
            const bool terminal = i < c.terminal_states.size();
            // The oldest terminal task is 2 seconds old and the newest paused one 9,934 seconds,
            // so by age alone a paused task would go first. Both are well inside the retention
            // window.
            tasks.push_back(snap(i, terminal ? c.terminal_states[i] : "paused",
                                 terminal ? kTaskNow - i : kTaskNow - 10'000 + i));
        }
        // Passes a copy, because the original list is compared with the store further down.
        f.seed(tasks);
        log::ScopedTestSink sink;
        f.store.prune();
        ASSERT_EQ(f.store.tasks().size(), std::min(c.total, kCapacity)) << c.what;
        const auto r =
            sink.find("task table exceeded capacity; oldest unfinished resume points dropped");
        EXPECT_EQ(r.has_value(), c.dropped_unfinished.has_value()) << c.what;
        if (r && c.dropped_unfinished) {
            EXPECT_EQ(r->field("dropped_unfinished"), *c.dropped_unfinished) << c.what;
        }
        // At the limit nothing is dropped, and the ids must come back in the order they were
        // seeded.
        if (c.total <= kCapacity) {
            EXPECT_EQ(ids(f.store.tasks()), ids(tasks)) << c.what;
            continue;
        }
        // New store order: what is left of the terminal tasks, oldest first,
        // then the others by updated_at.
        const auto& kept = f.store.tasks();
        // Drops come out of the terminal tasks first: 3 - (67 - 64) leaves 0. A new case needs at
        // least as many terminal tasks as the excess, or this unsigned subtraction wraps.
        const std::size_t left = c.terminal_states.size() - (c.total - kCapacity);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // The parse result is used unchecked, so the states in this table must be real state
            // names.
            EXPECT_EQ(task::TaskState::parse(kept[i].state)->is_terminal(), i < left) << c.what;
            // Compares neighbours within one group only; from the last terminal task to the first
            // other one the time may go backwards.
            if (i > 0 && (i < left) == (i - 1 < left)) {
                EXPECT_LE(kept[i - 1].updated_at, kept[i].updated_at) << c.what;
            }
        }
    }
}

// The id alone identifies a task: the third call replaces task 1 although the peer differs, and
// the task keeps its first place although it is now the newest.
TEST(TaskStoreUpsert, ReplacesByIdOrAppendsThenSaves) {
    TaskFixture f;
    f.store.upsert(snap(1, "pending", kTaskNow, "a"));
    f.store.upsert(snap(2, "pending", kTaskNow, "a"));
    f.store.upsert(snap(1, "transferring", kTaskNow + 1, "another peer"));
    ASSERT_EQ(ids(f.store.tasks()), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(f.store.tasks()[0].state, "transferring");
    EXPECT_EQ(f.store.tasks()[0].peer_id, "another peer");
    EXPECT_EQ(f.on_disk(), (std::vector<std::uint64_t>{1, 2}));

    // An upsert prunes too.
    f.store.upsert(snap(3, "succeeded", kTaskNow - kRetentionSeconds - 1));
    EXPECT_EQ(ids(f.store.tasks()), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(f.on_disk(), (std::vector<std::uint64_t>{1, 2}));
}

TEST(TaskStoreLoad, OtherVersionLoadsEmptyAndIsRewrittenByPruneAndSave) {
    TaskFixture f;
    // The extra key makes the text recognisable: a backup written from parsed data instead of
    // copied from the old file would lose it.
    const std::string v2 = R"({"version":2,"tasks":[],"more":"fields"})";
    write_text(f.file, v2);
    log::ScopedTestSink sink;
    f.store.load();
    EXPECT_TRUE(f.store.tasks().empty());
    const auto r = sink.find("tasks.json written by an incompatible version; ignoring");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->level, log::Level::Warn);
    EXPECT_EQ(r->field("event"), "task_store_version_mismatch");
    EXPECT_EQ(r->field("found"), "2");
    EXPECT_EQ(r->field("expected"), "1");

    // Loading left the table empty, so this save writes an empty version 1 document and moves the
    // old text to tasks.json.bak.
    ASSERT_TRUE(f.store.prune_and_save());
    EXPECT_EQ(read_text(f.file), read_text(golden("tasks-empty.json")));
    EXPECT_EQ(read_text(f.dir / "tasks.json.bak"), v2);
}

TEST(TaskStorePruneAndSave, SavesEvenWhenNothingChanged) {
    TaskFixture f;
    f.seed({snap(1, "paused", kTaskNow)});
    // With the file gone, its return proves a write, although prune finds nothing to drop.
    std::filesystem::remove(f.file);
    ASSERT_TRUE(f.store.prune_and_save());
    EXPECT_EQ(f.on_disk(), std::vector<std::uint64_t>{1});
}

}  // namespace
}  // namespace crvn::task_store
