/*
 * Writes and reads whole files through raw descriptors and reports a failed call as the error code
 * held in errno. The streaming writer does all the writing: the byte-span form wraps its bytes in
 * a producer of one piece and hands that on, so both follow the same order of open, mode, write,
 * flush and close. The reader takes an upper limit on the bytes it returns. The directory flush
 * belongs after a rename, once the file's own data has been flushed.
 */
#include "fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace crvn::partial_file::detail {

std::expected<void, std::error_code> write_file_synced_from(
    const std::string& path, const std::function<void(const PieceSink&)>& produce,
    std::optional<std::filesystem::perms> mode, bool flush, bool remove_on_failure) {
    // With no mode the umask still applies to 0666, so a umask of 022 gives a new file 0644.
    const auto bits =
        mode ? static_cast<mode_t>(*mode & std::filesystem::perms::mask) : mode_t{0666};
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, bits);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    // Callers pass last_error() as the argument, so errno is read before close and unlink can
    // change it.
    auto fail = [fd, &path, remove_on_failure](std::error_code ec) {
        (void)::close(fd);
        if (remove_on_failure) {
            (void)::unlink(path.c_str());
        }
        return std::unexpected(ec);
    };
    // open() applies the umask and leaves an existing file's bits alone.
    if (mode && ::fchmod(fd, bits) != 0) {
        return fail(last_error());
    }

    std::error_code write_error;
    // Only the first error is kept: once write_error is set the loop no longer runs, and each
    // later piece is answered with false.
    const PieceSink sink = [fd, &write_error](std::string_view piece) {
        std::size_t done = 0;
        while (!write_error && done < piece.size()) {
            // A write may take less than it was given: after 4 of 10 bytes the next call starts at
            // offset 4 with 6 left.
            const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
            if (n < 0) {
                if (errno != EINTR) {
                    write_error = last_error();
                }
                continue;
            }
            done += static_cast<std::size_t>(n);
        }
        return !write_error;
    };
    try {
        produce(sink);
    } catch (...) {
        (void)::close(fd);
        (void)::unlink(path.c_str());
        throw;
    }
    // A producer may ignore the sink's answer and return normally, so the stored error decides
    // here.
    if (write_error) {
        return fail(write_error);
    }
    if (flush && ::fdatasync(fd) != 0) {
        return fail(last_error());
    }
    // A failed close after a successful flush is still a failed write (NFS
    // reports deferred errors here), so it is not swallowed.
    if (::close(fd) != 0 && errno != EINTR) {
        // Read before the unlink, which may change errno. fail() would close the descriptor a
        // second time, so the cleanup is repeated here.
        const std::error_code ec = last_error();
        if (remove_on_failure) {
            (void)::unlink(path.c_str());
        }
        return std::unexpected(ec);
    }
    return {};
}

std::expected<void, std::error_code> write_file_synced(const std::string& path,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::optional<std::filesystem::perms> mode,
                                                       bool flush, bool remove_on_failure) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return write_file_synced_from(
        path, [text](const PieceSink& sink) { sink(text); }, mode, flush, remove_on_failure);
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::string& path,
                                                                    std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    std::vector<std::uint8_t> out;
    std::uint8_t buf[16384];
    // With a limit of 20000 the first read asks for 16384 bytes and, if that is filled, the next
    // for 3616. Reaching the limit is no error, and a longer file is not reported as cut.
    while (out.size() < max_bytes) {
        const std::size_t want = std::min(sizeof buf, max_bytes - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const std::error_code ec = last_error();
            (void)::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) {
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    (void)::close(fd);
    return out;
}

void sync_directory(const std::filesystem::path& dir) {
    // The parent of a bare name such as "notes" is an empty path, which open() refuses; it stands
    // for the current directory.
    const std::string name = dir.empty() ? std::string(".") : dir.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    (void)::fsync(fd);
    (void)::close(fd);
}

}  // namespace crvn::partial_file::detail
