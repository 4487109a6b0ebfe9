/*
 * Opens a path for reading and gives out a shared handle only if it is a regular file. A failure
 * comes back as a SourceOpenError that names the step that failed. open_source wraps the
 * descriptor from open_source_file in a SourceFile, whose reads take their own offset.
 */
#include <crvn/tcp_transfer/source_file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace crvn::tcp_transfer {

std::string SourceOpenError::text() const {
    // The code for this kind is a generic invalid_argument, so the text comes from what instead: a
    // directory gives "not a regular file (a folder)".
    if (kind == Kind::not_regular) {
        return "not a regular file (" + std::string(what) + ")";
    }
    return code.message();
}

std::string_view file_kind_text(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISLNK(mode)) {
        return "a link";
    }
    return "not a regular file";
}

std::expected<int, SourceOpenError> open_source_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open itself from waiting for a pipe's writer or
    // a device; it is cleared once the descriptor is known to be a file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(SourceOpenError{
            SourceOpenError::Kind::open, std::error_code(err, std::system_category()), {}});
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the one read later even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(SourceOpenError{
            SourceOpenError::Kind::metadata, std::error_code(err, std::system_category()), {}});
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(SourceOpenError{SourceOpenError::Kind::not_regular,
                                               std::make_error_code(std::errc::invalid_argument),
                                               file_kind_text(st.st_mode)});
    }
    // Reads the flags first so that only O_NONBLOCK is dropped and the other status flags stay.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(SourceOpenError{
            SourceOpenError::Kind::open, std::error_code(err, std::system_category()), {}});
    }
    return fd;
}

SourceFile::~SourceFile() {
    if (owned_ && fd_ >= 0) {
        ::close(fd_);
    }
}

// pread leaves the descriptor's file position alone, so readers sharing it do not disturb each
// other. It may return fewer bytes than len, 0 at the end of the file, or -1 with errno set.
long SourceFile::read_at(std::uint8_t* out, std::size_t len, std::uint64_t offset) const {
    return static_cast<long>(::pread(fd_, out, len, static_cast<off_t>(offset)));
}

int SourceFile::fstat(struct stat& out) const {
    return ::fstat(fd_, &out);
}

std::expected<SourcePtr, SourceOpenError> open_source(const std::filesystem::path& path) {
    auto opened = open_source_file(path);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return std::make_shared<const SourceFile>(*opened);
}

}  // namespace crvn::tcp_transfer
