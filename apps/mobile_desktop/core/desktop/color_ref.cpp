/*
 * Converts colours to and from the channel's integer form, losing alpha on the way out and
 * returning nothing for values outside that form.
 */
#include "color_ref.h"

namespace crvn::ui {

qint32 toColorRef(const QColor& c) {
    const QColor rgb = c.toRgb();
    // Alpha is left out, so the top byte stays zero: #0078D4 gives 0x00D47800.
    return qint32(uint32_t(rgb.red()) | uint32_t(rgb.green()) << 8 | uint32_t(rgb.blue()) << 16);
}

std::optional<QColor> fromColorRef(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
            break;
        default:
            return std::nullopt;  // texts, doubles, null
    }
    bool ok = false;
    const qlonglong v = value.toLongLong(&ok);
    // Checked before masking, which would otherwise turn -1 into white.
    if (!ok || v < 0 || v > 0xFFFFFF)
        return std::nullopt;
    return QColor(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), 255);
}

}  // namespace crvn::ui
