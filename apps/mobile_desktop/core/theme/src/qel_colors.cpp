/*
 * Supplies the theme's colour tables and the colour arithmetic they need. A palette is built from
 * a brightness and an accent: the accent is made opaque first, then the foreground drawn on it is
 * derived from its luminance. The fallback palette is fixed and depends on neither input. Glass
 * settings have a table of their own and can be blended value by value.
 */
#include "corvane/theme/qel_colors.h"

#include <cmath>

namespace corvane::theme {

namespace {

// Undoes the sRGB transfer curve for a channel in 0 to 1, since the luminance weights apply to
// linear light and not to stored values.
double linearise(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// Takes AARRGGBB. fromRgba keeps the alpha byte; QColor's QRgb constructor would ignore it and
// turn the hairlines and overlays opaque.
QColor c(quint32 v) {
    return QColor::fromRgba(v);
}

double mix(double a, double b, double t) {
    return a + (b - a) * t;
}

QColor mixColor(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(static_cast<float>(mix(a.redF(), b.redF(), t)),
                            static_cast<float>(mix(a.greenF(), b.greenF(), t)),
                            static_cast<float>(mix(a.blueF(), b.blueF(), t)),
                            static_cast<float>(mix(a.alphaF(), b.alphaF(), t)));
}

}  // namespace

double relativeLuminance(const QColor& col) {
    return 0.2126 * linearise(col.redF()) + 0.7152 * linearise(col.greenF()) +
           0.0722 * linearise(col.blueF());
}

// Accents brighter than 0.5 get black, the rest white: FFE100 comes to about 0.75 and takes black,
// 0078D4 to about 0.18 and takes white.
QColor onAccentFor(const QColor& accent) {
    return relativeLuminance(withAlpha(accent, 1.0)) > 0.5 ? c(0xFF000000) : c(0xFFFFFFFF);
}

// Replaces the alpha instead of multiplying it, so 0x40FF0000 with 1.0 becomes 0xFFFF0000.
QColor withAlpha(const QColor& col, double alpha) {
    QColor out = col.toRgb();
    out.setAlphaF(static_cast<float>(alpha));
    return out;
}

QelColors buildWinQelColors(Brightness brightness, const QColor& accent) {
    const bool light = brightness == Brightness::light;
    const QColor opaque = withAlpha(accent, 1.0);
    QelColors p;
    p.bg = c(light ? 0xFFF3F3F3 : 0xFF202020);
    p.surface = c(light ? 0xFFFFFFFF : 0xFF2B2B2B);
    p.surfaceRaised = c(light ? 0xFFFFFFFF : 0xFF323232);
    // Translucent entries darken or lighten whatever lies beneath: 0x0F is 15/255, roughly 6
    // percent black.
    p.hairline = c(light ? 0x0F000000 : 0x15FFFFFF);
    p.text = c(light ? 0xFF1A1A1A : 0xFFFFFFFF);
    p.textSecondary = c(light ? 0x9B000000 : 0xC9FFFFFF);
    p.accent = opaque;
    p.fillSubtle = c(light ? 0x0A000000 : 0x0FFFFFFF);
    p.success = c(light ? 0xFF0F7B0F : 0xFF6CCB5F);
    p.warning = c(light ? 0xFF9D5D00 : 0xFFFCE100);
    p.danger = c(0xFFC42B1C);
    p.onAccent = onAccentFor(opaque);
    p.scrim = c(0xFF000000);
    p.divider = c(light ? 0x0F000000 : 0x15FFFFFF);
    p.zebra = c(light ? 0xFFFFFFFF : 0xFF2B2B2B);
    p.switchTrackOff = c(light ? 0xFFD9D9D9 : 0xFF323232);
    p.switchThumb = c(0xFFFFFFFF);
    p.menuSurface = c(light ? 0xFFFFFFFF : 0xFF323232);
    return p;
}

// Used by qelOf for a theme that carries no palette. Every entry is opaque, and onAccent is a
// fixed value here, not one computed by onAccentFor.
QelColors qelFallbackColors() {
    QelColors p;
    p.bg = c(0xFF0A0E14);
    p.surface = c(0xFF10141A);
    p.surfaceRaised = c(0xFF191D22);
    p.hairline = c(0xFF191D22);
    p.text = c(0xFFF1F5F9);
    p.textSecondary = c(0xFF94A3B8);
    p.accent = c(0xFF00B8D4);
    p.fillSubtle = c(0xFF09222B);
    p.success = c(0xFF00C853);
    p.warning = c(0xFFFFAB00);
    p.danger = c(0xFFFF1744);
    p.onAccent = c(0xFF0B1E33);
    p.scrim = c(0xFF0B1E33);
    p.divider = c(0xFF191D22);
    p.zebra = c(0xFF10141A);
    p.switchTrackOff = c(0xFF191D22);
    p.switchThumb = c(0xFFF1F5F9);
    p.menuSurface = c(0xFF191D22);
    return p;
}

QelGlass QelGlass::builtIn(Brightness brightness) {
    const bool light = brightness == Brightness::light;
    QelGlass g;
    g.blurSigma = 30.0;
    g.tint = c(light ? 0x99FFFFFF : 0x660B1118);
    g.border = c(light ? 0x33FFFFFF : 0x26FFFFFF);
    g.highlight = c(light ? 0x66FFFFFF : 0x14FFFFFF);
    g.shadow = c(light ? 0x0F0B1E33 : 0x66000000);
    g.radius = light ? 20.0 : 24.0;
    g.enabled = true;
    return g;
}

QelGlass QelGlass::lerp(const QelGlass& other, double t) const {
    QelGlass g;
    g.blurSigma = mix(blurSigma, other.blurSigma, t);
    g.tint = mixColor(tint, other.tint, t);
    g.border = mixColor(border, other.border, t);
    g.highlight = mixColor(highlight, other.highlight, t);
    g.shadow = mixColor(shadow, other.shadow, t);
    g.radius = mix(radius, other.radius, t);
    // Blending ignores both enabled flags, so the result is on even when one end was off.
    g.enabled = true;
    return g;
}

}  // namespace corvane::theme
