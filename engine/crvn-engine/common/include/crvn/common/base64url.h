#pragma once
// base64 with the URL-safe alphabet and no padding. The decoder is lenient
// in what it accepts (white space, padding, either alphabet) so texts that
// went through mail or a clipboard still decode.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::base64url {

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view text) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Error text: "bad b64".
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace crvn::base64url
