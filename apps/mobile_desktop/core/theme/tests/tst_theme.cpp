/*
 * Checks the theme library through its public functions, without a GUI application. Palette, glass
 * and profile tests compare built values with literal colours and metrics, while the accent tests
 * run over data tables. The spring tests sample the curves and compare them with direct
 * evaluation. Every test builds its own inputs; only the spring slots behind curveForSpring
 * outlive a test.
 */
#include <QTest>

#include "corvane/theme/qel_colors.h"
#include "corvane/theme/qel_motion.h"
#include "corvane/theme/win_accent.h"
#include "corvane/theme/windows_profile.h"

using namespace corvane::theme;

namespace {
QColor c(quint32 v) {
    return QColor::fromRgba(v);
}
}  // namespace

class TstTheme : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // Half-transparent input must come back with alpha FF and its RGB unchanged.
    void accentIsMadeOpaque() {
        const QelColors p = buildWinQelColors(Brightness::light, c(0x800078D4));
        QCOMPARE(p.accent.rgba(), 0xFF0078D4u);
    }

    void onAccentFollowsLuminance_data() {
        QTest::addColumn<quint32>("accent");
        QTest::addColumn<quint32>("onAccent");
        QTest::newRow("default blue") << 0xFF0078D4u << 0xFFFFFFFFu;
        QTest::newRow("pale yellow") << 0xFFFFE100u << 0xFF000000u;
        QTest::newRow("white") << 0xFFFFFFFFu << 0xFF000000u;
        // Alpha plays no part in the choice: at 0x10 the yellow still gets black, as it does when
        // opaque.
        QTest::newRow("translucent pale keeps its rule") << 0x10FFE100u << 0xFF000000u;
        QTest::newRow("black") << 0xFF000000u << 0xFFFFFFFFu;
    }
    void onAccentFollowsLuminance() {
        QFETCH(quint32, accent);
        QFETCH(quint32, onAccent);
        // The expected foreground is the same in both brightnesses because it is derived from the
        // accent alone.
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            QCOMPARE(buildWinQelColors(b, c(accent)).onAccent.rgba(), onAccent);
        }
    }

    // Spot checks, with translucent entries among them so that a lost alpha byte shows up. Danger
    // must be equal in light and dark.
    void paletteTablesHoldTheirValues() {
        const QelColors l = buildWinQelColors(Brightness::light, kDefaultAccent);
        const QelColors d = buildWinQelColors(Brightness::dark, kDefaultAccent);
        QCOMPARE(l.bg.rgba(), 0xFFF3F3F3u);
        QCOMPARE(d.bg.rgba(), 0xFF202020u);
        QCOMPARE(l.textSecondary.rgba(), 0x9B000000u);
        QCOMPARE(d.hairline.rgba(), 0x15FFFFFFu);
        QCOMPARE(d.warning.rgba(), 0xFFFCE100u);
        QCOMPARE(l.switchTrackOff.rgba(), 0xFFD9D9D9u);
        QCOMPARE(d.menuSurface.rgba(), 0xFF323232u);
        QCOMPARE(l.danger, d.danger);
    }

    // An alpha of 1.0 lifts 0x40 to 0xFF, which scaling the old alpha would not do.
    void withAlphaReplacesAlpha() {
        QCOMPARE(withAlpha(c(0x40FF0000), 1.0).rgba(), 0xFFFF0000u);
        QCOMPARE(withAlpha(c(0x9B000000), 0.0).alpha(), 0);
    }

    // Palettes do not blend here: below 0.5 the first is returned whole, from 0.5 on the second.
    // Without a target the first stays, even at 0.9.
    void colorsExtSwitchesWholeAtMidpoint() {
        const QelColorsExt a{buildWinQelColors(Brightness::light, kDefaultAccent)};
        const QelColorsExt b{buildWinQelColors(Brightness::dark, kDefaultAccent)};
        QCOMPARE(a.lerp(&b, 0.49), a.colors);
        QCOMPARE(a.lerp(&b, 0.5), b.colors);
        QCOMPARE(a.lerp(nullptr, 0.9), a.colors);
    }

    void glassBlendsAndStaysEnabled() {
        const QelGlass l = QelGlass::builtIn(Brightness::light);
        QelGlass d = QelGlass::builtIn(Brightness::dark);
        // Switched off at one end to show that the blend ignores the flag.
        d.enabled = false;
        const QelGlass mid = l.lerp(d, 0.5);
        // Halfway between the light radius 20 and the dark radius 24.
        QCOMPARE(mid.radius, 22.0);
        QVERIFY(mid.enabled);
    }

    void themeWithoutExtensionReadsFallback() {
        QelThemeData t = buildWinTheme(Brightness::dark, kDefaultAccent);
        // Dropping the palette leaves brightness dark, yet the colours must now come from the
        // fallback table.
        t.colorsExt.reset();
        QCOMPARE(qelOf(t).bg.rgba(), 0xFF0A0E14u);
        QCOMPARE(qelOf(t).accent.rgba(), 0xFF00B8D4u);
    }

    void profileMetrics() {
        const QelAppBarMetrics m = WindowsProfile::appBar();
        QCOMPARE(m.height, 56.0);
        QCOMPARE(m.titleSize, 20.0);
        QCOMPARE(m.titleWeight, 600);
        QVERIFY(!m.translucent && !m.largeTitles && !m.glassLeadingButton &&
                !m.centerTitleWithBack);
        QVERIFY(m.glyphLeading());
        QCOMPARE(WindowsProfile::card().radius, 8.0);
        QCOMPARE(*WindowsProfile::captionButtonsInset(), 140.0);
        const QelAppBarMetrics copy = m.copyWith({.height = 40.0});
        QCOMPARE(copy.height, 40.0);
        // The weight of 600 is this profile's override, so its survival shows that copyWith starts
        // from m.
        QCOMPARE(copy.titleWeight, 600);
    }

    void buildThemeSubstitutesDefaultAccent() {
        const QelThemeData t = WindowsProfile::buildTheme(Brightness::light, std::nullopt);
        QCOMPARE(qelOf(t).accent.rgba(), 0xFF0078D4u);
        QCOMPARE(qelOf(t).onAccent.rgba(), 0xFFFFFFFFu);
    }

    void cardHairlineOnlyInLight() {
        QVERIFY(qelCardHairline(buildWinTheme(Brightness::light, kDefaultAccent)));
        QVERIFY(!qelCardHairline(buildWinTheme(Brightness::dark, kDefaultAccent)));
        // 2B2B2B is the dark plain surface; the raised one would give 323232.
        QCOMPARE(qelCard(buildWinTheme(Brightness::dark, kDefaultAccent)).rgba(), 0xFF2B2B2Bu);
    }

    void stockControlStates() {
        const QelThemeData t = buildWinTheme(Brightness::light, kDefaultAccent);
        const QelColors p = qelOf(t);
        QCOMPARE(t.switchThumb(false, true), p.textSecondary);  // disabled wins over on
        // The expected alpha goes through withAlpha as well, so both sides round 0.3 in the same
        // way.
        QCOMPARE(t.switchTrack(false, true).alpha(), withAlpha(p.textSecondary, 0.3).alpha());
        // rgb() leaves alpha out, which confines this check to the hue.
        QCOMPARE(t.switchTrack(false, true).rgb(), p.textSecondary.rgb());
        QCOMPARE(t.scrollThumb(true, true).alpha(),
                 withAlpha(p.textSecondary, 0.8).alpha());  // dragged wins over hovered
        QCOMPARE(t.scrollThumb(false, true).alpha(), withAlpha(p.textSecondary, 0.6).alpha());
    }

    void pageGutter() {
        // The two widths sit on either side of the inclusive limit.
        QCOMPARE(QelBreakpoints::pageGutter(1023.9), 16.0);
        QCOMPARE(QelBreakpoints::pageGutter(1024.0), 24.0);
    }

    void springCurveStaysInRange() {
        for (const Spring& s : {QelMotion::kEntrance, QelMotion::kPress}) {
            QCOMPARE(QelMotion::springCurveValue(s, 0.0), 0.0);
            // Holds because springPosition snaps a settled spring to 1 and the clamp cuts anything
            // above it.
            QCOMPARE(QelMotion::springCurveValue(s, 1.0), 1.0);
            double last = 0;
            // Steps of 0.01 are 12 ms of spring time; the last sample falls on progress 1.
            for (int i = 0; i <= 100; ++i) {
                const double v = QelMotion::springCurveValue(s, i / 100.0);
                QVERIFY(v >= 0.0 && v <= 1.0);
                last = v;
            }
            QCOMPARE(last, 1.0);
        }
        // A soft spring overshoots; the curve's clamp cuts it.
        const Spring soft{1.0, 100.0, 5.0};
        // Damping squared is 25 against 4 * 1 * 100 = 400, so this spring oscillates. Its first
        // peak, about 1.44, comes near 0.32 s.
        QVERIFY(QelMotion::springPosition(soft, 0.315) > 1.4);
        // Dividing by 1.2 cancels the curve's time scaling and samples the same instant.
        QCOMPARE(QelMotion::springCurveValue(soft, 0.315 / 1.2), 1.0);
    }

    void curveForSpringEvaluatesTheSpring() {
        const QEasingCurve press = QelMotion::curveForSpring(QelMotion::kPress);
        const QEasingCurve entrance = QelMotion::curveForSpring(QelMotion::kEntrance);
        QCOMPARE(press.valueForProgress(0.1), QelMotion::springCurveValue(QelMotion::kPress, 0.1));
        QCOMPARE(entrance.valueForProgress(0.1),
                 QelMotion::springCurveValue(QelMotion::kEntrance, 0.1));
        // Guards against both springs being served by the same slot function.
        QVERIFY(press.valueForProgress(0.1) != entrance.valueForProgress(0.1));
    }

    void accentFromChannelValue_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<quint32>("expected");  // 0 = none
        QTest::newRow("default accent") << QVariant(0x00D47800) << 0xFF0078D4u;
        QTest::newRow("pure red") << QVariant(0x000000FF) << 0xFFFF0000u;
        QTest::newRow("pure blue") << QVariant(0x00FF0000) << 0xFF0000FFu;
        QTest::newRow("whole double") << QVariant(double(0x00D47800)) << 0xFF0078D4u;
        // One above the largest accepted value, 0xFFFFFF.
        QTest::newRow("too large") << QVariant(0x01000000) << 0u;
        QTest::newRow("negative") << QVariant(-1) << 0u;
        // QVariant could convert this text to 255, so the refusal must come from the type check.
        QTest::newRow("text") << QVariant(QStringLiteral("255")) << 0u;
        QTest::newRow("null") << QVariant() << 0u;
        QTest::newRow("fraction") << QVariant(1.5) << 0u;
    }
    void accentFromChannelValue() {
        QFETCH(QVariant, value);
        QFETCH(quint32, expected);
        const auto got = WinAccent::fromRgb(value);
        // Zero can stand for no colour because an accepted accent has alpha FF and its rgba is
        // never 0.
        if (expected == 0) {
            QVERIFY(!got.has_value());
        } else {
            QVERIFY(got.has_value());
            QCOMPARE(got->rgba(), expected);
        }
    }
};

QTEST_GUILESS_MAIN(TstTheme)
#include "tst_theme.moc"
