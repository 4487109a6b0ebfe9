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
    clock.set_unix_seconds(-5);
    TransferTask task;
    const TaskSnapshot s = TaskSnapshot::from_task(task, "p", clock);
    EXPECT_FALSE(s.failure.has_value());
    EXPECT_EQ(s.updated_at, 0u);
    EXPECT_EQ(s.state, "pending");
}

}  // namespace
}  // namespace crvn::task
