#pragma once

#include <crvn/proto/chunk_bitmap.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace crvn::proto {

// Opaque to the codec; the receiver echoes it.
using FileId = std::array<std::uint8_t, 16>;
// A SHA-256 digest.
using Digest = std::array<std::uint8_t, 32>;

// Files move in chunks of this many bytes; chunk i starts at i * kChunkSize.
inline constexpr std::uint32_t kChunkSize = 65536;

// Decoders check every length before reading, read exactly their fields and
// ignore trailing bytes; they give none when the bytes do not decode.

struct FileOfferBody {
    static constexpr std::size_t kMinSize = 63;
    static constexpr std::size_t kMaxNameLen = 65535;
    static constexpr std::size_t kMaxTagLen = 255;

    FileId file_id{};
    std::uint64_t size = 0;
    std::uint32_t chunk_count = 0;
    std::string name;       // UTF-8
    std::string offer_tag;  // opaque bytes
    Digest sha256{};

    // None when the name is longer than 65,535 bytes or the tag 256 bytes
    // or longer.
    std::optional<std::vector<std::uint8_t>> encode() const;
    // Also refuses a name that is not valid UTF-8.
    static std::optional<FileOfferBody> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const FileOfferBody&, const FileOfferBody&) = default;
};

struct FileAcceptBody {
    static constexpr std::size_t kMinSize = 26;
    static constexpr std::size_t kMaxTextLen = 255;

    FileId file_id{};
    bool accepted = false;
    std::string text;  // echo of the offer tag
    ChunkBitmap bitmap;

    // None when the text is longer than 255 bytes.
    std::optional<std::vector<std::uint8_t>> encode() const;
    static std::optional<FileAcceptBody> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const FileAcceptBody&, const FileAcceptBody&) = default;
};

struct DataBody {
    static constexpr std::size_t kHeaderSize = 56;

    FileId file_id{};
    std::uint32_t index = 0;
    Digest hash{};  // SHA-256 of `data`
    std::vector<std::uint8_t> data;

    std::vector<std::uint8_t> encode() const;
    static std::optional<DataBody> decode(std::span<const std::uint8_t> bytes);

    // Writes the 56 bytes that precede `len` chunk bytes, so a sender can
    // build the body in its own buffer around the chunk without a copy.
    static void encode_header(std::span<std::uint8_t, kHeaderSize> out, const FileId& file_id,
                              std::uint32_t index, const Digest& hash, std::uint32_t len);

    friend bool operator==(const DataBody&, const DataBody&) = default;
};

// A decoded DataBody whose chunk bytes stay in the caller's buffer; valid
// while that buffer is.
struct DataBodyView {
    FileId file_id{};
    std::uint32_t index = 0;
    Digest hash{};
    std::span<const std::uint8_t> data;

    static std::optional<DataBodyView> decode(std::span<const std::uint8_t> bytes);
};

struct AckBody {
    static constexpr std::size_t kSize = 21;

    FileId file_id{};
    std::uint32_t index = 0;
    bool ok = false;  // the chunk arrived and its hash matched

    std::array<std::uint8_t, kSize> encode() const;
    static std::optional<AckBody> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const AckBody&, const AckBody&) = default;
};

struct CompleteBody {
    static constexpr std::size_t kSize = 48;

    FileId file_id{};
    Digest sha256{};

    std::array<std::uint8_t, kSize> encode() const;
    static std::optional<CompleteBody> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const CompleteBody&, const CompleteBody&) = default;
};

}  // namespace crvn::proto
