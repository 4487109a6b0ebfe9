#pragma once
// A task as persisted in the task store: plain texts and numbers, taken
// after each step of an outbound session as its resume point.

#include <crvn/platform/clock.h>
#include <crvn/session/task.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace crvn::task {

struct FileTaskSnapshot {
    std::string file_id;  // 32 lower-case hex digits
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t chunk_size = 0;
    std::uint32_t chunk_count = 0;
    std::string bitmap;  // lower-case hex, two digits per byte
    std::uint64_t bytes_done = 0;
    std::string file_state;  // a FileState name; not checked when read

    static FileTaskSnapshot from_file(const FileTask& file);

    bool operator==(const FileTaskSnapshot&) const = default;
};

// A task's file records, never changed once made. Copies share them: a
// batch of a hundred thousand files is held once by the snapshot, the task
// table and the copy its writer saves from, and the next snapshot replaces
// the list as a whole.
class FileList {
  public:
    using value_type = FileTaskSnapshot;
    using const_iterator = std::vector<FileTaskSnapshot>::const_iterator;

    FileList() = default;
    FileList(std::vector<FileTaskSnapshot> files);  // NOLINT: a list converts
    FileList(std::initializer_list<FileTaskSnapshot> files);

    const std::vector<FileTaskSnapshot>& items() const;
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const FileTaskSnapshot& operator[](std::size_t i) const { return items()[i]; }

    bool operator==(const FileList& other) const;

  private:
    std::shared_ptr<const std::vector<FileTaskSnapshot>> files_;  // null when empty
};

struct TaskSnapshot {
    std::uint64_t id = 0;
    std::string peer_id;
    std::string state;  // a TaskState name; not checked when read
    FileList files;
    std::optional<std::string> failure;
    std::uint64_t updated_at = 0;  // seconds since 1970

    // `updated_at` is the clock's current time.
    static TaskSnapshot from_task(const TransferTask& task, std::string peer_id,
                                  const platform::Clock& clock = platform::system_clock());

    bool operator==(const TaskSnapshot&) const = default;
};

}  // namespace crvn::task
