#pragma once

#include <crvn/crypto/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace crvn::crypto {

// Two lower-case hex digits per byte, in byte order.
std::string to_hex(ByteView data);
std::string public_key_hex(const Key32& key);

// Exactly 64 hex digits (either case) to 32 bytes; any other text gives none.
std::optional<Key32> parse_key_hex(std::string_view text);

}  // namespace crvn::crypto
