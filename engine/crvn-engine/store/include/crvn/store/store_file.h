#pragma once
// What the engine's three JSON store files have in common: where the backup
// lies, how a whole file is read, and the save procedure (copy the current
// file to the backup, write the new document beside it, flush, rename over).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace crvn::store {

// The store file's full name with ".bak" appended (never substituted).
std::filesystem::path backup_path(const std::filesystem::path& file);

}  // namespace crvn::store

namespace crvn::store_file {

// The files hold pairwise secrets, so they and their backups are the user's
// alone.
inline constexpr std::filesystem::perms kFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// The save warnings of one store, each naming its own file.
struct SaveEvents {
    std::string_view target;
    std::string_view backup_failed;
    std::string_view serialize_failed;
    std::string_view write_failed;
};

// Far above what any store holds; a file past it is refused unread.
inline constexpr std::uint64_t kMaxFileBytes = 64ull << 20;

// The whole file. Links, FIFOs, devices and files past kMaxFileBytes are
// refused with an error (never followed, waited on or read).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// A read error that means "there is no such file" (rather than "it could
// not be read").
bool is_missing(const std::error_code& error);

// Builds the document text, or says why it cannot.
using Serializer = std::function<std::expected<std::string, std::string>()>;

// The save procedure. The current file, when it exists, is copied to the
// backup first unless `backup_current` is false (the caller knows the
// current file is unusable and must not overwrite a good backup). A failed
// backup copy is logged and the save goes on; a failed serialisation or
// write is logged and ends it. Returns whether the new document is on disk.
bool save(const std::filesystem::path& path, const Serializer& serialize, const SaveEvents& events,
          bool backup_current = true);

// Takes the document's pieces in order; false once the write failed.
using PieceSink = std::function<bool(std::string_view)>;
// Hands the whole document to the sink, piece by piece.
using StreamSerializer = std::function<void(const PieceSink&)>;

// save() for a document written as it is made, never held whole (a store
// that can grow to megabytes). A throw while it is made is a failed
// serialisation: the temporary goes and the current file stays.
bool save_streamed(const std::filesystem::path& path, const StreamSerializer& serialize,
                   const SaveEvents& events, bool backup_current = true);

}  // namespace crvn::store_file
