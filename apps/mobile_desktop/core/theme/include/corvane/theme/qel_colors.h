#pragma once

#include <QColor>
#include <QObject>

namespace corvane::theme {

// One palette: every colour a component may paint with, by role.
struct QelColors {
    Q_GADGET
    Q_PROPERTY(QColor bg MEMBER bg CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor surfaceRaised MEMBER surfaceRaised CONSTANT)
    Q_PROPERTY(QColor hairline MEMBER hairline CONSTANT)
    Q_PROPERTY(QColor text MEMBER text CONSTANT)
    Q_PROPERTY(QColor textSecondary MEMBER textSecondary CONSTANT)
    Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
    Q_PROPERTY(QColor fillSubtle MEMBER fillSubtle CONSTANT)
    Q_PROPERTY(QColor success MEMBER success CONSTANT)
    Q_PROPERTY(QColor warning MEMBER warning CONSTANT)
    Q_PROPERTY(QColor danger MEMBER danger CONSTANT)
    Q_PROPERTY(QColor onAccent MEMBER onAccent CONSTANT)
    Q_PROPERTY(QColor scrim MEMBER scrim CONSTANT)
    Q_PROPERTY(QColor divider MEMBER divider CONSTANT)
    Q_PROPERTY(QColor zebra MEMBER zebra CONSTANT)
    Q_PROPERTY(QColor switchTrackOff MEMBER switchTrackOff CONSTANT)
    Q_PROPERTY(QColor switchThumb MEMBER switchThumb CONSTANT)
    Q_PROPERTY(QColor menuSurface MEMBER menuSurface CONSTANT)

  public:
    QColor bg, surface, surfaceRaised, hairline, text, textSecondary, accent, fillSubtle, success,
        warning, danger, onAccent, scrim, divider, zebra, switchTrackOff, switchThumb, menuSurface;

    bool operator==(const QelColors&) const = default;
};

enum class Brightness { light, dark };

// A colour written #AARRGGBB.
constexpr QRgb argb(quint32 v) {
    return v;
}

// sRGB relative luminance of the colour's red, green and blue.
double relativeLuminance(const QColor& c);

// Black above a luminance of 0.5, white otherwise (0.5 itself gives white).
QColor onAccentFor(const QColor& accent);

// Replaces the alpha; never multiplies it.
QColor withAlpha(const QColor& c, double alpha);

QelColors buildWinQelColors(Brightness brightness, const QColor& accent);

// The palette read where a theme carries none.
QelColors qelFallbackColors();

// The theme extension holding a palette. Palettes never blend: the change
// happens whole at the midpoint.
struct QelColorsExt {
    QelColors colors;
    const QelColors& lerp(const QelColorsExt* other, double t) const {
        return (other == nullptr || t < 0.5) ? colors : other->colors;
    }
};

// Frosted-glass values.
struct QelGlass {
    Q_GADGET
    Q_PROPERTY(double blurSigma MEMBER blurSigma CONSTANT)
    Q_PROPERTY(QColor tint MEMBER tint CONSTANT)
    Q_PROPERTY(QColor border MEMBER border CONSTANT)
    Q_PROPERTY(QColor highlight MEMBER highlight CONSTANT)
    Q_PROPERTY(QColor shadow MEMBER shadow CONSTANT)
    Q_PROPERTY(double radius MEMBER radius CONSTANT)
    Q_PROPERTY(bool enabled MEMBER enabled CONSTANT)
  public:
    double blurSigma = 0;
    QColor tint, border, highlight, shadow;
    double radius = 0;
    bool enabled = true;

    static QelGlass builtIn(Brightness brightness);
    QelGlass lerp(const QelGlass& other, double t) const;
};

}  // namespace corvane::theme
