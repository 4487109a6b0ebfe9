#include <crvn/common/log.h>
#include <crvn/partial_file/partial_file.h>
#include <crvn/store/store_file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>

namespace crvn::store {

std::filesystem::path backup_path(const std::filesystem::path& file) {
    std::filesystem::path backup = file;
    backup += ".bak";
    return backup;
}

}  // namespace crvn::store

namespace crvn::store_file {

namespace {

// Reads the whole file in blocks, each handed to `take`. Links, FIFOs,
// devices and files past kMaxFileBytes are refused.
std::expected<void, std::error_code> read_blocks(const std::filesystem::path& path,
                                                 const std::function<void(std::string_view)>& take,
                                                 std::size_t* size_hint = nullptr) {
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
    if (size_hint != nullptr) {
        *size_hint = static_cast<std::size_t>(info.st_size);
    }
    char buffer[16 * 1024];
    std::uint64_t total = 0;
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
        total += static_cast<std::uint64_t>(n);
        // The file may grow while it is read.
        if (total > kMaxFileBytes) {
            return fail(EFBIG);
        }
        take(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    (void)::close(fd);
    return {};
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    std::string bytes;
    std::size_t size = 0;
    bool reserved = false;
    auto read = read_blocks(
        path,
        [&](std::string_view block) {
            if (!reserved) {
                bytes.reserve(size);
                reserved = true;
            }
            bytes += block;
        },
        &size);
    if (!read) {
        return std::unexpected(read.error());
    }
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
    // during it never leaves a torn backup; it is copied a block at a time,
    // since a store of a large batch runs to megabytes. A current file that
    // cannot be read leaves the backup as it was.
    std::expected<void, std::error_code> copied;
    try {
        copied = partial_file::write_atomic_streamed(
            store::backup_path(path),
            [&](const partial_file::PieceSink& sink) {
                bool writing = true;
                auto read = read_blocks(
                    path, [&](std::string_view block) { writing = writing && sink(block); });
                if (!read) {
                    throw std::system_error(read.error());
                }
            },
            kFileMode);
    } catch (const std::system_error& e) {
        copied = std::unexpected(e.code());
    }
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
