#pragma once
// A task as persisted in the task store: plain texts and numbers, taken
// after each step of an outbound session as its resume point.

#include <crvn/platform/clock.h>
#include <crvn/session/task.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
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
// table and the copy its writer saves from. They are kept in blocks, and the
// next snapshot of the same task makes again only the blocks whose files
// changed: each snapshot of a running batch costs the files that moved, not
// another copy of every record.
class FileList {
  public:
    using value_type = FileTaskSnapshot;
    static constexpr std::size_t kBlock = 256;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = FileTaskSnapshot;
        using difference_type = std::ptrdiff_t;
        using pointer = const FileTaskSnapshot*;
        using reference = const FileTaskSnapshot&;

        const_iterator() = default;
        const_iterator(const FileList* list, std::size_t at) : list_(list), at_(at) {}
        reference operator*() const { return (*list_)[at_]; }
        pointer operator->() const { return &(*list_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            auto before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

      private:
        const FileList* list_ = nullptr;
        std::size_t at_ = 0;
    };

    FileList() = default;
    FileList(std::vector<FileTaskSnapshot> files);  // NOLINT: a list converts
    FileList(std::initializer_list<FileTaskSnapshot> files);

    // The records of `files`, sharing with `previous` every block in which no
    // index of `changed` falls; every block is made when `previous` holds
    // another number of records.
    static FileList of(std::span<const FileTask> files, const FileList& previous,
                       std::span<const std::size_t> changed);

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const FileTaskSnapshot& operator[](std::size_t i) const {
        return (*(*blocks_)[i / kBlock])[i % kBlock];
    }

    bool operator==(const FileList& other) const;

  private:
    using Block = std::vector<FileTaskSnapshot>;
    using Blocks = std::vector<std::shared_ptr<const Block>>;

    std::shared_ptr<const Blocks> blocks_;  // null when empty
    std::size_t size_ = 0;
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
    // The same, its file records shared with `previous` (the task's last
    // snapshot) where no file of `changed` (indices into task.files) moved.
    static TaskSnapshot from_task(const TransferTask& task, std::string peer_id,
                                  const platform::Clock& clock, const FileList& previous,
                                  std::span<const std::size_t> changed);

    bool operator==(const TaskSnapshot&) const = default;
};

}  // namespace crvn::task
