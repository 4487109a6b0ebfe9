#include "qel_theme_qml.h"

#include <QFont>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QPalette>
#include <QQmlEngine>

#include "corvane/theme/qel_motion.h"
#include "corvane/theme/win_accent.h"
#include "qel_icon_provider.h"
#include "window_calls.h"

namespace corvane::widgets {

using theme::Brightness;

namespace {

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
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        systemDark_ = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    }
    rebuild();
}

QelThemeQml* QelThemeQml::create(QQmlEngine* qml, QJSEngine*) {
    if (qml != nullptr && qml->imageProvider(QelIconProvider::kId) == nullptr) {
        qml->addImageProvider(QelIconProvider::kId, new QelIconProvider);
    }
    return new QelThemeQml;
}

void QelThemeQml::rebuild() {
    lightTheme_ = theme::WindowsProfile::buildTheme(Brightness::light, accent_);
    darkTheme_ = theme::WindowsProfile::buildTheme(Brightness::dark, accent_);
    Q_EMIT themeChanged();
}

void QelThemeQml::setMode(int mode) {
    if (mode == mode_)
        return;
    mode_ = mode;
    Q_EMIT themeChanged();
}

void QelThemeQml::setSystemDark(bool dark) {
    if (dark == systemDark_)
        return;
    systemDark_ = dark;
    Q_EMIT themeChanged();
}

bool QelThemeQml::light() const {
    if (mode_ == Light)
        return true;
    if (mode_ == Dark)
        return false;
    return !systemDark_;
}

QColor QelThemeQml::hover() const {
    return QColor::fromRgba(light() ? 0x0A000000 : 0x0FFFFFFF);
}

QColor QelThemeQml::press() const {
    return QColor::fromRgba(light() ? 0x14000000 : 0x1AFFFFFF);
}

QString QelThemeQml::fontFamily() const {
    return QStringLiteral("Segoe UI Variable Text");
}
QString QelThemeQml::monoFamily() const {
    return QStringLiteral("IBM Plex Mono");
}

QEasingCurve QelThemeQml::pressCurve() const {
    return theme::QelMotion::curveForSpring(theme::QelMotion::kPress);
}
QEasingCurve QelThemeQml::entranceCurve() const {
    return theme::QelMotion::curveForSpring(theme::QelMotion::kEntrance);
}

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
    if (accentInitialised_ || windowControls == nullptr)
        return;
    accentInitialised_ = true;
    windowControls_ = windowControls;
    const int signal = windowControls->metaObject()->indexOfSignal("accentChanged()");
    const int slot = metaObject()->indexOfSlot("onAccentSignal()");
    if (signal < 0) {
        // A signal with the colour as its argument: take the value it carries.
        const QMetaObject* mo = windowControls->metaObject();
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            if (m.methodType() == QMetaMethod::Signal && m.name() == "accentChanged" &&
                m.parameterCount() == 1) {
                QObject::connect(windowControls, m, this, metaObject()->method(slot));
                break;
            }
        }
    } else {
        QObject::connect(windowControls, windowControls->metaObject()->method(signal), this,
                         metaObject()->method(slot));
    }
    if (const auto reply = callWindowMethod(windowControls, "getAccentColor"))
        applyAccentValue(*reply);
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

QColor QelThemeQml::blend(const QColor& base, const QColor& overlay) const {
    const double a = overlay.alphaF();
    const double b = base.alphaF();
    const double out = a + b * (1.0 - a);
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
    if (tint.isValid())
        id += QStringLiteral("?c=") +
              QString::number(tint.rgba(), 16).rightJustified(8, QLatin1Char('0'));
    return id;
}

}  // namespace corvane::widgets
