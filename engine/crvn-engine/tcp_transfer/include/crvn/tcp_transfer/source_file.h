#pragma once
// Opening a file that is about to be sent. A path checked at send time may
// name something else by the time its turn comes (a named pipe, a folder, a
// device): opening must not wait on it, and only a regular file goes out.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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

// An open file being sent, shared by everything that reads it: the send
// and the jobs that read, hash and seal its chunks. A read held up by its
// disk (a stalled network or FUSE mount) keeps the file open for as long as
// it lasts while the batch itself ends; the last holder closes it.
class SourceFile {
  public:
    // Takes `fd` over (closed when the last holder lets go); `owned` false
    // leaves it to the caller, who keeps it open while the file is read.
    explicit SourceFile(int fd, bool owned = true) noexcept : fd_(fd), owned_(owned) {}
    virtual ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    int fd() const { return fd_; }
    // One positional read, answered as pread answers (-1 with errno set).
    virtual long read_at(std::uint8_t* out, std::size_t len, std::uint64_t offset) const;
    // The file's metadata, answered as fstat answers. A stalled mount can
    // hold this up as long as a read, so it runs where the reads run.
    virtual int fstat(struct stat& out) const;

  private:
    int fd_;
    bool owned_;
};

using SourcePtr = std::shared_ptr<const SourceFile>;

// Opens a source as open_source_file does; tests stand a stalled disk in.
using SourceOpener =
    std::function<std::expected<SourcePtr, SourceOpenError>(const std::filesystem::path&)>;
std::expected<SourcePtr, SourceOpenError> open_source(const std::filesystem::path& path);

}  // namespace crvn::tcp_transfer
