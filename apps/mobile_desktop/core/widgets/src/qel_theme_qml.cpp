/*
 * Gives QML the current theme and animates the change between light and dark. Both themes are kept
 * ready, and mode and system darkness decide which one applies. A switch stores the colours shown
 * so far, and the getters then blend from them towards the current theme while the fade runs. The
 * host's window object supplies accent and dark mode, by an initial read and by signals where it
 * has them. Nearly every change reaches QML through themeChanged.
 */
#include "qel_theme_qml.h"

#include <QFont>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPalette>
#include <QQmlEngine>
#include <QTimer>

#include "corvane/theme/qel_motion.h"
#include "corvane/theme/win_accent.h"
#include "qel_icon_provider.h"
#include "window_calls.h"

namespace corvane::widgets {

using theme::Brightness;

namespace {

// Substitutions are process-wide and keyed by family name, so the names must match those that
// fontFamily() and monoFamily() return.
void installFontSubstitutes() {
    // The Windows faces are absent on Linux; Noto carries Latin and CJK.
    QFont::insertSubstitutions(QStringLiteral("Segoe UI Variable Text"),
                               {QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
                                QStringLiteral("Noto Sans CJK SC")});
    QFont::insertSubstitutions(
        QStringLiteral("IBM Plex Mono"),
        {QStringLiteral("Noto Sans Mono"), QStringLiteral("DejaVu Sans Mono")});
}

}  // namespace

QelThemeQml::QelThemeQml(QObject* parent) : QObject(parent) {
    installFontSubstitutes();
    // A palette needs a QGuiApplication, so the guess is skipped without one. It serves until
    // followSystemDark delivers the host's value.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        systemDark_ = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    }
    rebuild();
    connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        fadeT_ = v.toDouble();
        Q_EMIT themeChanged();
    });
    // Fades start only once the event loop runs, so settings applied during startup take effect
    // without an animation.
    QTimer::singleShot(0, this, [this] { fadesEnabled_ = true; });
    connect(&fade_, &QVariantAnimation::finished, this, [this] {
        // Dropping the snapshot makes qel() and qelCard() return the target colours directly.
        fadeFrom_.reset();
        fadeT_ = 1.0;
        Q_EMIT themeChanged();
    });
}

QelThemeQml* QelThemeQml::create(QQmlEngine* qml, QJSEngine*) {
    // The engine owns the provider it is given; the check avoids registering a second one under
    // the same id.
    if (qml != nullptr && qml->imageProvider(QelIconProvider::kId) == nullptr) {
        qml->addImageProvider(QelIconProvider::kId, new QelIconProvider);
    }
    return new QelThemeQml;
}

// Builds both variants, so switching brightness only has to pick one. An unset accent becomes the
// default inside buildTheme.
void QelThemeQml::rebuild() {
    lightTheme_ = theme::WindowsProfile::buildTheme(Brightness::light, accent_);
    darkTheme_ = theme::WindowsProfile::buildTheme(Brightness::dark, accent_);
    Q_EMIT themeChanged();
}

void QelThemeQml::setMode(int mode) {
    if (mode == mode_)
        return;
    changeTheme([&] { mode_ = mode; });
}

void QelThemeQml::setSystemDark(bool dark) {
    if (dark == systemDark_)
        return;
    changeTheme([&] { systemDark_ = dark; });
}

namespace {

QColor mix(const QColor& a, const QColor& b, double t) {
    auto ch = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(float(ch(a.redF(), b.redF())), float(ch(a.greenF(), b.greenF())),
                            float(ch(a.blueF(), b.blueF())), float(ch(a.alphaF(), b.alphaF())));
}

}  // namespace

// Runs the change between two looks at the theme. The colours are captured first, since qel()
// gives the new ones afterwards. During a running fade it returns the blend on screen, so
// switching back midway continues from there without a jump.
void QelThemeQml::changeTheme(const std::function<void()>& change) {
    const bool wasLight = light();
    const theme::QelColors before = qel();
    const QColor beforeCard = qelCard();
    change();
    // Choosing Dark while the system is already dark alters the mode but not the look, so no fade
    // starts.
    if (light() != wasLight && fadesEnabled_) {
        fadeFrom_ = before;
        fadeFromCard_ = beforeCard;
        fadeT_ = 0.0;
        fade_.stop();
        fade_.setStartValue(0.0);
        fade_.setEndValue(1.0);
        fade_.setDuration(kThemeFadeMs);
        fade_.setEasingCurve(QEasingCurve::InOutQuad);
        fade_.start();
    }
    Q_EMIT themeChanged();
}

theme::QelColors QelThemeQml::qel() const {
    // The target is read on every call, so an accent that arrives during a fade is blended in at
    // once. Halfway from light to dark, a bg channel lies midway between 243 and 32, near 138.
    const theme::QelColors to = theme::qelOf(current());
    if (!fadeFrom_ || fadeT_ >= 1.0)
        return to;
    const theme::QelColors& f = *fadeFrom_;
    const double t = fadeT_;
    theme::QelColors c;
    c.bg = mix(f.bg, to.bg, t);
    c.surface = mix(f.surface, to.surface, t);
    c.surfaceRaised = mix(f.surfaceRaised, to.surfaceRaised, t);
    c.hairline = mix(f.hairline, to.hairline, t);
    c.text = mix(f.text, to.text, t);
    c.textSecondary = mix(f.textSecondary, to.textSecondary, t);
    c.accent = mix(f.accent, to.accent, t);
    c.fillSubtle = mix(f.fillSubtle, to.fillSubtle, t);
    c.success = mix(f.success, to.success, t);
    c.warning = mix(f.warning, to.warning, t);
    c.danger = mix(f.danger, to.danger, t);
    c.onAccent = mix(f.onAccent, to.onAccent, t);
    c.scrim = mix(f.scrim, to.scrim, t);
    c.divider = mix(f.divider, to.divider, t);
    c.zebra = mix(f.zebra, to.zebra, t);
    c.switchTrackOff = mix(f.switchTrackOff, to.switchTrackOff, t);
    c.switchThumb = mix(f.switchThumb, to.switchThumb, t);
    c.menuSurface = mix(f.menuSurface, to.menuSurface, t);
    return c;
}

// Cards need a snapshot of their own because light takes them from surfaceRaised and dark from
// surface.
QColor QelThemeQml::qelCard() const {
    const QColor to = theme::qelCard(current());
    return fadeFrom_ && fadeT_ < 1.0 ? mix(fadeFromCard_, to, fadeT_) : to;
}

bool QelThemeQml::light() const {
    if (mode_ == Light)
        return true;
    if (mode_ == Dark)
        return false;
    // Any mode other than Light or Dark follows the system.
    return !systemDark_;
}

QColor QelThemeQml::hover() const {
    return QColor::fromRgba(light() ? 0x0A000000 : 0x0FFFFFFF);
}

// About twice as strong as hover in light mode: alpha 20 against 10 of 255. Both switch at once
// and take no part in the fade.
QColor QelThemeQml::press() const {
    return QColor::fromRgba(light() ? 0x14000000 : 0x1AFFFFFF);
}

QString QelThemeQml::fontFamily() const {
    return QStringLiteral("Segoe UI Variable Text");
}
QString QelThemeQml::monoFamily() const {
    return QStringLiteral("IBM Plex Mono");
}

// This spring and the entrance spring have slots reserved from the start, so repeated reads claim
// no new ones.
QEasingCurve QelThemeQml::pressCurve() const {
    return theme::QelMotion::curveForSpring(theme::QelMotion::kPress);
}
QEasingCurve QelThemeQml::entranceCurve() const {
    return theme::QelMotion::curveForSpring(theme::QelMotion::kEntrance);
}

// Returns whether the value was a usable colour, even if it equals the current accent. A refused
// value leaves the accent as it was.
bool QelThemeQml::applyAccentValue(const QVariant& value) {
    const auto colour = theme::WinAccent::fromRgb(value);
    if (!colour)
        return false;
    if (accent_ != colour) {
        accent_ = colour;
        rebuild();
    }
    return true;
}

void QelThemeQml::initAccent(QObject* windowControls) {
    // The first non-null object wins; later calls do nothing.
    if (accentInitialised_ || windowControls == nullptr)
        return;
    accentInitialised_ = true;
    windowControls_ = windowControls;
    const int signal = windowControls->metaObject()->indexOfSignal("accentChanged()");
    const int slot = metaObject()->indexOfSlot("onAccentSignal()");
    if (signal < 0) {
        // A signal with the colour as its argument: take the value it carries.
        const QMetaObject* mo = windowControls->metaObject();
        // Starts at methodOffset(), so only signals declared by the object's own class are
        // considered, not inherited ones.
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            if (m.methodType() == QMetaMethod::Signal && m.name() == "accentChanged" &&
                m.parameterCount() == 1) {
                // The slot has no parameters, so the argument is dropped and the colour is fetched
                // again with getAccentColor.
                QObject::connect(windowControls, m, this, metaObject()->method(slot));
                break;
            }
        }
    } else {
        QObject::connect(windowControls, windowControls->metaObject()->method(signal), this,
                         metaObject()->method(slot));
    }
    // Asked after connecting, so a change in between is not missed.
    if (const auto reply = callWindowMethod(windowControls, "getAccentColor"))
        applyAccentValue(*reply);
}

void QelThemeQml::followSystemDark(QObject* windowControls) {
    if (windowControls == darkSource_)
        return;
    // Released before the new object is examined; if that is null or has no darkMode property,
    // following stops and the last known state stays.
    QObject::disconnect(darkWatch_);
    darkSource_ = nullptr;
    if (windowControls == nullptr)
        return;
    const QMetaObject* mo = windowControls->metaObject();
    const int index = mo->indexOfProperty("darkMode");
    if (index < 0)
        return;
    // Must be set before onDarkModeSignal() below, which reads from it. Without a notify signal
    // that single read is all there is.
    darkSource_ = windowControls;
    const QMetaProperty dark = mo->property(index);
    if (dark.hasNotifySignal())
        darkWatch_ =
            QObject::connect(windowControls, dark.notifySignal(), this,
                             metaObject()->method(metaObject()->indexOfSlot("onDarkModeSignal()")));
    onDarkModeSignal();
}

void QelThemeQml::onDarkModeSignal() {
    if (darkSource_ != nullptr)
        setSystemDark(darkSource_->property("darkMode").toBool());
}

void QelThemeQml::onAccentSignal() {
    // The signal's argument, when it has one, is not visible to a slot without
    // parameters; ask the host for the colour it now reports.
    if (windowControls_ != nullptr) {
        if (const auto reply = callWindowMethod(windowControls_, "getAccentColor"))
            applyAccentValue(*reply);
    }
}

double QelThemeQml::pageGutter(double width) const {
    return theme::QelBreakpoints::pageGutter(width);
}

// Source-over for colours with unmultiplied alpha. Black at alpha 10 over opaque white gives about
// 245 per channel and stays opaque.
QColor QelThemeQml::blend(const QColor& base, const QColor& overlay) const {
    const double a = overlay.alphaF();
    const double b = base.alphaF();
    const double out = a + b * (1.0 - a);
    // Two fully transparent colours would otherwise lead to a division by zero.
    if (out <= 0.0)
        return QColor(0, 0, 0, 0);
    auto ch = [&](double o, double s) { return (o * a + s * b * (1.0 - a)) / out; };
    return QColor::fromRgbF(static_cast<float>(ch(overlay.redF(), base.redF())),
                            static_cast<float>(ch(overlay.greenF(), base.greenF())),
                            static_cast<float>(ch(overlay.blueF(), base.blueF())),
                            static_cast<float>(out));
}

QString QelThemeQml::iconSource(const QString& path, const QColor& tint) const {
    QString id = QStringLiteral("image://") + QelIconProvider::kId + QLatin1Char('/') + path;
    // A transparent tint is no tint: the asset keeps its own colours (a
    // tint of alpha 0 would paint it away).
    if (tint.isValid() && tint.alpha() > 0)
        id += QStringLiteral("?c=") +
              QString::number(tint.rgba(), 16).rightJustified(8, QLatin1Char('0'));
    return id;
}

}  // namespace corvane::widgets
