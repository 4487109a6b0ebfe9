#pragma once
// The latest snapshot of every recent transfer task, kept in tasks.json as
// resume points. Shared by the engine and the hub behind one mutex that the
// owner holds around every call.

#include <crvn/platform/clock.h>
#include <crvn/session/task_snapshot.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::task_store {

struct TaskFile {
    std::uint32_t version = 1;
    std::vector<task::TaskSnapshot> tasks;
};

std::expected<TaskFile, std::string> parse_task_file(std::string_view bytes);
std::string task_file_to_pretty(const TaskFile& file);
// The same text handed to `sink` in blocks, as it is made; it stops at the
// first block the sink refuses.
void write_task_file(const TaskFile& file, const std::function<bool(std::string_view)>& sink);

// Finished tasks older than this expire.
inline constexpr std::uint64_t kRetentionSeconds = 604'800;
inline constexpr std::size_t kCapacity = 64;

class TaskStore {
  public:
    explicit TaskStore(const platform::Clock& clock = platform::system_clock());

    void set_path(std::optional<std::filesystem::path> path);
    const std::optional<std::filesystem::path>& path() const { return path_; }
    const std::vector<task::TaskSnapshot>& tasks() const { return tasks_; }

    // Reads tasks.json; a corrupt file is recovered from its backup.
    void load();
    // Returns whether the file was written; failures are logged.
    bool save();
    // Retention, then capacity; in memory only.
    void prune();
    bool prune_and_save();
    // Replaces the task with the snapshot's id, or appends it; then prunes
    // and saves.
    void upsert(task::TaskSnapshot snapshot);
    // The same in memory only; a disk worker writes it later through
    // copy_for_save() and write_copy().
    void upsert_in_memory(task::TaskSnapshot snapshot);

    // What save() would write, taken under the owner's lock so that the
    // slow part (serialising, flushing) can run without it.
    struct SaveCopy {
        std::filesystem::path path;
        TaskFile file;
        bool keep_backup = true;
    };
    std::optional<SaveCopy> copy_for_save() const;
    // Writes a copy with save()'s procedure; call without the lock. Returns
    // whether the file was written.
    static bool write_copy(const SaveCopy& copy);
    // Under the lock again, once write_copy() succeeded.
    void note_saved(const std::filesystem::path& path);

  private:
    const platform::Clock* clock_;
    std::optional<std::filesystem::path> path_;
    std::vector<task::TaskSnapshot> tasks_;
    bool current_unusable_ = false;
};

}  // namespace crvn::task_store
