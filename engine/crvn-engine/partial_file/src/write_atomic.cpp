#include <crvn/partial_file/partial_file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fd_io.h"

namespace crvn::partial_file {

namespace {

// Makes the rename itself durable; a failure here does not undo the write,
// so it is not reported.
void sync_directory(const std::filesystem::path& dir) {
    const std::string name = dir.empty() ? std::string(".") : dir.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    (void)::fsync(fd);
    (void)::close(fd);
}

}  // namespace

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& dest,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::optional<std::filesystem::perms> mode) {
    const std::filesystem::path parent = dest.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }

    const std::string temp = dest.string() + std::string(kPartialSuffix);
    if (auto written = detail::write_file_synced(temp, bytes, mode); !written) {
        return written;
    }
    if (::rename(temp.c_str(), dest.c_str()) != 0) {
        return std::unexpected(detail::last_error());
    }
    sync_directory(parent);
    return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& dest,
                                                  std::string_view bytes,
                                                  std::optional<std::filesystem::perms> mode) {
    return write_atomic(dest,
                        std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                        mode);
}

}  // namespace crvn::partial_file
