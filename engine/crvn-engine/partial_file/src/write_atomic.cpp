/*
 * Replaces a file as a whole: the new content goes to the partial-file name in the same directory
 * and is renamed over the destination once it is complete and flushed. Both buffer forms end in
 * the streamed one, so the order of steps is kept in one place.
 */
#include <crvn/partial_file/partial_file.h>
#include <stdio.h>

#include <cerrno>

#include "fd_io.h"

namespace crvn::partial_file {

std::expected<void, std::error_code> write_atomic_streamed(
    const std::filesystem::path& dest, const std::function<void(const PieceSink&)>& produce,
    std::optional<std::filesystem::perms> mode) {
    const std::filesystem::path parent = dest.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }

    const std::string temp = partial_path(dest).native();
    // Flushing is on by default, so the data reaches the device before the rename makes it
    // visible. On an error the destination has not been touched.
    if (auto written = detail::write_file_synced_from(temp, produce, mode); !written) {
        return written;
    }
    // Both names share a directory, since rename cannot cross file systems. A symbolic link at the
    // destination is itself replaced, not followed.
    if (::rename(temp.c_str(), dest.c_str()) != 0) {
        return std::unexpected(detail::last_error());
    }
    detail::sync_directory(parent);
    return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& dest,
                                                  std::string_view bytes,
                                                  std::optional<std::filesystem::perms> mode) {
    return write_atomic_streamed(
        dest, [bytes](const PieceSink& sink) { sink(bytes); }, mode);
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& dest,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::optional<std::filesystem::perms> mode) {
    return write_atomic(
        dest, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

}  // namespace crvn::partial_file
