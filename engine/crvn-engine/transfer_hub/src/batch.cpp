/*
 * Turns batches of files into the text tags, ids, names and sizes that their offers carry, and
 * reads such tags back. On the way out, batch_offer_tag picks the tag per item, and list_batch and
 * batch_label both take their names from outbound_display_name. On the way in, the header and
 * count readers all go through parse_offer_tag, so they follow the same rules. Nothing here keeps
 * state between calls, but list_batch and hash_file_blocking touch the disk on the calling thread.
 */
#include <crvn/crypto/hash.h>
#include <crvn/proto/utf8.h>
#include <crvn/tcp_transfer/source_file.h>
#include <crvn/tcp_transfer/target_path.h>
#include <crvn/transfer_hub/batch.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

namespace crvn::transfer_hub {
namespace {

// An unsigned decimal with at most one leading "+" that fits `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value never wraps. With max 4294967295 and value
        // 429496729, digit 5 passes (4294967290 / 10 = 429496729), while digit 6 is refused
        // (4294967289 / 10 = 429496728).
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool has_non_space(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            return true;  // no ASCII white space; the name rule sorts the rest out
        }
        // Tab through carriage return are the codes 9 to 13; together with the space they are what
        // counts as blank.
        if (u != ' ' && (u < '\t' || u > '\r')) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string batch_header_text(std::uint64_t file_count, std::uint64_t total_bytes) {
    return fmt::format("{}{}|{}", kBatchTagPrefix, file_count, total_bytes);
}

// A tag that is not a batch tag gives neither count nor header. The two are filled separately:
// "BATCH|3" announces 3 files but has no header, and "BATCH|3|900" has both.
OfferTag parse_offer_tag(std::string_view tag) {
    OfferTag out;
    if (!proto::is_valid_utf8(tag)) {
        return out;
    }
    const auto first_bar = tag.find('|');
    if (first_bar == std::string_view::npos || tag.substr(0, first_bar) != "BATCH") {
        return out;
    }
    const std::string_view rest = tag.substr(first_bar + 1);
    const auto second_bar = rest.find('|');
    const std::string_view count_field = rest.substr(0, second_bar);
    out.announced_count = parse_unsigned(count_field, std::numeric_limits<std::uint64_t>::max());
    if (second_bar == std::string_view::npos) {
        return out;
    }
    // The count is read again under the 32-bit limit of the header. "BATCH|5000000000|10"
    // therefore still announces 5000000000 files but yields no header, rather than a truncated
    // count.
    const auto count = parse_unsigned(count_field, std::numeric_limits<std::uint32_t>::max());
    // The total runs to the end, so a third "|" fails its digit rule.
    const auto total =
        parse_unsigned(rest.substr(second_bar + 1), std::numeric_limits<std::uint64_t>::max());
    if (count && total) {
        out.header = BatchHeader{static_cast<std::uint32_t>(*count), *total};
    }
    return out;
}

std::optional<BatchHeader> parse_batch_header(std::span<const std::uint8_t> tag) {
    return parse_offer_tag(as_text(tag)).header;
}

std::optional<BatchHeader> parse_batch_header(std::string_view tag) {
    return parse_offer_tag(tag).header;
}

std::optional<std::uint64_t> batch_file_count(std::string_view tag) {
    return parse_offer_tag(tag).announced_count;
}

// Only the first item of a batch of two or more carries the header; later items, and a file sent
// alone, get the resume tag.
std::string batch_offer_tag(std::size_t index, std::size_t item_count, std::uint64_t total_bytes) {
    if (index == 0 && item_count >= 2) {
        return batch_header_text(item_count, total_bytes);
    }
    return std::string(kResumeTag);
}

// The index goes in big-endian, so 258 starts the id with 0, 0, 1, 2. Bytes after the four letters
// stay zero, which makes the id depend on the index alone.
proto::FileId batch_file_id(std::uint32_t index) {
    proto::FileId id{};
    id[0] = static_cast<std::uint8_t>(index >> 24);
    id[1] = static_cast<std::uint8_t>(index >> 16);
    id[2] = static_cast<std::uint8_t>(index >> 8);
    id[3] = static_cast<std::uint8_t>(index);
    id[4] = 'C';
    id[5] = 'R';
    id[6] = 'V';
    id[7] = 'N';
    return id;
}

std::string outbound_display_name(std::string_view path, std::string_view name) {
    if (has_non_space(name)) {
        return tcp_transfer::safe_relative_name(name);
    }
    // A path ending in a slash has an empty last component, so it falls through to the fixed name,
    // as does one that is not UTF-8.
    const std::string last = std::filesystem::path(std::string(path)).filename().string();
    if (!last.empty() && proto::is_valid_utf8(last)) {
        return last;
    }
    return "file.bin";
}

BatchListing list_batch(std::span<const SendFileItem> items) {
    BatchListing listing;
    listing.names.reserve(items.size());
    listing.sizes.reserve(items.size());
    for (const auto& item : items) {
        listing.names.push_back(outbound_display_name(item.path, item.name));
        struct stat st {};
        if (::stat(item.path.c_str(), &st) != 0) {
            // An item that cannot be examined still gets an entry, which keeps names and sizes
            // aligned with the items by index.
            listing.sizes.emplace_back();
            continue;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        listing.sizes.emplace_back(size);
        // The total counts regular files only, as a size query does.
        if (S_ISREG(st.st_mode)) {
            listing.total += size;
        }
    }
    return listing;
}

std::string batch_label(std::span<const SendFileItem> items) {
    if (items.empty()) {
        return "file";
    }
    const std::string first = outbound_display_name(items.front().path, items.front().name);
    if (items.size() == 1) {
        return first;
    }
    return fmt::format("{} files \u00b7 {}", items.size(), first);
}

std::expected<proto::Digest, std::string> hash_file_blocking(const std::filesystem::path& path) {
    const auto opened = tcp_transfer::open_source_file(path);
    if (!opened) {
        return std::unexpected(opened.error().text());
    }
    const int fd = *opened;
    crypto::Sha256 hash;
    std::vector<std::uint8_t> block(kHashReadBlock);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The error text is taken before the close, which may overwrite errno.
            const std::string text = std::error_code(errno, std::system_category()).message();
            ::close(fd);
            return std::unexpected(text);
        }
        if (n == 0) {
            break;
        }
        // A read may return less than a full block, so only the n bytes just read are hashed.
        hash.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return hash.finish();
}

}  // namespace crvn::transfer_hub
