#include <crvn/proto/utf8.h>

#include <cstring>

namespace crvn::proto {

namespace {

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) {
    return b >= lo && b <= hi;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    while (p < end) {
        // Names are mostly ASCII: skip eight such bytes at a time.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const std::uint8_t lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        // Allowed range of the second byte and the number of further
        // continuation bytes (80..BF) after it, per lead byte.
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        std::size_t tail = 0;
        if (in(lead, 0xC2, 0xDF)) {
            tail = 0;
        } else if (lead == 0xE0) {
            lo = 0xA0;  // below is overlong
            tail = 1;
        } else if (lead == 0xED) {
            hi = 0x9F;  // above is a surrogate
            tail = 1;
        } else if (in(lead, 0xE1, 0xEF)) {
            tail = 1;
        } else if (lead == 0xF0) {
            lo = 0x90;  // below is overlong
            tail = 2;
        } else if (in(lead, 0xF1, 0xF3)) {
            tail = 2;
        } else if (lead == 0xF4) {
            hi = 0x8F;  // above is past U+10FFFF
            tail = 2;
        } else {
            return false;  // continuation byte, C0/C1 overlong lead, F5..FF
        }
        if (static_cast<std::size_t>(end - p) < 2 + tail) {
            return false;
        }
        if (!in(p[1], lo, hi)) {
            return false;
        }
        for (std::size_t k = 0; k < tail; ++k) {
            if (!in(p[2 + k], 0x80, 0xBF)) {
                return false;
            }
        }
        p += 2 + tail;
    }
    return true;
}

bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace crvn::proto
