/*
 * Holds the table of task snapshots and keeps it in tasks.json, with recovery from a backup when
 * that file cannot be used. The path has to be set before `load`, which replaces the table, while
 * changes go through an upsert that prunes at once. Saving works directly with `save`, or in three
 * steps: `copy_for_save` takes a snapshot, `write_copy` writes it without touching the store, and
 * `note_saved` reports success back. Both ways honour `current_unusable_`, which keeps an
 * unreadable tasks.json from being copied over the backup.
 */
#include <crvn/common/log.h>
#include <crvn/partial_file/partial_file.h>
#include <crvn/store/store_file.h>
#include <crvn/store/task_store.h>

#include <algorithm>

#include "stable_sort.h"

namespace crvn::task_store {
namespace {

constexpr std::string_view kTaskTarget = "crvn_engine::task_store";

constexpr store_file::SaveEvents kSaveEvents{
    .target = kTaskTarget,
    .backup_failed = "tasks.json backup copy failed",
    .serialize_failed = "tasks.json serialize failed",
    .write_failed = "tasks.json write failed",
};

// A state that does not parse counts as not terminal, so such a task never expires by age.
bool is_terminal(const task::TaskSnapshot& t) {
    const auto state = task::TaskState::parse(t.state);
    return state && state->is_terminal();
}

// An updated_at ahead of the clock gives age 0 instead of wrapping: now = 100 and then = 130 would
// otherwise look ancient and expire the task.
std::uint64_t age(std::uint64_t now, std::uint64_t then) {
    return then > now ? 0 : now - then;
}

}  // namespace

TaskStore::TaskStore(const platform::Clock& clock) : clock_(&clock) {}

// Neither reads the new file nor clears the table; that is left to `load`.
void TaskStore::set_path(std::optional<std::filesystem::path> path) {
    path_ = std::move(path);
    current_unusable_ = false;
}

void TaskStore::load() {
    if (!path_) {
        return;
    }
    auto bytes = store_file::read_file(*path_);
    // A missing file is a first start; any other read error is handled like
    // a corrupt file, so the backup's resume points are not lost.
    if (!bytes && store_file::is_missing(bytes.error())) {
        tasks_.clear();
        return;
    }
    // A read error takes the shape of a parse error, so both follow the same recovery below.
    auto parsed =
        bytes ? parse_task_file(*bytes)
              : std::expected<TaskFile, std::string>(std::unexpected(bytes.error().message()));
    if (parsed) {
        // Another version is intact data, not damage: the backup is not tried and the flag is not
        // set here.
        if (parsed->version == 1) {
            tasks_ = std::move(parsed->tasks);
        } else {
            log::warn(kTaskTarget, "tasks.json written by an incompatible version; ignoring",
                      {{"event", "task_store_version_mismatch"},
                       {"found", parsed->version},
                       {"expected", 1}});
            tasks_.clear();
        }
        return;
    }

    log::warn(kTaskTarget, "tasks.json parse failed; attempting backup recovery",
              {{"error", parsed.error()}});
    // Must be set before the `save` below, which would otherwise copy the unreadable file over the
    // very backup being recovered.
    current_unusable_ = true;
    auto backup_bytes = store_file::read_file(store::backup_path(*path_));
    auto backup = backup_bytes ? parse_task_file(*backup_bytes)
                               : std::expected<TaskFile, std::string>(std::unexpected(""));
    // The flag stays set on this way out, so the next save still leaves the backup as it is.
    if (!backup || backup->version != 1) {
        log::warn(kTaskTarget, "tasks.json and its backup are both unreadable; starting empty");
        tasks_.clear();
        return;
    }
    tasks_ = std::move(backup->tasks);
    log::warn(kTaskTarget, "tasks.json recovered from .bak",
              {{"event", "task_store_recovered_from_backup"}, {"count", tasks_.size()}});
    // The recovered tasks go to tasks.json first; only once they are on disk
    // does the unreadable text take the backup's place, so a crash or a
    // failed write never leaves both files unusable.
    if (save() && bytes) {
        if (auto kept = partial_file::write_atomic(store::backup_path(*path_), *bytes,
                                                   store_file::kFileMode);
            !kept) {
            log::warn(kTaskTarget, kSaveEvents.backup_failed, {{"error", kept.error().message()}});
        }
    }
}

bool TaskStore::save() {
    if (!path_) {
        return false;
    }
    const TaskFile file{.version = 1, .tasks = tasks_};
    const bool saved = store_file::save_streamed(
        *path_, [&file](const store_file::PieceSink& sink) { write_task_file(file, sink); },
        kSaveEvents, !current_unusable_);
    if (saved) {
        current_unusable_ = false;
    }
    return saved;
}

// Copies the whole table along with the path and the backup choice, so later changes to the store
// do not reach a write in progress. None without a path.
std::optional<TaskStore::SaveCopy> TaskStore::copy_for_save() const {
    if (!path_) {
        return std::nullopt;
    }
    return SaveCopy{*path_, TaskFile{.version = 1, .tasks = tasks_}, !current_unusable_};
}

bool TaskStore::write_copy(const SaveCopy& copy) {
    return store_file::save_streamed(
        copy.path, [&copy](const store_file::PieceSink& sink) { write_task_file(copy.file, sink); },
        kSaveEvents, copy.keep_backup);
}

// Call this only after `write_copy` returned true for that path. Clearing the flag after a failed
// write would let the next save replace a good backup with the unusable file.
void TaskStore::note_saved(const std::filesystem::path& path) {
    // A path changed meanwhile has its own state.
    if (path_ && *path_ == path) {
        current_unusable_ = false;
    }
}

// Works in two stages: terminal tasks past retention go first, then the table is cut to kCapacity.
// Unlike in the peer cache, a task exactly as old as the limit is still kept.
void TaskStore::prune() {
    const std::uint64_t now = clock_->now_unix_seconds();
    const auto expired = std::erase_if(tasks_, [&](const task::TaskSnapshot& t) {
        return is_terminal(t) && age(now, t.updated_at) > kRetentionSeconds;
    });
    if (expired > 0) {
        log::info(kTaskTarget, "dropped terminal tasks past their retention window",
                  {{"event", "task_store_pruned_expired"}, {"removed", expired}});
    }

    if (tasks_.size() <= kCapacity) {
        return;
    }
    // Puts what can best be spared at the front: terminal tasks, then the others, each oldest
    // first. With an excess of 3 and two terminal tasks, those two go along with the oldest
    // unfinished one. A table within capacity is never reordered.
    store::stable_sort_by(tasks_, [](const task::TaskSnapshot& a, const task::TaskSnapshot& b) {
        const bool ta = is_terminal(a);
        const bool tb = is_terminal(b);
        if (ta != tb) {
            return ta;
        }
        return a.updated_at < b.updated_at;
    });
    const std::size_t excess = tasks_.size() - kCapacity;
    // Has to run before the erase, while the doomed tasks are still there. Everything but
    // succeeded counts, including other terminal states and states that do not parse.
    const auto unfinished = std::count_if(
        tasks_.begin(), tasks_.begin() + static_cast<std::ptrdiff_t>(excess),
        [](const task::TaskSnapshot& t) {
            return task::TaskState::parse(t.state) != task::TaskState(task::TaskState::succeeded);
        });
    tasks_.erase(tasks_.begin(), tasks_.begin() + static_cast<std::ptrdiff_t>(excess));
    if (unfinished > 0) {
        log::warn(kTaskTarget,
                  "task table exceeded capacity; oldest unfinished resume points dropped",
                  {{"event", "task_store_pruned_capacity"},
                   {"dropped_unfinished", unfinished},
                   {"limit", kCapacity}});
    }
}

bool TaskStore::prune_and_save() {
    prune();
    return save();
}

// The result of the save is dropped; after a failed write the task is still in memory and goes out
// with the next save.
void TaskStore::upsert(task::TaskSnapshot snapshot) {
    upsert_in_memory(std::move(snapshot));
    save();
}

// The id alone decides, and the old snapshot is replaced whole without comparing updated_at.
// Pruning follows, so a snapshot that is already past retention can vanish again at once.
void TaskStore::upsert_in_memory(task::TaskSnapshot snapshot) {
    const auto existing =
        std::find_if(tasks_.begin(), tasks_.end(),
                     [&](const task::TaskSnapshot& t) { return t.id == snapshot.id; });
    if (existing != tasks_.end()) {
        *existing = std::move(snapshot);
    } else {
        tasks_.push_back(std::move(snapshot));
    }
    prune();
}

}  // namespace crvn::task_store
