#include <crvn/common/log.h>
#include <crvn/partial_file/partial_file.h>
#include <crvn/store/store_file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace crvn::store {

std::filesystem::path backup_path(const std::filesystem::path& file) {
    std::filesystem::path backup = file;
    backup += ".bak";
    return backup;
}

}  // namespace crvn::store

namespace crvn::store_file {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    // Never through a link, and never blocking on a FIFO or device: a planted
    // /dev/zero or pipe must cost this one file, not the engine.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    const auto fail = [fd](int error) {
        (void)::close(fd);
        return std::unexpected(std::error_code(error, std::generic_category()));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return fail(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return fail(EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(EINVAL);
    }
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) {
        return fail(EFBIG);
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (bytes.size() > kMaxFileBytes) {
            return fail(EFBIG);
        }
    }
    (void)::close(fd);
    return bytes;
}

bool is_missing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

namespace {

void back_up_current(const std::filesystem::path& path, const SaveEvents& events) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return;
    }
    // The copy goes through its own temporary and rename, so a crash
    // during it never leaves a torn backup.
    auto current = read_file(path);
    auto copied = current
                      ? partial_file::write_atomic(store::backup_path(path), *current, kFileMode)
                      : std::expected<void, std::error_code>(std::unexpected(current.error()));
    if (!copied) {
        log::warn(events.target, events.backup_failed, {{"error", copied.error().message()}});
    }
}

}  // namespace

bool save(const std::filesystem::path& path, const Serializer& serialize, const SaveEvents& events,
          bool backup_current) {
    if (backup_current) {
        back_up_current(path, events);
    }

    std::expected<std::string, std::string> document;
    try {
        document = serialize();
    } catch (const std::exception& e) {
        document = std::unexpected(std::string(e.what()));
    }
    if (!document) {
        log::warn(events.target, events.serialize_failed, {{"error", document.error()}});
        return false;
    }

    if (auto written = partial_file::write_atomic(path, *document, kFileMode); !written) {
        log::warn(events.target, events.write_failed, {{"error", written.error().message()}});
        return false;
    }
    return true;
}

bool save_streamed(const std::filesystem::path& path, const StreamSerializer& serialize,
                   const SaveEvents& events, bool backup_current) {
    if (backup_current) {
        back_up_current(path, events);
    }
    std::expected<void, std::error_code> written;
    try {
        written = partial_file::write_atomic_streamed(path, serialize, kFileMode);
    } catch (const std::exception& e) {
        log::warn(events.target, events.serialize_failed, {{"error", std::string(e.what())}});
        return false;
    }
    if (!written) {
        log::warn(events.target, events.write_failed, {{"error", written.error().message()}});
        return false;
    }
    return true;
}

}  // namespace crvn::store_file
