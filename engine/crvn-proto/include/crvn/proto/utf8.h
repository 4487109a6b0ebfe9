#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace crvn::proto {

// Strict UTF-8: refuses overlong forms, surrogates (U+D800..U+DFFF), code
// points above U+10FFFF and truncated or stray continuation bytes.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

}  // namespace crvn::proto
