/*
 * Turns the protocol's body structs into bytes and back, in the layouts given above each group of
 * methods. Encoders size their buffer first, then fill it field by field; those with one- or
 * two-byte text lengths refuse text that would not fit. Decoders with variable fields check bounds
 * in stages, since a length must be read before the next bound is known, and build the result only
 * once the checks have passed. DataBody::decode goes through DataBodyView::decode, so both accept
 * the same inputs.
 */
#include <crvn/proto/bodies.h>
#include <crvn/proto/utf8.h>

#include <algorithm>

#include "big_endian.h"

namespace crvn::proto {

using detail::load_u16;
using detail::load_u32;
using detail::load_u64;
using detail::store_u16;
using detail::store_u32;
using detail::store_u64;

namespace {

// Reads exactly N bytes from p, so the caller must have checked that they are there.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::uint8_t* p) {
    std::array<std::uint8_t, N> out;
    std::copy(p, p + N, out.begin());
    return out;
}

// Returns the position just past the copy, which lets encoders chain fields; the buffer must
// already have room.
std::uint8_t* put(std::uint8_t* p, std::span<const std::uint8_t> bytes) {
    return std::copy(bytes.begin(), bytes.end(), p);
}

std::uint8_t* put(std::uint8_t* p, std::string_view text) {
    return std::copy(text.begin(), text.end(), p);
}

std::string text_at(const std::uint8_t* p, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

// --- FileOffer: id 16 | size u64 | chunks u32 | N u16 | name | M u8 | tag | sha 32

std::optional<std::vector<std::uint8_t>> FileOfferBody::encode() const {
    // These limits also keep the narrowing casts below lossless: a 256-byte tag would otherwise be
    // written with length 0.
    if (name.size() > kMaxNameLen || offer_tag.size() > kMaxTagLen) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(kMinSize + name.size() + offer_tag.size());
    std::uint8_t* p = put(out.data(), file_id);
    store_u64(p, size);
    store_u32(p + 8, chunk_count);
    store_u16(p + 12, static_cast<std::uint16_t>(name.size()));
    p = put(p + 14, name);
    *p++ = static_cast<std::uint8_t>(offer_tag.size());
    p = put(p, offer_tag);
    put(p, sha256);
    return out;
}

std::optional<FileOfferBody> FileOfferBody::decode(std::span<const std::uint8_t> bytes) {
    // 30 bytes reach through the name length: 16 + 8 + 4 + 2.
    if (bytes.size() < 30) {
        return std::nullopt;
    }
    const std::uint8_t* b = bytes.data();
    const std::size_t name_len = load_u16(b + 28);
    // One byte more than the name's end, because the tag length there is read next. A 10-byte name
    // needs 41 bytes, and its tag length is b[40].
    if (bytes.size() < 31 + name_len) {
        return std::nullopt;
    }
    if (!is_valid_utf8(bytes.subspan(30, name_len))) {
        return std::nullopt;
    }
    const std::size_t tag_len = b[30 + name_len];
    // With a 10-byte name and a 14-byte tag the body takes 63 + 10 + 14 = 87 bytes, the digest
    // starting at offset 55.
    if (bytes.size() < kMinSize + name_len + tag_len) {
        return std::nullopt;
    }
    FileOfferBody body;
    body.file_id = take<16>(b);
    body.size = load_u64(b + 16);
    body.chunk_count = load_u32(b + 24);
    body.name = text_at(b + 30, name_len);
    body.offer_tag = text_at(b + 31 + name_len, tag_len);
    body.sha256 = take<32>(b + 31 + name_len + tag_len);
    return body;
}

// --- FileAccept: id 16 | accepted u8 | T u8 | text | blob len u32 | bitmap blob

std::optional<std::vector<std::uint8_t>> FileAcceptBody::encode() const {
    if (text.size() > kMaxTextLen) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t> blob = bitmap.encode();
    // 22 is the id (16), the accepted flag, the text length byte and the 4-byte blob length.
    std::vector<std::uint8_t> out(22 + text.size() + blob.size());
    std::uint8_t* p = put(out.data(), file_id);
    *p++ = accepted ? 1 : 0;
    *p++ = static_cast<std::uint8_t>(text.size());
    p = put(p, text);
    store_u32(p, static_cast<std::uint32_t>(blob.size()));
    put(p + 4, blob);
    return out;
}

std::optional<FileAcceptBody> FileAcceptBody::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 22) {
        return std::nullopt;
    }
    const std::uint8_t* b = bytes.data();
    const std::size_t text_len = b[17];
    if (bytes.size() < 22 + text_len) {
        return std::nullopt;
    }
    // 64-bit sums: a peer-chosen u32 must not wrap past the bounds check.
    const std::uint64_t blob_len = load_u32(b + 18 + text_len);
    // A blob under 4 bytes cannot hold even the bitmap's bit count.
    if (blob_len < 4 || 22 + text_len + blob_len > bytes.size()) {
        return std::nullopt;
    }
    const auto blob = bytes.subspan(22 + text_len, static_cast<std::size_t>(blob_len));
    // The bitmap must fit inside the blob, not merely inside the payload.
    auto bitmap = ChunkBitmap::decode(blob);
    if (!bitmap) {
        return std::nullopt;
    }
    FileAcceptBody body;
    body.file_id = take<16>(b);
    body.accepted = b[16] != 0;
    body.text = text_at(b + 18, text_len);
    body.bitmap = std::move(*bitmap);
    return body;
}

// --- Data: id 16 | index u32 | hash 32 | L u32 | data

void DataBody::encode_header(std::span<std::uint8_t, kHeaderSize> out, const FileId& file_id,
                             std::uint32_t index, const Digest& hash, std::uint32_t len) {
    // store_u32 does not advance p, so the hash goes to p + 4. The fields fill 16 + 4 + 32 + 4 =
    // 56 bytes.
    std::uint8_t* p = put(out.data(), file_id);
    store_u32(p, index);
    p = put(p + 4, hash);
    store_u32(p, len);
}

std::vector<std::uint8_t> DataBody::encode() const {
    std::vector<std::uint8_t> out(kHeaderSize + data.size());
    encode_header(std::span<std::uint8_t, kHeaderSize>(out.data(), kHeaderSize), file_id, index,
                  hash, static_cast<std::uint32_t>(data.size()));
    put(out.data() + kHeaderSize, data);
    return out;
}

std::optional<DataBodyView> DataBodyView::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < DataBody::kHeaderSize) {
        return std::nullopt;
    }
    const std::uint8_t* b = bytes.data();
    const std::uint64_t len = load_u32(b + 52);
    // The subtraction cannot wrap, as the size is at least 56 here. A 60-byte input announcing 5
    // chunk bytes has only 4 and is refused.
    if (bytes.size() - DataBody::kHeaderSize < len) {
        return std::nullopt;
    }
    DataBodyView view;
    view.file_id = take<16>(b);
    view.index = load_u32(b + 16);
    view.hash = take<32>(b + 20);
    view.data = bytes.subspan(DataBody::kHeaderSize, static_cast<std::size_t>(len));
    return view;
}

std::optional<DataBody> DataBody::decode(std::span<const std::uint8_t> bytes) {
    const auto view = DataBodyView::decode(bytes);
    if (!view) {
        return std::nullopt;
    }
    DataBody body;
    body.file_id = view->file_id;
    body.index = view->index;
    body.hash = view->hash;
    // Copies the chunk out of the caller's buffer, so the body can outlive the input.
    body.data.assign(view->data.begin(), view->data.end());
    return body;
}

// --- Ack: id 16 | index u32 | flag u8

std::array<std::uint8_t, AckBody::kSize> AckBody::encode() const {
    std::array<std::uint8_t, kSize> out{};
    std::uint8_t* p = put(out.data(), file_id);
    store_u32(p, index);
    // p still points at the index (offset 16), so p[4] is byte 20, the last of the 21.
    p[4] = ok ? 1 : 0;
    return out;
}

std::optional<AckBody> AckBody::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kSize) {
        return std::nullopt;
    }
    AckBody body;
    body.file_id = take<16>(bytes.data());
    body.index = load_u32(bytes.data() + 16);
    // Any nonzero byte counts as true, so different inputs can decode to equal bodies.
    body.ok = bytes[20] != 0;
    return body;
}

// --- Complete: id 16 | sha 32

std::array<std::uint8_t, CompleteBody::kSize> CompleteBody::encode() const {
    std::array<std::uint8_t, kSize> out{};
    // The inner put returns offset 16, where the digest starts.
    put(put(out.data(), file_id), sha256);
    return out;
}

std::optional<CompleteBody> CompleteBody::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kSize) {
        return std::nullopt;
    }
    CompleteBody body;
    body.file_id = take<16>(bytes.data());
    body.sha256 = take<32>(bytes.data() + 16);
    return body;
}

}  // namespace crvn::proto
