/*
 * Holds the rules of a transfer task's life: the state names and labels, which moves between
 * states are allowed, and when a task may count as succeeded. A state change goes through
 * transition, which asks is_allowed first and, for success, then checks every file that is not
 * skipped against its chunk bitmap. Only when both checks pass is the task changed. Refusals come
 * back as a TaskError that can describe itself in text.
 */
#include <crvn/session/task.h>

#include <array>

namespace crvn::task {
namespace {

struct StateInfo {
    std::string_view name;
    std::string_view label;
};

// Each entry's position is its TaskState value: parse casts the index to a state, while name and
// label index with the state. Reordering one side alone would mislabel states.
constexpr std::array<StateInfo, 8> kStates = {{
    {"pending", "待开始"},
    {"negotiating", "协商中"},
    {"transferring", "传输中"},
    {"paused", "已暂停"},
    {"verifying", "校验中"},
    {"succeeded", "已完成"},
    {"failed", "已失败"},
    {"cancelled", "已取消"},
}};

// Indexed by the FileState value, so the order must follow that enum.
constexpr std::array<std::string_view, 5> kFileStates = {
    "pending", "transferring", "done", "failed", "skipped",
};

// UTF-8 encodings of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

// Repeats whole passes until one removes nothing, because different white space can be mixed at
// either end. The result is a view into the caller's text and lives no longer than that text;
// input of white space alone gives an empty view.
std::string_view trim(std::string_view text) {
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (std::string_view w : kWhiteSpace) {
            if (text.starts_with(w)) {
                text.remove_prefix(w.size());
                trimmed = true;
            }
            if (text.ends_with(w)) {
                text.remove_suffix(w.size());
                trimmed = true;
            }
        }
    }
    return text;
}

}  // namespace

// Past the trimmed ends the match is exact: " paused\n" is accepted, while "Paused" or a label
// gives nullopt.
std::optional<TaskState> TaskState::parse(std::string_view text) {
    const std::string_view name = trim(text);
    for (std::size_t i = 0; i < kStates.size(); ++i) {
        if (kStates[i].name == name) {
            return TaskState(static_cast<Value>(i));
        }
    }
    return std::nullopt;
}

std::string_view TaskState::name() const {
    return kStates[value_].name;
}

std::string_view TaskState::label() const {
    return kStates[value_].label;
}

bool TaskState::is_terminal() const {
    return value_ == succeeded || value_ == failed || value_ == cancelled;
}

std::string_view FileState::name() const {
    return kFileStates[value_];
}

// Chunk i is bit i % 8, lowest bit first, of byte i / 8: chunk 10 is mask 0x04 in byte 1. A bitmap
// that is too short counts as missing chunks, bits past chunk_count are ignored, and a file with
// no chunks is complete.
bool FileTask::is_complete() const {
    for (std::uint32_t i = 0; i < chunk_count; ++i) {
        const std::size_t byte = i / 8;
        if (byte >= bitmap.size() || (bitmap[byte] & (1u << (i % 8))) == 0) {
            return false;
        }
    }
    return true;
}

TaskError TaskError::illegal_transition(TaskState from, TaskState to) {
    return TaskError(Kind::illegal_transition, from, to, 0);
}

TaskError TaskError::cannot_succeed(std::uint64_t incomplete_files) {
    // The two states only fill their fields; to_string reads the count for this kind.
    return TaskError(Kind::cannot_succeed, TaskState::succeeded, TaskState::succeeded,
                     incomplete_files);
}

std::string TaskError::to_string() const {
    if (kind_ == Kind::illegal_transition) {
        return "illegal task transition: " + std::string(from_.label()) + " -> " +
               std::string(to_.label());
    }
    return "cannot succeed: " + std::to_string(count_) + " file(s) not fully received";
}

// No state may move to itself. Succeeded and cancelled have no way out, while failed can return to
// pending or be cancelled.
bool is_allowed(TaskState from, TaskState to) {
    using S = TaskState;
    switch (from) {
        case S::pending:
            return to == S::negotiating || to == S::failed || to == S::cancelled;
        case S::negotiating:
            return to == S::transferring || to == S::failed || to == S::cancelled;
        case S::transferring:
            return to == S::paused || to == S::verifying || to == S::succeeded || to == S::failed ||
                   to == S::cancelled;
        case S::paused:
            return to == S::transferring || to == S::failed || to == S::cancelled;
        case S::verifying:
            return to == S::transferring || to == S::succeeded || to == S::failed ||
                   to == S::cancelled;
        case S::failed:
            return to == S::pending || to == S::cancelled;
        case S::succeeded:
        case S::cancelled:
            return false;
    }
    return false;
}

std::expected<void, TaskError> TransferTask::transition(TaskState target) {
    if (!is_allowed(state, target)) {
        return std::unexpected(TaskError::illegal_transition(state, target));
    }
    if (target == TaskState::succeeded) {
        std::uint64_t incomplete = 0;
        bool blocked = false;
        for (const FileTask& file : files) {
            if (file.state == FileState::skipped) {
                continue;
            }
            // A failed file blocks success even with every chunk present, but
            // only missing chunks count as "not fully received".
            if (!file.is_complete()) {
                ++incomplete;
                blocked = true;
            } else if (file.state == FileState::failed) {
                blocked = true;
            }
        }
        // A separate flag is needed because the count stays 0 when the only obstacle is a failed
        // file whose chunks are all present.
        if (blocked) {
            return std::unexpected(TaskError::cannot_succeed(incomplete));
        }
    }
    state = target;
    // Entering failed leaves the failure field as it stands, so a reason set beforehand survives;
    // any other accepted move, such as failed to pending, clears it.
    if (target != TaskState::failed) {
        failure.reset();
    }
    return {};
}

}  // namespace crvn::task
