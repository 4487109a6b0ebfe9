/*
 * Reads, writes, hashes, syncs and sizes files at explicit offsets, and turns failures into error
 * codes or transfer errors. The exact read and the hashing loop are templates over a callable that
 * answers as pread does, so a descriptor and a SourceFile share them. The loops retry interrupted
 * calls and carry on after short ones. fs_error then picks out the failures that get an error or a
 * text of their own.
 */
#include "file_io.h"

#include <crvn/crypto/hash.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/error.hpp>
#include <cerrno>
#include <memory>

namespace crvn::tcp_transfer::detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // An error from closing the old descriptor is dropped here; a caller that needs it calls
        // reset itself first.
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::error_code UniqueFd::reset() {
    if (fd_ < 0) {
        return {};
    }
    // Given up before the close, so a failed close is not tried again: the number may already
    // belong to another file.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        return errno_code();
    }
    return {};
}

std::error_code errno_code() {
    // Must run before any other call that can change errno.
    return errno_code(errno);
}

std::error_code errno_code(int err) {
    return std::error_code(err, std::generic_category());
}

namespace {

// `read(buf, len, offset)` answers as pread does.
template <class Read>
std::expected<void, session::IoError> read_exact_with(Read read, std::span<std::uint8_t> out,
                                                      std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        // A short read is continued: if 60 of 100 bytes arrive, the next call asks for 40 at
        // offset + 60. An empty span succeeds without reading.
        const auto n = read(out.data() + done, out.size() - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(session::IoError::from_code(errno_code()));
        }
        if (n == 0) {
            // The file ended before the span was full. The bytes read so far stay in `out`, but
            // the caller gets an error.
            session::IoError eof = session::IoError::from_code(asio::error::eof);
            eof.text = "failed to fill whole buffer";
            return std::unexpected(std::move(eof));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Returns the offset reached, not a byte count, and an early end of file is no error. With block
// 64 and end 100 it reads 64 and 36 and returns 100; if the file holds only 80 bytes it returns
// 80, so a caller that needs the whole range must compare. On an error `sha` keeps what was
// already added.
template <class Read>
std::expected<std::uint64_t, std::error_code> hash_range_with(Read read, std::size_t block,
                                                              crypto::Sha256& sha,
                                                              std::uint64_t offset,
                                                              std::optional<std::uint64_t> end) {
    // Left unfilled, since only the bytes a read returned are hashed. `block` must not be 0: a
    // read of no bytes looks like the end of the file.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[block]);
    while (!end || offset < *end) {
        // The minimum is taken in 64 bits and narrowed afterwards, so a long range is not cut off
        // where size_t is smaller.
        const std::size_t want =
            end ? static_cast<std::size_t>(std::min<std::uint64_t>(block, *end - offset)) : block;
        const auto n = read(buffer.get(), want, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno_code());
        }
        if (n == 0) {
            break;
        }
        // Hashed while the block is still in the cache the copy brought it to.
        sha.update({buffer.get(), static_cast<std::size_t>(n)});
        offset += static_cast<std::uint64_t>(n);
    }
    return offset;
}

auto fd_reader(int fd) {
    return [fd](std::uint8_t* out, std::size_t len, std::uint64_t at) {
        return ::pread(fd, out, len, static_cast<off_t>(at));
    };
}

auto source_reader(const SourceFile& source) {
    // Holds a reference, so the reader must not outlive `source`. read_at has to set errno when it
    // returns a negative value, because the loops read it.
    return [&source](std::uint8_t* out, std::size_t len, std::uint64_t at) {
        return source.read_at(out, len, at);
    };
}

}  // namespace

std::expected<void, session::IoError> pread_exact(int fd, std::span<std::uint8_t> out,
                                                  std::uint64_t offset) {
    return read_exact_with(fd_reader(fd), out, offset);
}

std::expected<void, session::IoError> pread_exact(const SourceFile& source,
                                                  std::span<std::uint8_t> out,
                                                  std::uint64_t offset) {
    return read_exact_with(source_reader(source), out, offset);
}

std::error_code pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno_code();
        }
        // No progress and no error would loop forever, so it is reported as a full disk. Earlier
        // parts of `data` may already be written.
        if (n == 0) {
            return errno_code(ENOSPC);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code sync_file_at(const std::filesystem::path& path,
                             const std::function<int(int)>& sync) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno_code();
    }
    // The code is taken before the close, which could overwrite errno.
    const std::error_code ec = sync(fd) == 0 ? std::error_code{} : errno_code();
    (void)::close(fd);
    return ec;
}

std::expected<proto::Digest, std::error_code> digest_by_blocks(int fd, std::size_t block) {
    crypto::Sha256 sha;
    // Without an end the hash runs to the end of the file as it is now; no expected size is
    // checked.
    if (auto reached = hash_range(fd, block, sha, 0, std::nullopt); !reached) {
        return std::unexpected(reached.error());
    }
    return sha.finish();
}

std::expected<proto::Digest, std::error_code> digest_by_blocks(const SourceFile& source,
                                                               std::size_t block) {
    crypto::Sha256 sha;
    if (auto reached = hash_range(source, block, sha, 0, std::nullopt); !reached) {
        return std::unexpected(reached.error());
    }
    return sha.finish();
}

std::expected<std::uint64_t, std::error_code> hash_range(int fd, std::size_t block,
                                                         crypto::Sha256& sha, std::uint64_t offset,
                                                         std::optional<std::uint64_t> end) {
    return hash_range_with(fd_reader(fd), block, sha, offset, end);
}

std::expected<std::uint64_t, std::error_code> hash_range(const SourceFile& source,
                                                         std::size_t block, crypto::Sha256& sha,
                                                         std::uint64_t offset,
                                                         std::optional<std::uint64_t> end) {
    return hash_range_with(source_reader(source), block, sha, offset, end);
}

std::error_code size_file(int fd, std::uint64_t size, int (*truncate)(int, off_t)) {
    if (truncate(fd, static_cast<off_t>(size)) == 0) {
        return {};
    }
    // Kept because the fstat below may change errno.
    const int err = errno;
    // Reported as too large, so that fs_error gives it the text for that case.
    if (err == EINVAL) {
        return errno_code(EFBIG);
    }
    // Only these three errors lead to the fallback below, which grows the file by a write; others
    // are returned as they are.
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) {
        return errno_code(err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno_code();
    }
    if (static_cast<std::uint64_t>(st.st_size) >= size) {
        // Only shrinking was asked for, which the file system refused.
        return static_cast<std::uint64_t>(st.st_size) == size ? std::error_code{} : errno_code(err);
    }
    const std::uint8_t zero[1] = {0};
    // One byte at the last position sets the length: for size 1000 it goes to offset 999, and the
    // gap before it reads as zeros. Size 0 never gets here, as no file is shorter than that, so
    // the subtraction cannot wrap.
    return pwrite_all(fd, zero, size - 1);
}

bool is_disk_full(const std::error_code& ec) {
    // EDQUOT has no std::errc name, so it is matched by value. The category is checked too,
    // because the same number means something else in another one.
    return ec == std::errc::no_space_on_device ||
           (ec.category() == std::generic_category() && ec.value() == EDQUOT) ||
           (ec.category() == std::system_category() && ec.value() == EDQUOT);
}

TransferError fs_error(const std::error_code& ec) {
    if (is_disk_full(ec)) {
        return TransferError::disk_full();
    }
    if (ec.value() == EFBIG &&
        (ec.category() == std::generic_category() || ec.category() == std::system_category())) {
        // FAT32 holds no file of 4 GiB or more: the system's "File too large"
        // would not say whose disk it is.
        session::IoError error = session::IoError::from_code(ec);
        error.text = std::string(kTooLargeForDisk);
        return TransferError::io(std::move(error));
    }
    // ELOOP is what opens with O_NOFOLLOW give for a link, so it gets its own text instead of the
    // system's.
    if (ec.value() == ELOOP &&
        (ec.category() == std::generic_category() || ec.category() == std::system_category())) {
        // Received data is never written through a link: the inbox, or a
        // folder in it, was made one (moved to another disk, say).
        session::IoError error = session::IoError::from_code(ec);
        error.text = std::string(kLinkOnTheWay);
        return TransferError::io(std::move(error));
    }
    return TransferError::io(session::IoError::from_code(ec));
}

}  // namespace crvn::tcp_transfer::detail
