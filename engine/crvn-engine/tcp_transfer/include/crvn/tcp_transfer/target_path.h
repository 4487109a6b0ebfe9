#pragma once
// Where a received file may be written. Offered names come from the peer and
// are never trusted: they are reduced to a safe relative path (no absolute
// paths, no "..", no drive letters, only a small character set) and placed
// inside the inbox under a name at which nothing exists yet.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace crvn::tcp_transfer {

// Components of [A-Za-z0-9._-] joined by "/", never empty, never "." or "..";
// "file.bin" when nothing usable is left. Idempotent.
std::string safe_relative_name(std::string_view name);

// The inbox joined with the safe name, creating its folders; when something
// already exists there, the first free "stem-N.ext" (N = 1..999) in the same
// folder, else "stem-<nanoseconds>.ext". Every component is cut to a length
// the file system takes (numbered names included), and one ending like a
// side file's (".crvn.partial", ".crvn.bitmap", ".crvn.resume") has its last
// "." turned into "_". Folders are made beneath the inbox only, one level at
// a time and never through a link; one that cannot be made is skipped.
std::filesystem::path unique_target_path(const std::filesystem::path& inbox, std::string_view name);

// Makes the folders of `relative` beneath `inbox`, one level at a time, never
// entering a link; ELOOP when one on the way is a link or no folder.
std::error_code create_folders_beneath(const std::filesystem::path& inbox,
                                       const std::filesystem::path& relative);

}  // namespace crvn::tcp_transfer
