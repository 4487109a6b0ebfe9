#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace crvn::partial_file::detail {

using PieceSink = std::function<bool(std::string_view)>;

inline std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Opens `path` (create or truncate, never through a symbolic link), writes
// all of `bytes`, flushes the data to the device and closes it. On a failed
// write or flush the file is closed and left on disk. With `mode` the file
// gets exactly those permission bits, also when it existed before.
// `flush` false skips the flush (the write is then only as durable as the
// system makes it by itself). `remove_on_failure` removes the file instead
// of leaving it once it was opened (a record cut short, or empty, by a full
// disk is no record, and must not stay beside the file it describes).
std::expected<void, std::error_code> write_file_synced(
    const std::string& path, std::span<const std::uint8_t> bytes,
    std::optional<std::filesystem::perms> mode = std::nullopt, bool flush = true,
    bool remove_on_failure = false);

// The same for a text handed over in pieces: `produce` gives each piece to
// the sink, which answers false once a write failed (the rest is then not
// written, and the write's error is returned). A throw from `produce`
// closes and removes the file, then goes on.
std::expected<void, std::error_code> write_file_synced_from(
    const std::string& path, const std::function<void(const PieceSink&)>& produce,
    std::optional<std::filesystem::perms> mode = std::nullopt, bool flush = true,
    bool remove_on_failure = false);

// Reads at most `max_bytes` of `path` (never through a symbolic link).
std::expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::string& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Flushes a directory so that a rename inside it survives a power loss. A
// failure does not undo the rename, so it is not reported.
void sync_directory(const std::filesystem::path& dir);

}  // namespace crvn::partial_file::detail
