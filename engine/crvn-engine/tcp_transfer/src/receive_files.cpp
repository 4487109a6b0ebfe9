#include "receive_files.h"

#include <crvn/crypto/hash.h>
#include <crvn/partial_file/partial_file.h>
#include <crvn/tcp_transfer/receiver.h>
#include <crvn/tcp_transfer/target_path.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>

namespace crvn::tcp_transfer::detail {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFileMode = 0666;  // narrowed by the umask, as for any new file

std::mutex& reservations_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<std::string>& reservations() {
    static std::set<std::string> held;
    return held;
}

// One key per file whatever the spelling of its path: folders resolved as far
// as they exist, and ASCII case folded, since on a case-insensitive inbox
// (FAT, exFAT) two names that differ only in case are one file. Received
// names are ASCII, so folding ASCII alone is enough.
std::string reservation_key(const fs::path& target) {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(target, ec);
    if (ec) {
        resolved = fs::absolute(target, ec).lexically_normal();
    }
    return fold_ascii_case(resolved.string());
}

bool is_link_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

}  // namespace

std::optional<TargetReservation> TargetReservation::acquire(const fs::path& target) {
    auto key = reservation_key(target);
    std::lock_guard lock(reservations_mutex());
    if (!reservations().insert(key).second) {
        return std::nullopt;
    }
    return TargetReservation(std::move(key));
}

bool TargetReservation::is_held(const fs::path& target) {
    std::lock_guard lock(reservations_mutex());
    if (reservations().empty()) {
        return false;
    }
    return reservations().contains(reservation_key(target));
}

std::string fold_ascii_case(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool same_name_ignoring_case(const fs::path& a, const fs::path& b) {
    const auto& x = a.native();
    const auto& y = b.native();
    return x.size() == y.size() && fold_ascii_case(x) == fold_ascii_case(y);
}

TargetReservation::TargetReservation(TargetReservation&& other) noexcept
    : key_(std::move(other.key_)) {
    other.key_.clear();
}

TargetReservation& TargetReservation::operator=(TargetReservation&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

TargetReservation::~TargetReservation() {
    release();
}

void TargetReservation::release() {
    if (key_.empty()) {
        return;
    }
    std::lock_guard lock(reservations_mutex());
    reservations().erase(key_);
    key_.clear();
}

std::error_code check_inside_inbox(const fs::path& inbox, const fs::path& target) {
    const fs::path rel = target.lexically_normal().lexically_relative(inbox.lexically_normal());
    if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || *rel.begin() == ".") {
        return errno_code(EACCES);
    }
    // The inbox itself, then every existing folder down to the target's
    // folder: an inbox swapped for a link would take the file elsewhere.
    if (is_link_at(inbox)) {
        return errno_code(ELOOP);
    }
    fs::path at = inbox;
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        if (std::next(it) == rel.end()) {
            break;
        }
        at /= *it;
        if (*it == "..") {
            return errno_code(EACCES);
        }
        if (is_link_at(at)) {
            return errno_code(ELOOP);
        }
    }
    return {};
}

std::expected<UniqueFd, std::error_code> open_for_write(const std::optional<fs::path>& inbox,
                                                        const fs::path& path) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (inbox) {
        // Never through a link at the inbox itself: with O_PATH, O_NOFOLLOW
        // opens the link, which O_DIRECTORY then refuses.
        UniqueFd dir(::open(inbox->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            return std::unexpected(errno_code(errno == ENOTDIR ? ELOOP : errno));
        }
        const fs::path rel = path.lexically_normal().lexically_relative(inbox->lexically_normal());
        open_how how{};
        how.flags = static_cast<std::uint64_t>(kFlags);
        how.mode = kFileMode;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return UniqueFd(static_cast<int>(fd));
        }
        if (errno != ENOSYS) {
            return std::unexpected(errno_code());
        }
        // A kernel without openat2: the folders were checked before, and
        // O_NOFOLLOW still refuses a link at the file itself.
    }
    const int fd = ::open(path.c_str(), kFlags, kFileMode);
    if (fd < 0) {
        return std::unexpected(errno_code());
    }
    return UniqueFd(fd);
}

std::expected<proto::Digest, std::error_code> digest_file(const fs::path& path, std::size_t block) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return std::unexpected(errno_code());
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return digest_by_blocks(fd.get(), block);
}

namespace {

int real_rename_no_replace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

MoveCalls& move_calls() {
    static MoveCalls calls{real_rename_no_replace, ::link, ::rename};
    return calls;
}

bool link_refused(int err) {
    return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS;
}

// rename(2) that fails with EEXIST instead of replacing; link + unlink where
// the file system has no such rename; where it has no links either (FAT and
// exFAT through FUSE), a plain rename once nothing is seen at the name. The
// caller holds the name's reservation, so no receive of ours takes it in
// between; only another program could, in that one step.
std::error_code move_no_replace(const fs::path& from, const fs::path& to) {
    const MoveCalls& calls = move_calls();
    if (calls.rename_no_replace(from.c_str(), to.c_str()) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno_code();
    }
    if (calls.link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    if (!link_refused(errno)) {
        return errno_code();
    }
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        return errno_code(EEXIST);
    }
    if (errno != ENOENT) {
        return errno_code();
    }
    if (calls.rename(from.c_str(), to.c_str()) != 0) {
        return errno_code();
    }
    return {};
}

}  // namespace

MoveCallsOverride::MoveCallsOverride(MoveCalls calls) : saved_(move_calls()) {
    move_calls() = calls;
}

MoveCallsOverride::~MoveCallsOverride() {
    move_calls() = saved_;
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // A failed flush does not undo the move; the records stay meaningful.
    (void)::fsync(fd);
    (void)::close(fd);
}

std::expected<fs::path, std::error_code> move_without_replacing(const fs::path& partial,
                                                                const fs::path& target) {
    // The partial file already lies in the target's folder: no folder is
    // made here, so none is ever made through a link.
    std::error_code ec;
    fs::path destination = target;
    // A few rounds: another process may take the numbered name first.
    for (int attempt = 0;; ++attempt) {
        // A numbered name is held for the move too: the fallback without a
        // no-replace rename relies on no receive of ours taking it meanwhile.
        std::optional<TargetReservation> numbered;
        if (destination != target) {
            numbered = TargetReservation::acquire(destination);
        }
        ec = destination == target || numbered ? move_no_replace(partial, destination)
                                               : errno_code(EEXIST);
        if (!ec) {
            return destination;
        }
        if (ec != std::errc::file_exists || attempt == 8) {
            return std::unexpected(ec);
        }
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        destination = unique_target_path(folder, target.filename().string());
    }
}

namespace {

fs::path folder_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

void drop_records(const fs::path& target) {
    partial_file::remove_records(target);
}

}  // namespace

std::expected<fs::path, std::error_code> finalize_without_replacing(const fs::path& partial,
                                                                    const fs::path& target) {
    auto destination = move_without_replacing(partial, target);
    if (!destination) {
        return destination;
    }
    // The move itself reaches the device before the records that would
    // finish the file after a crash are removed.
    sync_folder(folder_of(*destination));
    drop_records(target);
    return destination;
}

void commit_files(std::span<PendingCommit* const> files, const std::function<int(int)>& sync) {
    // Writeback of every file at once: the flushes below then mostly find
    // their data written and their blocks' journal commit already made.
    for (PendingCommit* file : files) {
        if (!file->data_flushed) {
            (void)::sync_file_range(file->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
    std::vector<PendingCommit*> moved;
    moved.reserve(files.size());
    for (PendingCommit* file : files) {
        auto fail = [file](std::error_code ec) { file->landed = std::unexpected(fs_error(ec)); };
        // Only data already on the device is ever moved into place.
        if (!file->data_flushed && sync(file->fd.get()) != 0) {
            fail(errno_code());
            continue;
        }
        const auto digest = finish_digest(std::move(file->digest_so_far), file->partial, 65536);
        if (!digest) {
            fail(digest.error());
            continue;
        }
        if (*digest != file->completed || *digest != file->offered) {
            partial_file::remove_all(file->target);
            file->landed = std::unexpected(TransferError::content_hash());
            continue;
        }
        if (auto closed = file->fd.reset()) {
            fail(closed);
            continue;
        }
        auto destination = move_without_replacing(file->partial, file->target);
        if (!destination) {
            // What did arrive is recorded, so a resume asks only for the rest:
            // the resume record made durable first (a file of one chunk has
            // none yet), then the bitmap that claims the chunks.
            if (partial_file::save_resume(file->target, file->offered, file->size,
                                          file->bitmap.bit_count())) {
                (void)partial_file::save_bitmap(file->target, file->bitmap);
            }
            fail(destination.error());
            continue;
        }
        file->landed = std::move(*destination);
        moved.push_back(file);
    }
    // One flush per folder covers every move into it.
    std::vector<fs::path> folders;
    for (PendingCommit* file : moved) {
        fs::path folder = folder_of(**file->landed);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(std::move(folder));
        }
    }
    for (const auto& folder : folders) {
        sync_folder(folder);
    }
    for (PendingCommit* file : moved) {
        drop_records(file->target);
    }
}

HeldOutcome finish_held_file(const fs::path& target, fs::path* landed) {
    const auto partial = partial_file::partial_path(target);
    std::error_code ec;
    const auto status = fs::symlink_status(partial, ec);
    if (status.type() == fs::file_type::not_found) {
        // Records without their partial file: the file was moved into place
        // and the receiver stopped before it removed them. No resume can use
        // them, and they must not stay beside the finished file.
        partial_file::remove_records(target);
        return HeldOutcome::NotHeld;
    }
    if (ec || status.type() != fs::file_type::regular) {
        return HeldOutcome::NotHeld;
    }
    const auto record = partial_file::load_resume(target);
    if (!record) {
        return HeldOutcome::NotHeld;
    }
    const auto bitmap = partial_file::load_bitmap(target, record->chunk_count);
    if (!bitmap || !bitmap->is_complete() || fs::file_size(partial, ec) != record->size || ec) {
        return HeldOutcome::NotHeld;
    }
    const auto digest = digest_file(partial, 65536);
    if (!digest) {
        return HeldOutcome::NotHeld;
    }
    if (*digest != record->sha256) {
        partial_file::remove_all(target);
        return HeldOutcome::Corrupt;
    }
    auto moved = finalize_without_replacing(partial, target);
    if (!moved) {
        return HeldOutcome::Failed;
    }
    if (landed) {
        *landed = std::move(*moved);
    }
    return HeldOutcome::Finished;
}

}  // namespace crvn::tcp_transfer::detail

namespace crvn::tcp_transfer {

std::vector<std::filesystem::path> finish_held_files(const std::filesystem::path& inbox) {
    namespace fs = std::filesystem;
    constexpr std::string_view kEnding = partial_file::kResumeSuffix;
    std::vector<fs::path> targets;
    std::error_code ec;
    // The directory iterator never follows a link to a folder.
    for (fs::recursive_directory_iterator
             it(inbox, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        std::error_code type_ec;
        if (name.size() > kEnding.size() && name.ends_with(kEnding) &&
            it->symlink_status(type_ec).type() == fs::file_type::regular) {
            targets.push_back(it->path().parent_path() /
                              name.substr(0, name.size() - kEnding.size()));
        }
    }
    std::vector<fs::path> finished;
    for (const auto& target : targets) {
        // A target being received right now is that receive's business.
        auto reservation = detail::TargetReservation::acquire(target);
        fs::path landed;
        if (reservation &&
            detail::finish_held_file(target, &landed) == detail::HeldOutcome::Finished) {
            finished.push_back(std::move(landed));
        }
    }
    return finished;
}

}  // namespace crvn::tcp_transfer
