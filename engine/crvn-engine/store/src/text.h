#pragma once

#include <string>
#include <string_view>

namespace crvn::store::text {

// Without leading and trailing Unicode White_Space (the text is UTF-8).
std::string_view trim(std::string_view text);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-16 code units as UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string utf16_lossy(std::u16string_view units);

}  // namespace crvn::store::text
