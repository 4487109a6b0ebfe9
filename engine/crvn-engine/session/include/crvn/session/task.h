#pragma once
// The live record of one outbound batch and the state machine it moves
// through. Success is guarded: a task succeeds only when every file that is
// not skipped has all its chunks.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::task {

class TaskState {
  public:
    enum Value : std::uint8_t {
        pending = 0,
        negotiating = 1,
        transferring = 2,
        paused = 3,
        verifying = 4,
        succeeded = 5,
        failed = 6,
        cancelled = 7,
    };

    constexpr TaskState(Value value) : value_(value) {}  // NOLINT: used like the enum
    constexpr operator Value() const { return value_; }

    // Surrounding white space is ignored; the names match case-sensitively.
    static std::optional<TaskState> parse(std::string_view text);

    // The text stored in snapshots.
    std::string_view name() const;
    // The display text used in error messages.
    std::string_view label() const;
    bool is_terminal() const;

  private:
    Value value_;
};

class FileState {
  public:
    enum Value : std::uint8_t {
        pending = 0,
        transferring = 1,
        done = 2,
        failed = 3,
        skipped = 4,
    };

    constexpr FileState(Value value) : value_(value) {}  // NOLINT: used like the enum
    constexpr operator Value() const { return value_; }

    std::string_view name() const;

  private:
    Value value_;
};

using FileId = std::array<std::uint8_t, 16>;

struct FileTask {
    FileId file_id{};
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t chunk_size = 0;
    std::uint32_t chunk_count = 0;
    // Bit i (chunk i) is bit i % 8 of byte i / 8, least significant first.
    std::vector<std::uint8_t> bitmap;
    std::uint64_t bytes_done = 0;
    FileState state = FileState::pending;

    // Every chunk below chunk_count is present. A chunk beyond the end of a
    // short bitmap counts as missing.
    bool is_complete() const;
};

class TaskError {
  public:
    enum class Kind : std::uint8_t { illegal_transition, cannot_succeed };

    static TaskError illegal_transition(TaskState from, TaskState to);
    static TaskError cannot_succeed(std::uint64_t incomplete_files);

    Kind kind() const { return kind_; }
    TaskState from() const { return from_; }
    TaskState to() const { return to_; }
    std::uint64_t incomplete_files() const { return count_; }

    // "illegal task transition: <from label> -> <to label>" or
    // "cannot succeed: <n> file(s) not fully received".
    std::string to_string() const;

  private:
    TaskError(Kind kind, TaskState from, TaskState to, std::uint64_t count)
        : kind_(kind), from_(from), to_(to), count_(count) {}

    Kind kind_;
    TaskState from_;
    TaskState to_;
    std::uint64_t count_;
};

// Whether the state machine has an edge from `from` to `to` (the success
// guard aside).
bool is_allowed(TaskState from, TaskState to);

struct TransferTask {
    std::vector<FileTask> files;
    // Why the task failed; cleared by every move to another state.
    std::optional<std::string> failure;
    std::uint64_t id = 0;
    TaskState state = TaskState::pending;

    // Moves the task to `target`; on an error the task is unchanged. The
    // caller sets `failure` itself when it moves a task to failed.
    std::expected<void, TaskError> transition(TaskState target);
};

}  // namespace crvn::task
