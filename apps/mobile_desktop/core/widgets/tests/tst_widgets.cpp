/*
 * Tests the widget helpers: parsing through data tables, icon addresses and SVG tinting by pixel,
 * calls by method name on a fake host, and the theme cross-over. QtTest runs the private slots,
 * and one whose name ends in _data fills the rows for its namesake, which fetches them by column
 * name.
 */
#include <QGuiApplication>
#include <QTest>

#include "qel_icon_provider.h"
#include "qel_theme_qml.h"
#include "qel_util.h"
#include "window_calls.h"

using namespace corvane::widgets;

namespace {
// A host stand-in whose methods answer in the types a host may use.
class FakeControls : public QObject {
    Q_OBJECT
  public:
    int calls = 0;
    Q_INVOKABLE int getAccentColor() {
        ++calls;
        return 0x00D47800;
    }
    Q_INVOKABLE bool isMaximized() { return true; }
    Q_INVOKABLE void minimize() { ++calls; }
};
}  // namespace

class TstWidgets : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void platformParse_data() {
        QTest::addColumn<QString>("os");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<QString>("expected");
        QTest::newRow("windows any case") << u"WinDows"_qs << QString() << u"windows"_qs;
        QTest::newRow("mac_os with blanks") << u"  mac_os "_qs << QString() << u"macos"_qs;
        // The hint matches in lower case with its hyphen kept, as "desktop-ab12".
        QTest::newRow("empty, desktop- hint") << QString() << u"DESKTOP-AB12"_qs << u"windows"_qs;
        QTest::newRow("empty, no hint") << QString() << QString() << u"unknown"_qs;
        QTest::newRow("r with win hint") << u"r"_qs << u"Win-Laptop"_qs << u"windows"_qs;
        QTest::newRow("harmonyos") << u"harmonyos"_qs << QString() << u"harmonyos"_qs;
        // Blanks are dropped, giving "android14", which equals no keyword; this pins down that a
        // prefix is not enough.
        QTest::newRow("version behind the word") << u"android 14"_qs << QString() << u"unknown"_qs;
        QTest::newRow("hyphenated one-ui") << u"One-UI"_qs << QString() << u"samsung"_qs;
    }
    void platformParse() {
        QFETCH(QString, os);
        QFETCH(QString, hint);
        QFETCH(QString, expected);
        // Comparing names instead of enum values makes a failure readable and covers the name
        // lookup too.
        QCOMPARE(devicePlatformName(parseDevicePlatform(os, hint)), expected);
    }

    void platformAssetsAndLabels() {
        QCOMPARE(devicePlatformAssetPath(DevicePlatform::android, true),
                 u"assets/icons/platform/android-light.svg"_qs);
        QCOMPARE(devicePlatformAssetPath(DevicePlatform::android, false),
                 u"assets/icons/platform/android.svg"_qs);
        QCOMPARE(devicePlatformAssetPath(DevicePlatform::harmonyos, false),
                 u"assets/icons/platform/unknown.svg"_qs);
        // The label stays specific although the icon above falls back to the unknown one.
        QCOMPARE(devicePlatformLabel(DevicePlatform::harmonyos), u"鸿蒙设备"_qs);
    }

    void fileGlyph_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("glyph");
        QTest::newRow("upper JPG") << u"IMG_1.JPG"_qs << int(QelFileTypeGlyph::image);
        QTest::newRow("several dots") << u"a.tar.mp4"_qs << int(QelFileTypeGlyph::video);
        QTest::newRow("no dot") << u"README"_qs << int(QelFileTypeGlyph::sheet);
        QTest::newRow("ends in dot") << u"name."_qs << int(QelFileTypeGlyph::sheet);
        QTest::newRow("Opus") << u"song.Opus"_qs << int(QelFileTypeGlyph::audio);
    }
    void fileGlyph() {
        QFETCH(QString, name);
        QFETCH(int, glyph);
        QCOMPARE(int(qelFileTypeGlyphForName(name)), glyph);
    }

    // The brand mark is drawn in its own colours: asking without a tint (a
    // transparent colour) must not paint it away.
    void untintedIconsKeepTheirColours() {
        corvane::widgets::QelThemeQml theme;
        const QString path = u"assets/icons/brand/logomark-dark.svg"_qs;
        QVERIFY(!theme.iconSource(path, QColor(Qt::transparent)).contains(u'?'));
        // A default QColor is invalid rather than transparent, so a check of alpha alone would not
        // cover it.
        QVERIFY(!theme.iconSource(path, QColor()).contains(u'?'));
        // The tint is written as alpha, red, green and blue in lower-case hex.
        QVERIFY(theme.iconSource(path, QColor::fromRgba(0xFFC42B1C)).endsWith(u"?c=ffc42b1c"_qs));
    }

    void everyAssetRendersTinted() {
        // Registers the icons explicitly, since resources in a static library may not register
        // themselves; without them the ":/" paths would not resolve.
        Q_INIT_RESOURCE(corvane_icons);
        const QStringList paths{
            u":/assets/icons/ui/shield-light.svg"_qs, u":/assets/icons/nav/devices.svg"_qs,
            u":/assets/icons/platform/unknown.svg"_qs, u":/assets/icons/filetype/doc-sheet.svg"_qs,
            u":/assets/icons/brand/logomark-dark.svg"_qs};
        // One asset is taken from each icon folder. Both conditions are needed: an empty image
        // would pass the colour check, and an untinted one would pass the painted check.
        for (const QString& p : paths) {
            const QImage img = renderTintedSvg(p, QSize(32, 32), QColor::fromRgba(0xFFC42B1C));
            bool painted = false;
            bool onlyTint = true;
            for (int y = 0; y < img.height(); ++y) {
                for (int x = 0; x < img.width(); ++x) {
                    const QColor px = img.pixelColor(x, y);
                    if (px.alpha() == 0)
                        continue;
                    painted = true;
                    // Only fully opaque pixels are compared. Smoothed edges are partly
                    // transparent, and rounding may shift their colour slightly.
                    if (px.alpha() == 255 &&
                        (px.red() != 0xC4 || px.green() != 0x2B || px.blue() != 0x1C))
                        onlyTint = false;
                }
            }
            QVERIFY2(painted, qPrintable(p));
            QVERIFY2(onlyTint, qPrintable(p));
        }
    }

    void windowMethodsOfAnyReturnType() {
        FakeControls fake;
        QCOMPARE(callWindowMethod(&fake, "getAccentColor")->toInt(), 0x00D47800);
        QCOMPARE(callWindowMethod(&fake, "isMaximized")->toBool(), true);
        // A void method has no value to compare, so success shows only in the optional being
        // filled. A missing method and a null object leave it empty.
        QVERIFY(callWindowMethod(&fake, "minimize").has_value());
        QVERIFY(!callWindowMethod(&fake, "drag").has_value());
        QVERIFY(!callWindowMethod(nullptr, "drag").has_value());
    }

    // Light to dark crosses over in 200 ms; stepped by hand, never waited for.
    void themeChangeFades() {
        corvane::widgets::QelThemeQml theme;
        theme.setMode(corvane::widgets::QelThemeQml::Dark);  // while starting: no fade
        QCOMPARE(theme.themeFade()->state(), QAbstractAnimation::Stopped);
        // The event loop has to turn once before fades are expected; the change before it counts
        // as start-up.
        QCoreApplication::processEvents();
        theme.setMode(corvane::widgets::QelThemeQml::Light);
        QVariantAnimation* fade = theme.themeFade();
        // Finishes a fade to light if one began, so the colour read next is the final light one
        // and not a blend. Reaching the full duration also stops the animation.
        if (fade->state() != QAbstractAnimation::Stopped)
            fade->setCurrentTime(fade->duration());
        const QColor light = theme.qel().bg;
        theme.setMode(corvane::widgets::QelThemeQml::Dark);
        QCOMPARE(fade->state(), QAbstractAnimation::Running);
        QCOMPARE(fade->duration(), 200);
        // Pausing keeps real time from moving the fade, while setCurrentTime still works, so the
        // colours read below do not depend on machine speed.
        fade->pause();
        fade->setCurrentTime(0);
        QCOMPARE(theme.qel().bg, light);
        QVERIFY(!theme.light());  // icons and flags switch at once
        fade->setCurrentTime(100);
        // Halfway through the 200 ms. The test asks only for a lightness strictly between both
        // ends, not an exact colour, so the easing may change.
        const QColor middle = theme.qel().bg;
        fade->setCurrentTime(200);
        QCOMPARE(fade->state(), QAbstractAnimation::Stopped);
        const QColor dark = theme.qel().bg;
        QVERIFY(dark != light);
        QVERIFY(middle.lightness() < light.lightness());
        QVERIFY(middle.lightness() > dark.lightness());
        // A change that keeps the brightness does not fade.
        theme.setMode(corvane::widgets::QelThemeQml::Dark);
        // With the mode fixed to Dark the system preference has no say in light(), so flipping it
        // must not start a fade.
        theme.setSystemDark(!theme.systemDark());
        QCOMPARE(fade->state(), QAbstractAnimation::Stopped);
    }
};

// Supplies main() and the application object. The .moc include below is needed because the
// Q_OBJECT classes are declared in this source file.
QTEST_MAIN(TstWidgets)
#include "tst_widgets.moc"
