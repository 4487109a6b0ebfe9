#pragma once
// Opening a file that is about to be sent. A path checked at send time may
// name something else by the time its turn comes (a named pipe, a folder, a
// device): opening must not wait on it, and only a regular file goes out.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace crvn::tcp_transfer {

// Why a source could not be opened: the open's or the metadata's error, or
// what the path names instead of a regular file.
struct SourceOpenError {
    enum class Kind { open, metadata, not_regular };
    Kind kind = Kind::open;
    std::error_code code;
    // For not_regular: "a folder", "a named pipe", …
    std::string_view what;

    // The system's text, or "not a regular file (a named pipe)".
    std::string text() const;
};

// What a file of this mode is, in words: "a folder", "a named pipe",
// "a socket", "a device", "a link" or "not a regular file".
std::string_view file_kind_text(mode_t mode);

// Opens `path` for reading without waiting on it (a named pipe with no
// writer, a device), refuses what is not a regular file once open, and
// gives a blocking descriptor the caller owns and closes.
std::expected<int, SourceOpenError> open_source_file(const std::filesystem::path& path);

}  // namespace crvn::tcp_transfer
