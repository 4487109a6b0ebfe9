/*
 * Pins down the states of a transfer task: their names and labels, which moves between them are
 * allowed, what a refused move reports, and when a task may succeed. Moves go through
 * TransferTask::transition, which changes the task on success and otherwise returns a TaskError
 * and leaves the state as it was. Success depends on the files too, whose chunk bitmaps decide
 * whether they are complete. Most tests are tables of cases, so a new rule usually means a new
 * row.
 */
#include <crvn/session/task.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace crvn::task {
namespace {

using S = TaskState;

// A new state has to be added here by hand, or the test of all transition pairs will not cover it.
const std::vector<TaskState> kAll = {S::pending,   S::negotiating, S::transferring, S::paused,
                                     S::verifying, S::succeeded,   S::failed,       S::cancelled};

TEST(TaskState, NamesLabelsAndTerminalStates) {
    struct Case {
        TaskState state;
        std::string name;
        std::string label;
        bool terminal;
    };
    const Case cases[] = {
        {S::pending, "pending", "待开始", false},
        {S::negotiating, "negotiating", "协商中", false},
        {S::transferring, "transferring", "传输中", false},
        {S::paused, "paused", "已暂停", false},
        {S::verifying, "verifying", "校验中", false},
        {S::succeeded, "succeeded", "已完成", true},
        {S::failed, "failed", "已失败", true},
        {S::cancelled, "cancelled", "已取消", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.state.name(), c.name);
        EXPECT_EQ(c.state.label(), c.label);
        EXPECT_EQ(c.state.is_terminal(), c.terminal) << c.name;
        // Parsing the name has to give the same state back, so names must stay unique.
        EXPECT_EQ(TaskState::parse(c.name), c.state);
    }
}

TEST(TaskState, ParseTrimsAndMatchesExactly) {
    struct Case {
        std::string text;
        std::optional<TaskState> state;
    };
    // The third text has non-ASCII UTF-8 spaces around the word, so trimming ASCII whitespace
    // alone is not enough. Case, spelling and trailing words all count: the one-l "canceled" is
    // refused, and so is "done", which names a file state.
    const Case cases[] = {
        {"  paused \n", S::paused},
        {"\tfailed", S::failed},
        {"\xe3\x80\x80verifying\xc2\xa0", S::verifying},
        {"Paused", std::nullopt},
        {"done", std::nullopt},
        {"", std::nullopt},
        {"pending x", std::nullopt},
        {"canceled", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TaskState::parse(c.text), c.state) << "'" << c.text << "'";
    }
}

TEST(FileState, Names) {
    EXPECT_EQ(FileState(FileState::pending).name(), "pending");
    EXPECT_EQ(FileState(FileState::transferring).name(), "transferring");
    EXPECT_EQ(FileState(FileState::done).name(), "done");
    EXPECT_EQ(FileState(FileState::failed).name(), "failed");
    EXPECT_EQ(FileState(FileState::skipped).name(), "skipped");
}

// Every ordered pair of states: the listed ones move (and clear the failure
// text unless the target is failed), every other one, a state to itself
// included, fails with the labels and leaves the task alone.
TEST(TransferTask, EveryTransitionPair) {
    // States convert to int here, which gives the set its ordering. Of the 64 pairs 20 are listed.
    // Nothing leaves succeeded or cancelled, while failed, although terminal, can still go back to
    // pending or on to cancelled.
    const std::set<std::pair<int, int>> allowed = {
        {S::pending, S::negotiating},    {S::pending, S::failed},
        {S::pending, S::cancelled},      {S::negotiating, S::transferring},
        {S::negotiating, S::failed},     {S::negotiating, S::cancelled},
        {S::transferring, S::paused},    {S::transferring, S::verifying},
        {S::transferring, S::succeeded}, {S::transferring, S::failed},
        {S::transferring, S::cancelled}, {S::paused, S::transferring},
        {S::paused, S::failed},          {S::paused, S::cancelled},
        {S::verifying, S::transferring}, {S::verifying, S::succeeded},
        {S::verifying, S::failed},       {S::verifying, S::cancelled},
        {S::failed, S::pending},         {S::failed, S::cancelled},
    };
    for (TaskState from : kAll) {
        for (TaskState to : kAll) {
            // The task has no files, so the check on incomplete files cannot block the moves to
            // succeeded.
            TransferTask task;
            task.id = 7;
            task.state = from;
            // Set for every starting state, so that both clearing it and leaving it alone can be
            // seen.
            task.failure = "earlier failure";
            const auto result = task.transition(to);
            const std::string pair = std::string(from.name()) + " -> " + std::string(to.name());
            if (allowed.contains({from, to})) {
                ASSERT_TRUE(result.has_value()) << pair << ": " << result.error().to_string();
                EXPECT_EQ(task.state, to) << pair;
                EXPECT_EQ(task.failure.has_value(), to == S::failed) << pair;
            } else {
                ASSERT_FALSE(result.has_value()) << pair;
                EXPECT_EQ(result.error().kind(), TaskError::Kind::illegal_transition);
                // Built from the labels, not the names; the next test spells out one such text in
                // full, so a changed label shows up there.
                EXPECT_EQ(result.error().to_string(),
                          "illegal task transition: " + std::string(from.label()) + " -> " +
                              std::string(to.label()));
                EXPECT_EQ(task.state, from) << pair;
                EXPECT_EQ(task.failure, "earlier failure") << pair;
            }
        }
    }
}

TEST(TransferTask, IllegalTransitionTextShowsLabels) {
    TransferTask task;
    const auto result = task.transition(S::succeeded);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "illegal task transition: 待开始 -> 已完成");
}

FileTask file(std::uint32_t chunks, std::vector<std::uint8_t> bitmap, FileState state) {
    FileTask f;
    f.chunk_size = 65536;
    f.chunk_count = chunks;
    // Widened before multiplying, because 65536 chunks of 65536 bytes would already overflow 32
    // bits.
    f.size = std::uint64_t{chunks} * 65536;
    f.bitmap = std::move(bitmap);
    f.state = state;
    return f;
}

TEST(FileTask, CompleteWhenEveryChunkBelowTheCountIsSet) {
    struct Case {
        const char* what;
        std::uint32_t chunks;
        std::vector<std::uint8_t> bitmap;
        bool complete;
    };
    // Chunk i is bit i % 8 of byte i / 8, lowest bit first. For ten chunks 0x03 in the second byte
    // means chunks 8 and 9, so 0x01 there lacks chunk 9. Bits past the count are ignored, and a
    // bitmap that is too short counts as missing chunks.
    const Case cases[] = {
        {"no chunks, no bitmap", 0, {}, true},
        {"ten chunks, bits 10-15 clear", 10, {0xff, 0x03}, true},
        {"ten chunks, bits 10-15 set too", 10, {0xff, 0xff}, true},
        {"ten chunks, last missing", 10, {0xff, 0x01}, false},
        {"ten chunks, first missing", 10, {0xfe, 0x03}, false},
        {"eight chunks exactly", 8, {0xff}, true},
        {"bitmap shorter than the chunks", 10, {0xff}, false},
        {"one chunk, empty bitmap", 1, {}, false},
    };
    for (const auto& c : cases) {
        // The state is done in every case, which shows that only the bitmap decides and not the
        // state.
        EXPECT_EQ(file(c.chunks, c.bitmap, FileState::done).is_complete(), c.complete) << c.what;
    }
}

TEST(TransferTask, SuccessGuard) {
    struct Case {
        const char* what;
        std::vector<FileTask> files;
        std::optional<std::uint64_t> incomplete;  // none: success
    };
    // Skipped files are left out of the check. In the case of three files, 0x03 lacks chunk 2 of
    // 3, the second file has both its chunks, and the third lacks chunk 8 of 9, which gives 2. A
    // failed file blocks success even when its bitmap is full, but it adds nothing to the count.
    const Case cases[] = {
        {"no files", {}, std::nullopt},
        {"all complete",
         {file(3, {0x07}, FileState::done), file(0, {}, FileState::done)},
         std::nullopt},
        {"last chunk missing", {file(3, {0x03}, FileState::transferring)}, 1},
        {"two incomplete of three",
         {file(3, {0x03}, FileState::done), file(2, {0x03}, FileState::done),
          file(9, {0xff, 0x00}, FileState::done)},
         2},
        {"skipped and incomplete does not block",
         {file(3, {0x07}, FileState::done), file(5, {0x00}, FileState::skipped)},
         std::nullopt},
        {"failed with every chunk blocks, counted as 0", {file(2, {0x03}, FileState::failed)}, 0},
        {"failed and incomplete is counted", {file(2, {0x01}, FileState::failed)}, 1},
    };
    for (const auto& c : cases) {
        TransferTask task;
        task.state = S::transferring;
        task.files = c.files;
        const auto result = task.transition(S::succeeded);
        // Tests whether a count is present, not whether it is zero: the failed file with all its
        // chunks expects an error that reports 0.
        if (!c.incomplete) {
            EXPECT_TRUE(result.has_value()) << c.what;
            EXPECT_EQ(task.state, S::succeeded) << c.what;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().kind(), TaskError::Kind::cannot_succeed) << c.what;
        EXPECT_EQ(result.error().incomplete_files(), *c.incomplete) << c.what;
        EXPECT_EQ(result.error().to_string(), "cannot succeed: " + std::to_string(*c.incomplete) +
                                                  " file(s) not fully received")
            << c.what;
        EXPECT_EQ(task.state, S::transferring) << c.what;
    }
}

TEST(TransferTask, GuardAlsoAppliesFromVerifying) {
    TransferTask task;
    task.state = S::verifying;
    task.files = {file(1, {0x00}, FileState::done)};
    // The refused move leaves the task in verifying, so the same task can try again once the
    // missing chunk is there.
    ASSERT_FALSE(task.transition(S::succeeded));
    task.files[0].bitmap = {0x01};
    ASSERT_TRUE(task.transition(S::succeeded));
}

TEST(TransferTask, FailedThenRetriedClearsTheFailure) {
    TransferTask task;
    ASSERT_TRUE(task.transition(S::negotiating));
    ASSERT_TRUE(task.transition(S::failed));
    // The text is set after the move, since transition takes only the target state.
    task.failure = "dial failed";
    // A failed task cannot resume directly; it has to pass through pending, and the refused
    // attempt must not lose the failure text.
    EXPECT_FALSE(task.transition(S::transferring));
    EXPECT_EQ(task.failure, "dial failed");
    ASSERT_TRUE(task.transition(S::pending));
    EXPECT_FALSE(task.failure.has_value());
}

}  // namespace
}  // namespace crvn::task
