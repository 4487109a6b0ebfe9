#pragma once
// Plain POSIX file calls of the per-file exchange: positional reads and
// writes that finish the whole range, and the mapping of file-system errors
// onto transfer errors.

#include <crvn/crypto/hash.h>
#include <crvn/proto/bodies.h>
#include <crvn/session/stream.h>
#include <crvn/tcp_transfer/handshake.h>
#include <crvn/tcp_transfer/source_file.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace crvn::tcp_transfer::detail {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor; the close error, if any.
    std::error_code reset();

  private:
    int fd_ = -1;
};

std::error_code errno_code();
std::error_code errno_code(int err);

// Reads exactly out.size() bytes at `offset`. A file that ends first gives an
// end-of-file error ("failed to fill whole buffer").
std::expected<void, session::IoError> pread_exact(int fd, std::span<std::uint8_t> out,
                                                  std::uint64_t offset);

// The same from a file being sent, through its own reads.
std::expected<void, session::IoError> pread_exact(const SourceFile& source,
                                                  std::span<std::uint8_t> out,
                                                  std::uint64_t offset);

// Writes all of `data` at `offset`; the operating system's error otherwise.
std::error_code pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

// SHA-256 of what the descriptor holds from offset 0: blocks of `block`
// bytes are read until a read gives 0 bytes.
std::expected<proto::Digest, std::error_code> digest_by_blocks(int fd, std::size_t block);

// Feeds the descriptor's bytes from `offset` into `sha`, in blocks of `block`
// bytes, up to `end` or, without one, until a read gives 0 bytes. Returns the
// offset reached (short of `end` when the file ends first).
std::expected<std::uint64_t, std::error_code> hash_range(int fd, std::size_t block,
                                                         crypto::Sha256& sha, std::uint64_t offset,
                                                         std::optional<std::uint64_t> end);

// The same two from a file being sent, through its own reads.
std::expected<proto::Digest, std::error_code> digest_by_blocks(const SourceFile& source,
                                                               std::size_t block);
std::expected<std::uint64_t, std::error_code> hash_range(const SourceFile& source,
                                                         std::size_t block, crypto::Sha256& sha,
                                                         std::uint64_t offset,
                                                         std::optional<std::uint64_t> end);

// Gives the file open on `fd` the length `size`, so that a disk that cannot
// hold it says so before any chunk moves (EFBIG, which some drivers give as
// EINVAL). A driver that does not grow a file by truncating it (FAT through
// FUSE refuses with EPERM) gets its last byte written instead, when the
// file is shorter: that byte lies past the file's end, so no data is
// overwritten. `truncate` is ::ftruncate outside tests.
std::error_code size_file(int fd, std::uint64_t size, int (*truncate)(int, off_t) = ::ftruncate);

// Flushes the file at `path` (opened for reading, never through a link) with
// `sync`; the error of the open or the flush.
std::error_code sync_file_at(const std::filesystem::path& path,
                             const std::function<int(int)>& sync);

// Out of space is ENOSPC, or EDQUOT when a quota is full.
bool is_disk_full(const std::error_code& ec);

// What a receive that the disk cannot size or write so far says.
inline constexpr std::string_view kTooLargeForDisk =
    "the receiving disk cannot hold a file this large";

// What a receive whose inbox (or a folder in it) is a link says.
inline constexpr std::string_view kLinkOnTheWay =
    "the inbox folder or a folder in it is a link, and received files are never written "
    "through a link";

// "disk full" for out of space; kTooLargeForDisk for a file past the file
// system's largest (EFBIG); kLinkOnTheWay for a link on the way (ELOOP);
// else the I/O error with the system's text.
TransferError fs_error(const std::error_code& ec);

}  // namespace crvn::tcp_transfer::detail
