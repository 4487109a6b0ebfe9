#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace crvn::partial_file {

// Suffix of the temporary file that write_atomic renames into place.
inline constexpr std::string_view kPartialSuffix = ".crvn.partial";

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

}  // namespace crvn::partial_file
