#pragma once

#include <QColor>
#include <QVariant>
#include <optional>

namespace corvane::theme::WinAccent {

// A colour from the window-controls channel: red in bits 0-7, green in
// 8-15, blue in 16-23. Anything but an integer in 0..0xFFFFFF is none.
std::optional<QColor> fromRgb(const QVariant& value);

}  // namespace corvane::theme::WinAccent
