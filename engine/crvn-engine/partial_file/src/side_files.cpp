#include <crvn/partial_file/partial_file.h>
#include <crvn/proto/utf8.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "fd_io.h"

namespace crvn::partial_file {

namespace {

// The longest name most file systems take, in bytes.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kLongestSuffix = kPartialSuffix.size();
// An extension (with its dot) up to this long survives in a shortened stem.
constexpr std::size_t kKeptExtension = 17;

// FNV-1a, 64 bits: enough to tell apart two long names that share their
// first couple of hundred bytes.
std::uint64_t name_digest(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// The part of the side-file names before their ending. A name too long to
// take the longest ending keeps its first bytes, a digest of the whole name
// and its extension, so the three side files still share one stem and fit.
std::string side_stem(const std::string& name) {
    if (name.size() + kLongestSuffix <= kNameMax) {
        return name;
    }
    std::string ext;
    if (const std::size_t dot = name.rfind('.');
        dot != std::string::npos && dot != 0 && name.size() - dot <= kKeptExtension) {
        ext = name.substr(dot);
    }
    char digest[18];
    std::snprintf(digest, sizeof digest, "~%016llx",
                  static_cast<unsigned long long>(name_digest(name)));
    std::size_t keep = kNameMax - kLongestSuffix - (sizeof digest - 1) - ext.size();
    // Never end inside a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    return name.substr(0, keep) + digest + ext;
}

std::filesystem::path with_suffix(const std::filesystem::path& target, std::string_view suffix) {
    const std::string name = target.filename().native();
    if (name.size() + kLongestSuffix <= kNameMax) {
        return std::filesystem::path(target.native() + std::string(suffix));
    }
    return target.parent_path() / (side_stem(name) + std::string(suffix));
}

// Removes whatever occupies a side-file name: a file, a link (never what it
// points to) or an empty folder. A folder with content stays. A name that
// holds nothing is only looked up: an unlink takes the folder's lock for
// writing even when it finds nothing, and it is the one the receives and
// commits in that folder all queue for.
void remove_side(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return;
    }
    if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) {
        (void)::rmdir(path.c_str());
    }
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Unsigned decimal: digits only, one optional leading '+', no spaces, no
// overflow.
template <typename T>
bool parse_unsigned(std::string_view text, T& out) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
    return ec == std::errc() && end == text.data() + text.size();
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

// The first three lines of `text`, each without one trailing '\r'; fewer
// when the text has fewer.
std::vector<std::string_view> first_lines(std::string_view text, std::size_t wanted) {
    std::vector<std::string_view> lines;
    while (!text.empty() && lines.size() < wanted) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return lines;
}

}  // namespace

std::filesystem::path partial_path(const std::filesystem::path& target) {
    return with_suffix(target, kPartialSuffix);
}

std::filesystem::path bitmap_path(const std::filesystem::path& target) {
    return with_suffix(target, kBitmapSuffix);
}

std::filesystem::path resume_path(const std::filesystem::path& target) {
    return with_suffix(target, kResumeSuffix);
}

std::optional<proto::ChunkBitmap> load_bitmap(const std::filesystem::path& target,
                                              std::uint32_t chunk_count) {
    // Only the count and its bytes are ever decoded, so nothing past them
    // needs to be read, whatever size the file has grown to.
    const std::size_t needed = 4 + proto::ChunkBitmap::byte_len(chunk_count);
    auto bytes = detail::read_file(bitmap_path(target).native(), needed);
    if (!bytes) {
        return std::nullopt;
    }
    auto bitmap = proto::ChunkBitmap::decode(*bytes);
    if (!bitmap || bitmap->bit_count() != chunk_count) {
        return std::nullopt;
    }
    return bitmap;
}

std::expected<void, std::error_code> save_bitmap(const std::filesystem::path& target,
                                                 const proto::ChunkBitmap& bitmap, Flush flush) {
    // A bitmap the disk could not hold stays as it is: the resume reads one
    // it cannot decode as no chunks held, and the record beside it still
    // names the file, so the partial file is resumed rather than dropped.
    return detail::write_file_synced(bitmap_path(target).native(), bitmap.encode(), std::nullopt,
                                     flush == Flush::Now);
}

std::expected<void, std::error_code> flush_side_file(const std::filesystem::path& side_file) {
    const int fd = ::open(side_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::unexpected(detail::last_error());
    }
    const bool flushed = ::fdatasync(fd) == 0;
    const std::error_code ec = flushed ? std::error_code{} : detail::last_error();
    (void)::close(fd);
    if (!flushed) {
        return std::unexpected(ec);
    }
    return {};
}

std::expected<void, std::error_code> save_resume(const std::filesystem::path& target,
                                                 const proto::Digest& sha256, std::uint64_t size,
                                                 std::uint32_t chunk_count, Flush flush) {
    const std::string text =
        hex(sha256) + "\n" + std::to_string(size) + "\n" + std::to_string(chunk_count) + "\n";
    return detail::write_file_synced(resume_path(target).native(), as_bytes(text), std::nullopt,
                                     flush == Flush::Now, true);
}

bool resume_matches(const std::filesystem::path& target, const proto::Digest& sha256,
                    std::uint64_t size, std::uint32_t chunk_count) {
    auto bytes = detail::read_file(resume_path(target).native());
    if (!bytes || !proto::is_valid_utf8(*bytes)) {
        return false;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const auto lines = first_lines(text, 3);
    if (lines.size() < 3) {
        return false;
    }
    std::uint64_t stored_size = 0;
    std::uint32_t stored_chunks = 0;
    return equals_ignoring_ascii_case(lines[0], hex(sha256)) &&
           parse_unsigned(lines[1], stored_size) && stored_size == size &&
           parse_unsigned(lines[2], stored_chunks) && stored_chunks == chunk_count;
}

std::expected<void, std::error_code> finalize(const std::filesystem::path& partial,
                                              const std::filesystem::path& target) {
    const std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }
    if (::rename(partial.c_str(), target.c_str()) != 0) {
        return std::unexpected(detail::last_error());
    }
    detail::sync_directory(parent);
    remove_records(target);
    return {};
}

void remove_records(const std::filesystem::path& target) {
    remove_side(bitmap_path(target));
    remove_side(resume_path(target));
}

void remove_all(const std::filesystem::path& target) {
    remove_side(partial_path(target));
    remove_records(target);
}

std::optional<ResumeRecord> load_resume(const std::filesystem::path& target) {
    auto bytes = detail::read_file(resume_path(target).native());
    if (!bytes || !proto::is_valid_utf8(*bytes)) {
        return std::nullopt;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const auto lines = first_lines(text, 3);
    if (lines.size() < 3 || lines[0].size() != 64) {
        return std::nullopt;
    }
    ResumeRecord record;
    for (std::size_t i = 0; i < record.sha256.size(); ++i) {
        std::uint8_t byte = 0;
        const auto [end, ec] =
            std::from_chars(lines[0].data() + 2 * i, lines[0].data() + 2 * i + 2, byte, 16);
        if (ec != std::errc() || end != lines[0].data() + 2 * i + 2) {
            return std::nullopt;
        }
        record.sha256[i] = byte;
    }
    if (!parse_unsigned(lines[1], record.size) || !parse_unsigned(lines[2], record.chunk_count)) {
        return std::nullopt;
    }
    return record;
}

}  // namespace crvn::partial_file
