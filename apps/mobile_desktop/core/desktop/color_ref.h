#pragma once

#include <QColor>
#include <QVariant>
#include <optional>

namespace crvn::ui {

// The colour form of the window-controls channel: red in bits 0-7, green in
// 8-15, blue in 16-23, the top byte zero (0x00BBGGRR).
qint32 toColorRef(const QColor& colour);
// An opaque colour, or none for a value that is not an integer in 0..0xFFFFFF.
std::optional<QColor> fromColorRef(const QVariant& value);

}  // namespace crvn::ui
