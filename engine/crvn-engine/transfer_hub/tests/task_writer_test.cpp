#include <crvn/platform/clock.h>
#include <crvn/store/task_store.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <crvn/transfer_hub/task_writer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace crvn::transfer_hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Longer than any test runs: only a terminal state, a flush or the stop may
// write.
constexpr auto kNever = std::chrono::hours(1);

class TaskWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("crvn-task-writer-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        hub->task_store()->with([&](task_store::TaskStore& s) { s.set_path(dir / "tasks.json"); });
    }
    void TearDown() override { fs::remove_all(dir); }

    // The tasks as the file on disk holds them; none when there is no file.
    std::vector<task::TaskSnapshot> on_disk() const {
        std::ifstream in(dir / "tasks.json", std::ios::binary);
        if (!in) {
            return {};
        }
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = task_store::parse_task_file(text.str());
        return parsed ? parsed->tasks : std::vector<task::TaskSnapshot>{};
    }

    // `at` counts from the clock's present, so nothing is past retention.
    task::TaskSnapshot snapshot(std::uint64_t id, const char* state, std::uint64_t at) const {
        task::TaskSnapshot s;
        s.id = id;
        s.peer_id = "peer";
        s.state = state;
        s.updated_at = clock.now_unix_seconds() + at;
        return s;
    }

    platform::FakeClock clock;
    HubSharedPtr hub = HubShared::create("/tmp/crvn-inbox", clock);
    fs::path dir;
};

// Many changes of a running task reach the disk as one write, and not before
// it is due; the write holds the latest state.
TEST_F(TaskWriterTest, ChangesOfARunningTaskAreGatheredIntoOneWrite) {
    auto writer = std::make_shared<TaskRecordWriter>(hub->task_store(), kNever);
    hub->attach_task_writer(writer);
    for (std::uint64_t i = 1; i <= 200; ++i) {
        hub->upsert_task(snapshot(7, "transferring", i));
    }
    EXPECT_TRUE(on_disk().empty()) << "a running task's change was written before it was due";
    EXPECT_EQ(writer->writes(), 0u);

    hub->flush_task_records();

    const auto tasks = on_disk();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].updated_at, clock.now_unix_seconds() + 200);
    EXPECT_EQ(writer->writes(), 1u);
}

// A terminal state is written at once, without a flush.
TEST_F(TaskWriterTest, ATerminalStateIsWrittenWithoutWaitingForTheInterval) {
    auto writer = std::make_shared<TaskRecordWriter>(hub->task_store(), kNever);
    hub->attach_task_writer(writer);
    hub->upsert_task(snapshot(7, "transferring", 1));
    hub->upsert_task(snapshot(7, "succeeded", 2));

    // No time limit here: the write is due now, and the wait ends with it.
    while (writer->writes() == 0) {
        std::this_thread::yield();
    }
    const auto tasks = on_disk();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].state, "succeeded");
}

// Stopping the writer (the hub stopping) writes what is pending; once it is
// detached, a change is saved in the call again.
TEST_F(TaskWriterTest, TheStopWritesWhatIsPendingAndADetachedHubSavesInTheCall) {
    {
        auto writer = std::make_shared<TaskRecordWriter>(hub->task_store(), kNever);
        hub->attach_task_writer(writer);
        hub->upsert_task(snapshot(7, "transferring", 5));
        hub->attach_task_writer(nullptr);
    }
    auto tasks = on_disk();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].updated_at, clock.now_unix_seconds() + 5);

    hub->upsert_task(snapshot(8, "transferring", 6));
    tasks = on_disk();
    EXPECT_EQ(tasks.size(), 2u);
}

// The table in memory is current at once for readers such as the engine,
// whatever the disk is doing.
TEST_F(TaskWriterTest, TheTableInMemoryIsCurrentBeforeTheWrite) {
    auto writer = std::make_shared<TaskRecordWriter>(hub->task_store(), kNever);
    hub->attach_task_writer(writer);
    hub->upsert_task(snapshot(9, "transferring", 3));
    const auto in_memory = hub->task_store()->read([](const auto& s) { return s.tasks(); });
    ASSERT_EQ(in_memory.size(), 1u);
    EXPECT_EQ(in_memory[0].id, 9u);
    hub->attach_task_writer(nullptr);
}

}  // namespace
}  // namespace crvn::transfer_hub
