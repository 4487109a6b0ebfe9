/*
 * Checks how a transfer task is turned into a snapshot: ids and bitmaps become hex text, states
 * become their names, and the time comes from a fake clock so that it can be compared exactly. A
 * snapshot can also be built from the file list of the last one plus the indices of changed files.
 * In that case the content must equal a fresh snapshot, while untouched blocks are the same
 * objects in memory.
 */
#include <crvn/platform/clock.h>
#include <crvn/session/task_snapshot.h>
#include <gtest/gtest.h>

namespace crvn::task {
namespace {

TEST(TaskSnapshot, FromTaskCopiesEveryField) {
    platform::FakeClock clock(1'750'000'123);
    TransferTask task;
    task.id = 42;
    task.state = TaskState::paused;
    task.failure = "link lost";
    FileTask a;
    // The 16 bytes become 32 lowercase hex digits in order, with leading zeros kept: 0x0a reads as
    // 0a.
    a.file_id = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff};
    a.name = "report.pdf";
    a.size = 200'000;
    a.chunk_size = 65536;
    a.chunk_count = 4;
    a.bitmap = {0x0b};
    a.bytes_done = 196'608;
    a.state = FileState::transferring;
    FileTask b;
    b.name = "empty";
    b.state = FileState::skipped;
    task.files = {a, b};

    const TaskSnapshot s = TaskSnapshot::from_task(task, "peer-1", clock);

    EXPECT_EQ(s.id, 42u);
    EXPECT_EQ(s.peer_id, "peer-1");
    EXPECT_EQ(s.state, "paused");
    EXPECT_EQ(s.failure, "link lost");
    EXPECT_EQ(s.updated_at, 1'750'000'123u);
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0], (FileTaskSnapshot{"000102030405060708090a0b0c0d0eff", "report.pdf",
                                            200'000, 65536, 4, "0b", 196'608, "transferring"}));
    EXPECT_EQ(s.files[1].file_id, "00000000000000000000000000000000");
    EXPECT_EQ(s.files[1].bitmap, "");
    EXPECT_EQ(s.files[1].file_state, "skipped");
}

TEST(TaskSnapshot, NoFailureAndClockBefore1970) {
    platform::FakeClock clock;
    // A time before 1970 has to be clamped to 0; it must not wrap round to a huge number.
    clock.set_unix_seconds(-5);
    TransferTask task;
    const TaskSnapshot s = TaskSnapshot::from_task(task, "p", clock);
    EXPECT_FALSE(s.failure.has_value());
    EXPECT_EQ(s.updated_at, 0u);
    EXPECT_EQ(s.state, "pending");
}

// A running batch's next snapshot makes again only the blocks of records in
// which a file moved; the rest it shares with the last one, and every
// record reads as a snapshot made from scratch would.
TEST(TaskSnapshot, ANextSnapshotSharesTheBlocksNoFileMovedIn) {
    platform::FakeClock clock(1'000);
    constexpr std::size_t kBlock = FileList::kBlock;
    TransferTask task;
    // Makes two full blocks and a third with only 5 records, so a partly filled last block is
    // covered too.
    for (std::size_t i = 0; i < 2 * kBlock + 5; ++i) {
        FileTask file;
        // The index is split over two id bytes, since one byte alone would repeat after 256 files.
        file.file_id[0] = static_cast<std::uint8_t>(i);
        file.file_id[1] = static_cast<std::uint8_t>(i >> 8);
        file.name = "f" + std::to_string(i);
        file.size = 10;
        file.chunk_count = 1;
        file.bitmap = {0};
        task.files.push_back(file);
    }
    const TaskSnapshot first = TaskSnapshot::from_task(task, "p", clock);

    struct Case {
        const char* what;
        std::vector<std::size_t> changed;
        std::vector<bool> shared;  // per block
    };
    for (const Case& c : {
             Case{"nothing moved", {}, {true, true, true}},
             Case{"one file of the first block", {3}, {false, true, true}},
             Case{"the last block's last file", {2 * kBlock + 4}, {true, true, false}},
             Case{"the first and last of the middle block",
                  {kBlock, 2 * kBlock - 1},
                  {true, false, true}},
             Case{"an index past the batch is ignored", {5 * kBlock}, {true, true, true}},
         }) {
        SCOPED_TRACE(c.what);
        TransferTask moved = task;
        for (const std::size_t i : c.changed) {
            // The index past the end is skipped here but still handed to from_task below, which
            // has to ignore it as well.
            if (i < moved.files.size()) {
                moved.files[i].state = FileState::done;
                moved.files[i].bytes_done = 10;
                moved.files[i].bitmap = {1};
            }
        }
        const TaskSnapshot next =
            TaskSnapshot::from_task(moved, "p", clock, first.files, c.changed);
        // Equality compares contents and cannot show sharing, which is why the addresses are
        // compared separately below.
        EXPECT_EQ(next, TaskSnapshot::from_task(moved, "p", clock));
        for (std::size_t b = 0; b < c.shared.size(); ++b) {
            // Equal addresses of a block's first record mean shared storage. Both snapshots are
            // alive here, so an address cannot match through reused memory.
            EXPECT_EQ(&next.files[b * kBlock] == &first.files[b * kBlock], c.shared[b])
                << "block " << b;
        }
    }

    // A last snapshot of another number of files shares nothing.
    TransferTask longer = task;
    // One more file makes the counts differ, so even the first block, whose records are unchanged,
    // must be built anew.
    longer.files.push_back(task.files.front());
    const TaskSnapshot grown = TaskSnapshot::from_task(longer, "p", clock, first.files, {});
    EXPECT_EQ(grown, TaskSnapshot::from_task(longer, "p", clock));
    EXPECT_NE(&grown.files[0], &first.files[0]);
}

}  // namespace
}  // namespace crvn::task
