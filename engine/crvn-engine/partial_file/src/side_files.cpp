#include <crvn/partial_file/partial_file.h>
#include <crvn/proto/utf8.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "fd_io.h"

namespace crvn::partial_file {

namespace {

std::filesystem::path with_suffix(const std::filesystem::path& target, std::string_view suffix) {
    return std::filesystem::path(target.native() + std::string(suffix));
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
                                                 const proto::ChunkBitmap& bitmap) {
    return detail::write_file_synced(bitmap_path(target).native(), bitmap.encode());
}

std::expected<void, std::error_code> save_resume(const std::filesystem::path& target,
                                                 const proto::Digest& sha256, std::uint64_t size,
                                                 std::uint32_t chunk_count) {
    const std::string text =
        hex(sha256) + "\n" + std::to_string(size) + "\n" + std::to_string(chunk_count) + "\n";
    return detail::write_file_synced(resume_path(target).native(), as_bytes(text));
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
    (void)::unlink(bitmap_path(target).c_str());
    (void)::unlink(resume_path(target).c_str());
    return {};
}

void remove_all(const std::filesystem::path& target) {
    // unlink removes a symbolic link itself, never what it points to.
    (void)::unlink(partial_path(target).c_str());
    (void)::unlink(bitmap_path(target).c_str());
    (void)::unlink(resume_path(target).c_str());
}

}  // namespace crvn::partial_file
