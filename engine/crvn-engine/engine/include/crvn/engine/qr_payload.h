#pragma once
// The members of a pairing QR text.

#include <cstdint>
#include <string>

namespace crvn::engine {

struct QrPayload {
    std::uint32_t v = 1;
    std::string id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string fp;
    std::uint64_t exp = 0;
    std::string pk;   // base64url of the 32-byte identity key
    std::string sig;  // base64url of the 64-byte signature
    std::string r;    // relay endpoint (cross-network form)
    std::string s;    // relay session id (cross-network form)

    // "CRVN1|v|id|name|host|port|fp|exp|pk" and "|r|s" when either is set.
    std::string signed_text() const;
    // "CRVN1:" + base64url of the compact JSON object, keys in byte order.
    std::string to_text() const;
};

}  // namespace crvn::engine
