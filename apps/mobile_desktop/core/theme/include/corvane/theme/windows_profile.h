/*
 * Describes the Windows look as plain value structs: sizes and switches per component, plus a
 * theme with the colours stock controls draw with. The metrics structs are gadgets whose CONSTANT
 * properties QML can read but not write. WindowsProfile hands metrics out by value and builds
 * themes, while the free functions at the end derive palette, card and glass values from a theme.
 * Where a getter returns {}, the member defaults here are the values in use.
 */
#pragma once

#include <QColor>
#include <QObject>
#include <optional>

#include "corvane/theme/qel_colors.h"

namespace corvane::theme {

// Q_ENUM needs a class with a meta-object, so the enum sits in this gadget; the alias below gives
// C++ code the short name.
class QelLeadingStyleNs {
    Q_GADGET
  public:
    enum class QelLeadingStyle { glyph, chevron };
    Q_ENUM(QelLeadingStyle)
};
using QelLeadingStyle = QelLeadingStyleNs::QelLeadingStyle;

struct QelAppBarMetrics {
    Q_GADGET
    Q_PROPERTY(double height MEMBER height CONSTANT)
    Q_PROPERTY(double titleSize MEMBER titleSize CONSTANT)
    Q_PROPERTY(int titleWeight MEMBER titleWeight CONSTANT)
    Q_PROPERTY(double actionTextSize MEMBER actionTextSize CONSTANT)
    Q_PROPERTY(int actionTextWeight MEMBER actionTextWeight CONSTANT)
    Q_PROPERTY(bool translucent MEMBER translucent CONSTANT)
    Q_PROPERTY(bool centerTitleWithBack MEMBER centerTitleWithBack CONSTANT)
    Q_PROPERTY(bool largeTitles MEMBER largeTitles CONSTANT)
    Q_PROPERTY(bool glyphLeading READ glyphLeading CONSTANT)
    Q_PROPERTY(bool glassLeadingButton MEMBER glassLeadingButton CONSTANT)
  public:
    double height = 56.0;
    double titleSize = 20.0;
    // Weights use the 100 to 900 scale of QFont, where 400 is normal and 700 is bold.
    int titleWeight = 700;
    double actionTextSize = 14.0;
    int actionTextWeight = 500;
    bool translucent = false;
    bool centerTitleWithBack = false;
    bool largeTitles = false;
    // Not a property itself: QML sees it only through glyphLeading.
    QelLeadingStyle leadingStyle = QelLeadingStyle::glyph;
    bool glassLeadingButton = false;

    // Reduces the style to a yes or no. A style added to the enum would read as false here, just
    // like chevron.
    bool glyphLeading() const { return leadingStyle == QelLeadingStyle::glyph; }

    // An empty field is distinct from a real value, so false for glassLeadingButton can be told
    // from "not given". Metrics missing from this struct cannot be passed to copyWith.
    struct Changes {
        std::optional<double> height = std::nullopt;
        std::optional<double> titleSize = std::nullopt;
        std::optional<int> titleWeight = std::nullopt;
        std::optional<bool> glassLeadingButton = std::nullopt;
    };
    // Const and returning by value: the metrics it is called on stay as they are.
    QelAppBarMetrics copyWith(const Changes& ch) const;
};

struct QelCardMetrics {
    Q_GADGET
    Q_PROPERTY(double radius MEMBER radius CONSTANT)
    Q_PROPERTY(double hairlineWidth MEMBER hairlineWidth CONSTANT)
    Q_PROPERTY(bool hairlineInLight MEMBER hairlineInLight CONSTANT)
    Q_PROPERTY(bool elevated MEMBER elevated CONSTANT)
  public:
    // Separate from cardRadius in QelThemeData, which defaults to 8; changing one does not move
    // the other.
    double radius = 12.0;
    double hairlineWidth = 1.0;
    bool hairlineInLight = true;
    bool elevated = false;
};

// WindowsProfile::control() returns these defaults untouched, so an edit here changes the result
// directly. Buttons and search fields have their own members even where the numbers agree, such as
// the height of 32.
struct QelControlMetrics {
    Q_GADGET
    Q_PROPERTY(double primaryRadius MEMBER primaryRadius CONSTANT)
    Q_PROPERTY(double buttonRadius MEMBER buttonRadius CONSTANT)
    Q_PROPERTY(double buttonHeight MEMBER buttonHeight CONSTANT)
    Q_PROPERTY(double buttonPaddingX MEMBER buttonPaddingX CONSTANT)
    Q_PROPERTY(double buttonTextSize MEMBER buttonTextSize CONSTANT)
    Q_PROPERTY(double searchRadius MEMBER searchRadius CONSTANT)
    Q_PROPERTY(double searchHeight MEMBER searchHeight CONSTANT)
    Q_PROPERTY(double searchTextSize MEMBER searchTextSize CONSTANT)
    Q_PROPERTY(bool searchLiveClear MEMBER searchLiveClear CONSTANT)
  public:
    double primaryRadius = 10.0;
    double buttonRadius = 4.0;
    double buttonHeight = 32.0;
    double buttonPaddingX = 11.0;
    double buttonTextSize = 14.0;
    double searchRadius = 4.0;
    double searchHeight = 32.0;
    double searchTextSize = 14.0;
    bool searchLiveClear = true;
};

struct QelDialogMetrics {
    Q_GADGET
    Q_PROPERTY(double radius MEMBER radius CONSTANT)
    Q_PROPERTY(double barrierOpacity MEMBER barrierOpacity CONSTANT)
    Q_PROPERTY(double maxWidth MEMBER maxWidth CONSTANT)
  public:
    double radius = 8.0;
    // A fraction of full opacity, where 1 would be solid.
    double barrierOpacity = 0.35;
    double maxWidth = 448.0;
};

struct QelSidebarMetrics {
    Q_GADGET
    Q_PROPERTY(double expandedWidth MEMBER expandedWidth CONSTANT)
  public:
    double expandedWidth = 240.0;
};

// Reaches callers through WindowsProfile::emptyState() with exactly these defaults.
struct QelEmptyStateMetrics {
    Q_GADGET
    Q_PROPERTY(double iconSize MEMBER iconSize CONSTANT)
    Q_PROPERTY(double titleSize MEMBER titleSize CONSTANT)
    Q_PROPERTY(double messageSize MEMBER messageSize CONSTANT)
  public:
    double iconSize = 32.0;
    double titleSize = 15.0;
    double messageSize = 12.0;
};

// What the stock controls of a theme draw with.
struct QelThemeData {
    // A default-constructed theme is light, carries no palette, and its QColor members are invalid
    // until they are filled in.
    Brightness brightness = Brightness::light;
    std::optional<QelColorsExt> colorsExt;  // themes of buildWinTheme always carry it
    QString fontFamily;
    QString fontFallback;
    QColor hoverColor;
    QColor cardColor;
    double cardRadius = 8.0;
    QColor outlinedButtonBackground;
    QColor inputFill;
    QColor tooltipBackground;
    QColor dialogBackground;
    QColor popupMenuBackground;
    // The colour functions take the control's state as arguments, so the theme stores none and one
    // theme can serve many controls.
    QColor switchThumb(bool enabled, bool on) const;
    QColor switchTrack(bool enabled, bool on) const;
    QColor scrollThumb(bool dragged, bool hovered) const;
    // Takes hover and drag as one flag, unlike scrollThumb, so the caller must combine them:
    // either one widens the bar from 4 to 8.
    double scrollThickness(bool hoveredOrDragged) const { return hoveredOrDragged ? 8.0 : 4.0; }
};

// Needs an actual colour; only WindowsProfile::buildTheme accepts a missing accent.
QelThemeData buildWinTheme(Brightness brightness, const QColor& accent);

namespace QelBreakpoints {
// Left and right margin of page content.
double pageGutter(double width);
}  // namespace QelBreakpoints

// The value reads as alpha, red, green, blue: FF is opaque, then 00, 78 and D4. fromRgba keeps the
// alpha byte, which fromRgb would ignore.
inline const QColor kDefaultAccent = QColor::fromRgba(0xFF0078D4);

// The one platform profile.
class WindowsProfile {
  public:
    static QelAppBarMetrics appBar();
    static QelCardMetrics card();
    // The empty braces keep every member default, for example buttonHeight 32 and searchRadius 4.
    static QelControlMetrics control() { return {}; }
    static QelDialogMetrics dialog() { return {}; }
    static QelSidebarMetrics sidebar() { return {}; }
    static QelEmptyStateMetrics emptyState() { return {}; }
    // Holds a value on this profile, but the optional type still makes callers allow for none.
    static std::optional<double> captionButtonsInset() { return 140.0; }
    // An empty accent is valid input, so a colour has to be settled on before buildWinTheme can be
    // called.
    static QelThemeData buildTheme(Brightness brightness, std::optional<QColor> accent);
    // Framed text fields on Windows always take radius 4.
    static double fieldRadius(double /*requested*/) { return 4.0; }
};

// The palette of a theme; the fallback when it carries none.
QelColors qelOf(const QelThemeData& theme);
QColor qelCard(const QelThemeData& theme);
// Says only whether the line is drawn; its width is hairlineWidth in QelCardMetrics.
bool qelCardHairline(const QelThemeData& theme);
// Returned by value, so a caller may adjust its copy without touching the theme.
QelGlass qelGlass(const QelThemeData& theme);

}  // namespace corvane::theme
