/*
 * Converts an accent number from the host into an opaque colour. Red sits in the lowest byte, then
 * green, then blue, so 0x00D47800 becomes 0078D4.
 */
#include "corvane/theme/win_accent.h"

#include <QMetaType>

namespace corvane::theme::WinAccent {

std::optional<QColor> fromRgb(const QVariant& value) {
    qint64 v = 0;
    switch (value.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
            v = value.toLongLong();
            break;
        case QMetaType::Double: {
            // QML hands integers over as doubles; only whole values count.
            const double d = value.toDouble();
            if (d != static_cast<double>(static_cast<qint64>(d)))
                return std::nullopt;
            v = static_cast<qint64>(d);
            break;
        }
        // Text is refused even when it reads as a number, and so is an empty variant.
        default:
            return std::nullopt;
    }
    // The range check leaves no room for an alpha byte: 0x01000000 is already refused.
    if (v < 0 || v > 0xFFFFFF)
        return std::nullopt;
    return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                  static_cast<int>((v >> 16) & 0xFF), 255);
}

}  // namespace corvane::theme::WinAccent
