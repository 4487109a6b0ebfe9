#pragma once
// What a batch looks like on the wire and on the sending side: the batch
// header in the first offer's tag (how many files, how many bytes), the tag
// every other offer carries, the file ids, the names a sender puts into its
// offers and the digest of a large file hashed ahead of its turn.

#include <crvn/proto/bodies.h>
#include <crvn/transfer_hub/hub_types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace crvn::transfer_hub {

// The offer tag of every file that is not the first of a batch of two or more.
inline constexpr std::string_view kResumeTag = "crvn-resume-v1";
inline constexpr std::string_view kBatchTagPrefix = "BATCH|";
// The byte a sender writes after the last frame of a batch it ended in
// order (having tried every item, skipping those it could not read), just
// before ending its sending. A relay ends a pipe alike whether the sender
// ended in order or was cut off, so the byte tells the two apart there. No
// frame starts with it (a frame starts with its version), and a receiver
// that does not look for it reads the end of the stream one byte on.
inline constexpr std::uint8_t kBatchEndMark = 0x00;
// Files at least this large are hashed ahead while the file before them is sent.
inline constexpr std::uint64_t kPrefetchMinSize = 0x4000001;
// Block size of hash_file_blocking.
inline constexpr std::size_t kHashReadBlock = 0x40000;

struct BatchHeader {
    std::uint32_t file_count = 0;
    std::uint64_t total_bytes = 0;

    bool operator==(const BatchHeader&) const = default;
};

// "BATCH|" + count + "|" + total, in decimal without leading zeros.
std::string batch_header_text(std::uint64_t file_count, std::uint64_t total_bytes);

// What an offer tag says about its batch, read in one pass. Both parts are
// none for a tag that is not valid UTF-8 or whose first "|" field is not
// exactly "BATCH" (the resume tag among them).
struct OfferTag {
    // The second field, up to the next "|" or the end: a u64 with at most one
    // leading "+".
    std::optional<std::uint64_t> announced_count;
    // Exactly three fields: "BATCH", a u32 count and a u64 total, each
    // decimal with at most one leading "+".
    std::optional<BatchHeader> header;

    bool operator==(const OfferTag&) const = default;
};

OfferTag parse_offer_tag(std::string_view tag);

// The header part of parse_offer_tag.
std::optional<BatchHeader> parse_batch_header(std::span<const std::uint8_t> tag);
std::optional<BatchHeader> parse_batch_header(std::string_view tag);

// The announced-count part of parse_offer_tag.
std::optional<std::uint64_t> batch_file_count(std::string_view tag);

// The offer tag of item `index` of a batch of `item_count` items.
std::string batch_offer_tag(std::size_t index, std::size_t item_count, std::uint64_t total_bytes);

// Index as big-endian u32 | "CRVN" | eight zero bytes. Every item has one,
// skipped items included, so ids stay put when a batch is sent again.
proto::FileId batch_file_id(std::uint32_t index);

// The name an item is offered under: the given name made safe when it has
// anything but white space, else the path's last component, else "file.bin".
std::string outbound_display_name(std::string_view path, std::string_view name);

// One look at a batch's items, taken as an attempt of it starts: each item's
// display name, its size (none where it could not be read) and their sum.
// Everything the attempt does before and during its files goes by it, so
// each file is looked at once per attempt rather than once per use.
struct BatchListing {
    std::vector<std::string> names;
    std::vector<std::optional<std::uint64_t>> sizes;
    std::uint64_t total = 0;
};
BatchListing list_batch(std::span<const SendFileItem> items);

// What the send queue advertises a held batch as: the first display name
// ("file" without items), or "N files · first name" for two or more.
std::string batch_label(std::span<const SendFileItem> items);

// SHA-256 of the whole file read in 256 KiB blocks, or the system's error text.
// Blocking.
std::expected<proto::Digest, std::string> hash_file_blocking(const std::filesystem::path& path);

}  // namespace crvn::transfer_hub
