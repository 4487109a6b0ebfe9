#pragma once
// Unicode rules the engine's texts follow (ICU): White_Space trimming and
// full lower-casing.

#include <string>
#include <string_view>

namespace crvn::engine {

// The text without Unicode White_Space at either end.
std::string_view trim_unicode(std::string_view text);
// Full Unicode lower-casing (root locale); bytes that are not UTF-8 are kept.
std::string lower_unicode(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace crvn::engine
