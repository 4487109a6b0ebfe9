// STUN answers come from the network: the parser must take any bytes, never
// read past what it was given, and an address it finds must be one that a
// canonical response carrying it gives back.

#include <crvn/stun/stun.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"

using namespace crvn::stun;

namespace {

// A success response with one MAPPED-ADDRESS (IPv4) or XOR-MAPPED-ADDRESS.
std::vector<std::uint8_t> canonical(const SocketAddress& a, const TransactionId& id) {
    std::vector<std::uint8_t> out{0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    out.insert(out.end(), id.begin(), id.end());
    const bool v4 = a.address().is_v4();
    const std::uint16_t len = v4 ? 8 : 20;
    out[3] = static_cast<std::uint8_t>(4 + len);
    out.insert(
        out.end(),
        {0x00, 0x01, 0x00, static_cast<std::uint8_t>(len), 0, static_cast<std::uint8_t>(v4 ? 1 : 2),
         static_cast<std::uint8_t>(a.port() >> 8), static_cast<std::uint8_t>(a.port())});
    if (v4) {
        const auto b = a.address().to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        // Plain MAPPED-ADDRESS carries no IPv6: use the XOR form.
        out[21] = 0x20;
        const std::uint16_t xp = a.port() ^ 0x2112;
        out[26] = static_cast<std::uint8_t>(xp >> 8);
        out[27] = static_cast<std::uint8_t>(xp);
        const auto b = a.address().to_v6().to_bytes();
        const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        for (std::size_t i = 0; i < 16; ++i) {
            out.push_back(b[i] ^ (i < 4 ? cookie[i] : id[i - 4]));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 12) {
        return 0;
    }
    TransactionId id;
    std::memcpy(id.data(), data, id.size());
    // An exact-size copy so a read past the datagram is caught.
    const std::vector<std::uint8_t> datagram(data + 12, data + size);
    auto parsed = parse_binding_response(datagram, id);
    if (!parsed) {
        CRVN_FUZZ_CHECK(!parsed.error().to_string().empty());
        return 0;
    }
    CRVN_FUZZ_CHECK(datagram.size() >= kHeaderLen + 4 + 8);
    auto again = parse_binding_response(canonical(*parsed, id), id);
    CRVN_FUZZ_CHECK(again && same_socket_address(*again, *parsed));
    (void)classify_mappings(*parsed, *parsed, *again);
    return 0;
}
