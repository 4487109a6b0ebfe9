/*
 * Assembles the Windows look: bar and card metrics, a theme for a brightness and accent, and the
 * colours of control states. buildTheme fills in a default accent and hands over to buildWinTheme,
 * which stores the palette in the theme. The state colours and free functions later read that
 * palette through qelOf, which falls back to a fixed one when the theme has none.
 */
#include "corvane/theme/windows_profile.h"

namespace corvane::theme {

namespace {
QColor profileColor(quint32 v) {
    return QColor::fromRgba(v);
}
}  // namespace

// Starts from this object, so unset changes keep its current values and not the defaults.
QelAppBarMetrics QelAppBarMetrics::copyWith(const Changes& ch) const {
    QelAppBarMetrics m = *this;
    if (ch.height)
        m.height = *ch.height;
    if (ch.titleSize)
        m.titleSize = *ch.titleSize;
    if (ch.titleWeight)
        m.titleWeight = *ch.titleWeight;
    if (ch.glassLeadingButton)
        m.glassLeadingButton = *ch.glassLeadingButton;
    return m;
}

QelAppBarMetrics WindowsProfile::appBar() {
    static const QelAppBarMetrics base{};
    return base.copyWith({.titleWeight = 600});
}

// The radius matches cardRadius in buildWinTheme; change the two together.
QelCardMetrics WindowsProfile::card() {
    QelCardMetrics m{};
    m.radius = 8.0;
    return m;
}

QelThemeData WindowsProfile::buildTheme(Brightness brightness, std::optional<QColor> accent) {
    return buildWinTheme(brightness, accent.value_or(kDefaultAccent));
}

QelThemeData buildWinTheme(Brightness brightness, const QColor& accent) {
    const bool light = brightness == Brightness::light;
    QelThemeData t;
    t.brightness = brightness;
    t.colorsExt = QelColorsExt{buildWinQelColors(brightness, accent)};
    t.fontFamily = QStringLiteral("Segoe UI Variable Text");
    t.fontFallback = QStringLiteral("Segoe UI");
    // These colours repeat palette entries: hover equals fillSubtle, and the card colour equals
    // what qelCard returns. Keep them in step with buildWinQelColors.
    t.hoverColor = profileColor(light ? 0x0A000000 : 0x0FFFFFFF);
    t.cardColor = profileColor(light ? 0xFFFFFFFF : 0xFF2B2B2B);
    t.cardRadius = 8.0;
    t.outlinedButtonBackground = profileColor(light ? 0xFFFFFFFF : 0xFF323232);
    t.inputFill = profileColor(light ? 0xFFFFFFFF : 0xFF323232);
    t.tooltipBackground = profileColor(light ? 0xFFFFFFFF : 0xFF323232);
    t.dialogBackground = profileColor(light ? 0xFFFFFFFF : 0xFF2B2B2B);
    t.popupMenuBackground = profileColor(light ? 0xFFFFFFFF : 0xFF323232);
    return t;
}

QColor QelThemeData::switchThumb(bool enabled, bool on) const {
    const QelColors p = qelOf(*this);
    if (!enabled)
        return p.textSecondary;
    return on ? p.onAccent : p.bg;
}

// Disabled is tested first and hides the on state. The 0.3 replaces the alpha that textSecondary
// already has.
QColor QelThemeData::switchTrack(bool enabled, bool on) const {
    const QelColors p = qelOf(*this);
    if (!enabled)
        return withAlpha(p.textSecondary, 0.3);
    return on ? p.accent : p.surface;
}

QColor QelThemeData::scrollThumb(bool dragged, bool hovered) const {
    const QelColors p = qelOf(*this);
    // Dragging wins over hovering, as a dragged thumb is usually hovered as well.
    return withAlpha(p.textSecondary, dragged ? 0.8 : hovered ? 0.6 : 0.4);
}

// The wide gutter starts at exactly 1024.
double QelBreakpoints::pageGutter(double width) {
    return width >= 1024.0 ? 24.0 : 16.0;
}

QelColors qelOf(const QelThemeData& theme) {
    return theme.colorsExt ? theme.colorsExt->colors : qelFallbackColors();
}

// Light cards use the raised surface, dark ones the plain surface.
QColor qelCard(const QelThemeData& theme) {
    const QelColors p = qelOf(theme);
    return theme.brightness == Brightness::light ? p.surfaceRaised : p.surface;
}

bool qelCardHairline(const QelThemeData& theme) {
    return WindowsProfile::card().hairlineInLight && theme.brightness == Brightness::light;
}

QelGlass qelGlass(const QelThemeData& theme) {
    return QelGlass::builtIn(theme.brightness);
}

}  // namespace corvane::theme
