#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace crvn::partial_file::detail {

inline std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Opens `path` (create or truncate, never through a symbolic link), writes
// all of `bytes`, flushes the data to the device and closes it. On a failed
// write or flush the file is closed and left on disk. With `mode` the file
// gets exactly those permission bits, also when it existed before.
std::expected<void, std::error_code> write_file_synced(
    const std::string& path, std::span<const std::uint8_t> bytes,
    std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace crvn::partial_file::detail
