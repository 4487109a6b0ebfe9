#pragma once

#include <crvn/proto/bodies.h>
#include <crvn/proto/chunk_bitmap.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

// A file being received is written to T.crvn.partial beside its target T;
// T.crvn.bitmap holds the chunk bitmap of what is on disk and T.crvn.resume
// the offer it belongs to, so an interrupted transfer of the same file can
// resume. The callers serialise access to one target; nothing here locks.
// Every file opened here is opened without following a symbolic link, so a
// planted link never redirects a write.
namespace crvn::partial_file {

inline constexpr std::string_view kPartialSuffix = ".crvn.partial";
inline constexpr std::string_view kBitmapSuffix = ".crvn.bitmap";
inline constexpr std::string_view kResumeSuffix = ".crvn.resume";

// The side-file names of a target: its full path text with the suffix. A
// final name too long to take the suffix within 255 bytes is shortened first
// (its first bytes, "~", 16 hex digits of a digest of the whole name, and
// its extension), so every name a file system takes can still be received;
// the endings stay what side files are recognised by.
std::filesystem::path partial_path(const std::filesystem::path& target);
std::filesystem::path bitmap_path(const std::filesystem::path& target);
std::filesystem::path resume_path(const std::filesystem::path& target);

// The stored bitmap, or none when it is missing, unreadable, does not decode
// or has another bit count than `chunk_count`.
std::optional<proto::ChunkBitmap> load_bitmap(const std::filesystem::path& target,
                                              std::uint32_t chunk_count);

// Whether a side file write waits for the device. A side file that claims
// nothing yet (a fresh file's resume record and empty bitmap) may be lost by
// a crash at no cost but a fresh start, so it need not wait; flush_side_file()
// makes it durable later.
enum class Flush : std::uint8_t { Now, Later };

// Writes the bitmap side file (create or truncate) and flushes it to the
// device unless told Later.
std::expected<void, std::error_code> save_bitmap(const std::filesystem::path& target,
                                                 const proto::ChunkBitmap& bitmap,
                                                 Flush flush = Flush::Now);

// Writes the resume record: lower-case hex digest, size and chunk count in
// decimal, each on its own line; flushed to the device unless told Later.
std::expected<void, std::error_code> save_resume(const std::filesystem::path& target,
                                                 const proto::Digest& sha256, std::uint64_t size,
                                                 std::uint32_t chunk_count,
                                                 Flush flush = Flush::Now);

// Flushes an existing side file's data to the device (never through a link).
std::expected<void, std::error_code> flush_side_file(const std::filesystem::path& side_file);

// Whether the resume record names this offer. Anything unreadable or
// malformed is false: the file then starts afresh.
bool resume_matches(const std::filesystem::path& target, const proto::Digest& sha256,
                    std::uint64_t size, std::uint32_t chunk_count);

// What a resume record names: the offered digest, size and chunk count.
struct ResumeRecord {
    proto::Digest sha256{};
    std::uint64_t size = 0;
    std::uint32_t chunk_count = 0;
};

// The record read back with the rules of `resume_matches`; none when it is
// missing or malformed.
std::optional<ResumeRecord> load_resume(const std::filesystem::path& target);

// Moves the finished partial file onto the target (creating its parents,
// replacing a file there) and then drops both side files. On an error the
// partial file and the side files stay as they are.
std::expected<void, std::error_code> finalize(const std::filesystem::path& partial,
                                              const std::filesystem::path& target);

// Removes the partial file and both side files, whatever occupies their
// names (a link is removed, never what it points to; an empty folder too);
// errors are ignored.
void remove_all(const std::filesystem::path& target);

// Removes both side files (the resume record and the bitmap) the same way.
void remove_records(const std::filesystem::path& target);

// Writes `bytes` to P.crvn.partial, flushes it to the device and renames it
// over `dest`, so a reader of `dest` sees the old or the new content, never
// a mix. Missing parent directories are created. Errors are the operating
// system's, unchanged.
//
// With `mode` the file gets exactly those permission bits (a stale temporary
// left by a crash included), for files that hold secrets; without it the
// process umask decides, as for any new file.
std::expected<void, std::error_code> write_atomic(
    const std::filesystem::path& dest, std::span<const std::uint8_t> bytes,
    std::optional<std::filesystem::perms> mode = std::nullopt);
std::expected<void, std::error_code> write_atomic(
    const std::filesystem::path& dest, std::string_view bytes,
    std::optional<std::filesystem::perms> mode = std::nullopt);

// Takes the pieces of a text, in order; answers false once a piece could
// not be written (the rest is then dropped).
using PieceSink = std::function<bool(std::string_view)>;

// write_atomic() for a text made piece by piece, so a large document never
// has to be held whole: `produce` hands every piece to the sink. A throw
// from `produce` removes the temporary and goes on; `dest` is untouched.
std::expected<void, std::error_code> write_atomic_streamed(
    const std::filesystem::path& dest, const std::function<void(const PieceSink&)>& produce,
    std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace crvn::partial_file
