#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QEasingCurve>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVariantAnimation>
#include <functional>

#include "corvane/theme/qel_colors.h"
#include "corvane/theme/windows_profile.h"

class QQmlEngine;
class QJSEngine;

namespace corvane::widgets {

// The current theme as QML reads it: palette, card and glass values,
// profile metrics and motion curves. Rebuilt when the mode, the system
// brightness or the accent changes.
class QelThemeQml : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON

    Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY themeChanged)
    Q_PROPERTY(bool systemDark READ systemDark WRITE setSystemDark NOTIFY themeChanged)
    Q_PROPERTY(QColor systemAccent READ systemAccent NOTIFY themeChanged)
    Q_PROPERTY(bool light READ light NOTIFY themeChanged)
    Q_PROPERTY(corvane::theme::QelColors qel READ qel NOTIFY themeChanged)
    Q_PROPERTY(QColor qelCard READ qelCard NOTIFY themeChanged)
    Q_PROPERTY(bool qelCardHairline READ qelCardHairline NOTIFY themeChanged)
    Q_PROPERTY(corvane::theme::QelGlass qelGlass READ qelGlass NOTIFY themeChanged)
    Q_PROPERTY(QColor hover READ hover NOTIFY themeChanged)
    Q_PROPERTY(QColor press READ press NOTIFY themeChanged)
    Q_PROPERTY(QColor inputFill READ inputFill NOTIFY themeChanged)
    Q_PROPERTY(QColor tooltipBackground READ tooltipBackground NOTIFY themeChanged)
    Q_PROPERTY(corvane::theme::QelAppBarMetrics appBar READ appBar CONSTANT)
    Q_PROPERTY(corvane::theme::QelCardMetrics card READ card CONSTANT)
    Q_PROPERTY(corvane::theme::QelControlMetrics control READ control CONSTANT)
    Q_PROPERTY(corvane::theme::QelDialogMetrics dialog READ dialog CONSTANT)
    Q_PROPERTY(corvane::theme::QelSidebarMetrics sidebar READ sidebar CONSTANT)
    Q_PROPERTY(corvane::theme::QelEmptyStateMetrics emptyState READ emptyState CONSTANT)
    Q_PROPERTY(double captionButtonsInset READ captionButtonsInset CONSTANT)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)
    Q_PROPERTY(QEasingCurve pressCurve READ pressCurve CONSTANT)
    Q_PROPERTY(QEasingCurve entranceCurve READ entranceCurve CONSTANT)

  public:
    enum Mode { System = 0, Light = 1, Dark = 2 };
    Q_ENUM(Mode)

    explicit QelThemeQml(QObject* parent = nullptr);
    static QelThemeQml* create(QQmlEngine* qml, QJSEngine* js);

    int mode() const { return mode_; }
    void setMode(int mode);
    bool systemDark() const { return systemDark_; }
    void setSystemDark(bool dark);
    QColor systemAccent() const { return accent_.value_or(QColor()); }
    bool light() const;
    // While the theme changes between light and dark the colours cross over
    // from the old palette to the new one.
    theme::QelColors qel() const;
    QColor qelCard() const;
    bool qelCardHairline() const { return theme::qelCardHairline(current()); }
    theme::QelGlass qelGlass() const { return theme::qelGlass(current()); }
    QColor hover() const;
    QColor press() const;
    QColor inputFill() const { return current().inputFill; }
    QColor tooltipBackground() const { return current().tooltipBackground; }
    theme::QelAppBarMetrics appBar() const { return theme::WindowsProfile::appBar(); }
    theme::QelCardMetrics card() const { return theme::WindowsProfile::card(); }
    theme::QelControlMetrics control() const { return theme::WindowsProfile::control(); }
    theme::QelDialogMetrics dialog() const { return theme::WindowsProfile::dialog(); }
    theme::QelSidebarMetrics sidebar() const { return theme::WindowsProfile::sidebar(); }
    theme::QelEmptyStateMetrics emptyState() const { return theme::WindowsProfile::emptyState(); }
    double captionButtonsInset() const { return *theme::WindowsProfile::captionButtonsInset(); }
    QString fontFamily() const;
    QString monoFamily() const;
    QEasingCurve pressCurve() const;
    QEasingCurve entranceCurve() const;

    // A value from the window-controls channel; true when it set the accent.
    // A value that is no colour leaves the last accent in place.
    Q_INVOKABLE bool applyAccentValue(const QVariant& value);
    // Reads the accent once per run from a window-controls object and follows
    // its accentChanged signal.
    Q_INVOKABLE void initAccent(QObject* windowControls);
    // Takes the system's dark preference from a window-controls object's
    // `darkMode` and follows its changes; null stops following.
    Q_INVOKABLE void followSystemDark(QObject* windowControls);
    Q_INVOKABLE double pageGutter(double width) const;
    Q_INVOKABLE double winCtlContentInset(double width) const { return 140.0 - pageGutter(width); }
    Q_INVOKABLE QColor blend(const QColor& base, const QColor& overlay) const;
    Q_INVOKABLE QColor withAlpha(const QColor& c, double alpha) const {
        return theme::withAlpha(c, alpha);
    }
    Q_INVOKABLE double fieldRadius(double requested) const {
        return theme::WindowsProfile::fieldRadius(requested);
    }
    // The image-provider address of a tinted SVG asset.
    Q_INVOKABLE QString iconSource(const QString& path, const QColor& tint) const;

  Q_SIGNALS:
    void themeChanged();

  private Q_SLOTS:
    void onAccentSignal();
    void onDarkModeSignal();

  public:
    static constexpr int kThemeFadeMs = 200;
    // The cross-over, for tests that step it by hand.
    QVariantAnimation* themeFade() { return &fade_; }

  private:
    void changeTheme(const std::function<void()>& change);
    const theme::QelThemeData& current() const { return light() ? lightTheme_ : darkTheme_; }
    void rebuild();

    int mode_ = System;
    bool systemDark_ = false;
    std::optional<QColor> accent_;
    bool accentInitialised_ = false;
    QObject* windowControls_ = nullptr;
    QPointer<QObject> darkSource_;
    QMetaObject::Connection darkWatch_;
    theme::QelThemeData lightTheme_;
    theme::QelThemeData darkTheme_;
    QVariantAnimation fade_;
    std::optional<theme::QelColors> fadeFrom_;
    QColor fadeFromCard_;
    double fadeT_ = 1.0;
    // The theme chosen while the UI starts is shown at once, never faded in.
    bool fadesEnabled_ = false;
};

}  // namespace corvane::widgets
