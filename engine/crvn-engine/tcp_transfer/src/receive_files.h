#pragma once
// The receiver's file-system side: which targets are being written, where a
// partial file may be opened, the whole-file digest and the final move onto a
// target that never replaces an existing file.

#include <crvn/proto/bodies.h>
#include <crvn/proto/chunk_bitmap.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

#include "digest_trail.h"
#include "file_io.h"

namespace crvn::tcp_transfer::detail {

// A process-wide claim on one target path: while it is held no other receive
// writes that target's partial file or side files.
class TargetReservation {
  public:
    // None when another receive holds the target.
    static std::optional<TargetReservation> acquire(const std::filesystem::path& target);

    TargetReservation(TargetReservation&& other) noexcept;
    TargetReservation& operator=(TargetReservation&& other) noexcept;
    TargetReservation(const TargetReservation&) = delete;
    TargetReservation& operator=(const TargetReservation&) = delete;
    ~TargetReservation();

    // Whether a receive holds this target, or one whose name differs from it
    // only in ASCII case.
    static bool is_held(const std::filesystem::path& target);

  private:
    explicit TargetReservation(std::string key) : key_(std::move(key)) {}
    void release();
    std::string key_;
};

// The text with ASCII upper-case letters made lower-case.
std::string fold_ascii_case(std::string text);

// Whether two paths differ at most in ASCII case: one file on a
// case-insensitive file system.
bool same_name_ignoring_case(const std::filesystem::path& a, const std::filesystem::path& b);

// The target lies inside the inbox (lexically) and no existing folder from
// the inbox down to the target's folder is a symbolic link. EACCES for a
// target outside, ELOOP for a link on the way.
std::error_code check_inside_inbox(const std::filesystem::path& inbox,
                                   const std::filesystem::path& target);

// Opens a file for writing, creating it without truncation and never through
// a symbolic link; with an inbox, the kernel resolves the path beneath it
// with no link anywhere on the way.
std::expected<UniqueFd, std::error_code> open_for_write(
    const std::optional<std::filesystem::path>& inbox, const std::filesystem::path& path);

// SHA-256 of the file, read in blocks of `block` bytes (never through a link).
std::expected<proto::Digest, std::error_code> digest_file(const std::filesystem::path& path,
                                                          std::size_t block);

// The calls the final move is made of; tests replace them to play a file
// system that lacks one (FAT and exFAT through FUSE have neither the
// no-replace rename nor hard links).
struct MoveCalls {
    int (*rename_no_replace)(const char* from, const char* to);
    int (*link)(const char* from, const char* to);
    int (*rename)(const char* from, const char* to);
};

// Replaces the move's calls while it lives (tests only; not thread-safe
// against a move running meanwhile).
class MoveCallsOverride {
  public:
    explicit MoveCallsOverride(MoveCalls calls);
    ~MoveCallsOverride();
    MoveCallsOverride(const MoveCallsOverride&) = delete;
    MoveCallsOverride& operator=(const MoveCallsOverride&) = delete;

  private:
    MoveCalls saved_;
};

// Moves the partial file onto the target without replacing anything there;
// when the target exists by now, onto the first free numbered name beside it.
// Then drops the target's bitmap and resume side files. Returns the path
// used. On an error everything stays where it was.
std::expected<std::filesystem::path, std::error_code> finalize_without_replacing(
    const std::filesystem::path& partial, const std::filesystem::path& target);

// The move of finalize_without_replacing alone: neither the folder flush nor
// the side files. The caller flushes the folder before it drops them.
std::expected<std::filesystem::path, std::error_code> move_without_replacing(
    const std::filesystem::path& partial, const std::filesystem::path& target);

// Flushes a folder's entries to the device; a failure is not reported (a
// move already made stays made).
void sync_folder(const std::filesystem::path& folder);

// One received file waiting for its commit (FileCommits): every chunk is
// written and its Complete has arrived.
struct PendingCommit {
    UniqueFd fd;
    // Held until the file is committed, so no other receive writes its
    // partial file meanwhile.
    std::optional<TargetReservation> reservation;
    std::filesystem::path partial;
    std::filesystem::path target;
    proto::Digest offered{};
    proto::Digest completed{};
    // The data is on the device already: a large file's complete bitmap was
    // saved after a flush.
    bool data_flushed = false;
    // Recorded beside the target when the move fails, so a resume asks for
    // nothing it holds.
    proto::ChunkBitmap bitmap;
    std::uint64_t size = 0;
    // The start of the file already read back for its digest.
    std::optional<DigestSoFar> digest_so_far;
    // Set by the commit.
    std::optional<TransferResult<std::filesystem::path>> landed;
};

// Commits the files together, blocking: their data flushed (the writeback of
// all of them started first, so the flushes share journal commits), each
// digest checked against the offered and the completed one, each file moved
// into place without replacing anything, every folder involved flushed once,
// and only then their side files removed. Sets every file's `landed`.
// Data flushes go through `sync`.
void commit_files(std::span<PendingCommit* const> files, const std::function<int(int)>& sync);

// What finish_held_file found beside a target.
enum class HeldOutcome : std::uint8_t {
    // No usable side files, or chunks still missing: left for a resume.
    NotHeld,
    // Every chunk recorded and the digest right: moved into place.
    Finished,
    // Every chunk recorded but the digest wrong: all three side files removed.
    Corrupt,
    // Fully held and right, but the move failed: left as it was.
    Failed,
};

// A partial file whose every chunk its bitmap records, checked against the
// digest of its resume record and moved into place without replacing
// anything (see finalize_without_replacing). The caller holds the target's
// reservation. `landed`, when given, receives where the file went.
HeldOutcome finish_held_file(const std::filesystem::path& target,
                             std::filesystem::path* landed = nullptr);

}  // namespace crvn::tcp_transfer::detail
