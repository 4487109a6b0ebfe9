#include "appearance_portal.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickWindow>
#include <QSignalSpy>

#include "corvane/app/ui_module.h"
#include "main/ui_root.h"
#include "rerun_wrapped.h"
#include "window_controls.h"

using namespace crvn::host;

namespace {

// The fake portal as a process on this test's private session bus.
struct FakePortalProcess {
    QProcess p;
    FakePortalProcess() {
        p.setProgram(QStringLiteral(CRVN_FAKE_PORTAL));
        p.start();
        EXPECT_TRUE(p.waitForStarted());
        while (!p.canReadLine() && p.state() == QProcess::Running)
            p.waitForReadyRead(-1);
        EXPECT_EQ(p.readLine(), QByteArray("ready\n"));
    }
    ~FakePortalProcess() {
        p.closeWriteChannel();
        p.waitForFinished(-1);
    }
};

}  // namespace

TEST(AppearancePortal, WithoutAPortalLightAndNoAccent) {
    AppearancePortal portal;
    WindowControls controls(nullptr, &portal);
    EXPECT_FALSE(portal.portalAnswered());
    EXPECT_FALSE(controls.isDarkMode());
    EXPECT_FALSE(controls.getAccentColor().isValid());
    EXPECT_EQ(portal.accentOrDefault(), QColor(0x00, 0x78, 0xD4));
}

TEST(AppearancePortal, ReadsDarkAndAccent) {
    FakePortalProcess fake;
    AppearancePortal portal;
    WindowControls controls(nullptr, &portal);
    EXPECT_TRUE(portal.portalAnswered());
    EXPECT_TRUE(controls.isDarkMode());
    EXPECT_EQ(controls.getAccentColor(), QVariant(qint32(0x000000FF)));
}

TEST(AppearancePortal, FollowsAccentChanges) {
    FakePortalProcess fake;
    AppearancePortal portal;
    WindowControls controls(nullptr, &portal);
    QSignalSpy changed(&controls, &WindowControls::accentChanged);
    fake.p.write("0 0 1\n");
    ASSERT_TRUE(changed.wait(10000));
    EXPECT_EQ(changed.takeFirst().at(0), QVariant(qint32(0x00FF0000)));

    // Out of range means the user chose none: the last colour stays.
    fake.p.write("-1 -1 -1\n");
    fake.p.write("0 1 0\n");
    ASSERT_TRUE(changed.wait(10000));
    EXPECT_EQ(changed.takeFirst().at(0), QVariant(qint32(0x0000FF00)));
    EXPECT_TRUE(changed.isEmpty());
}

// The system accent reaches the UI's palette through the window controls, at
// start and when the user picks another one.
TEST(AppearancePortal, TheAccentReachesTheThemeThroughTheWindowControls) {
    FakePortalProcess fake;
    AppearancePortal portal;
    WindowControls controls(nullptr, &portal);
    QQmlEngine qml;
    corvane::app::prepareEngine(qml);
    QQuickWindow window;
    window.resize(1280, 800);
    const QVariantMap props{
        {QStringLiteral("windowControls"), QVariant::fromValue<QObject*>(&controls)}};
    const crvn::ui::LoadedRoot root = crvn::ui::loadRoot(qml, window, props);
    ASSERT_TRUE(root.root) << root.error.toStdString();
    auto accent = [&] {
        QQmlExpression e(qmlContext(root.root), root.root, QStringLiteral("Theme.qel.accent"));
        return e.evaluate().value<QColor>();
    };
    EXPECT_EQ(accent().hue(), 0);  // red, as the portal says
    QSignalSpy changed(&controls, &WindowControls::accentChanged);
    fake.p.write("0 0 1\n");
    ASSERT_TRUE(changed.wait(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(accent().hue(), 240);  // blue
    delete root.root;
}

// In the system theme mode the UI follows the desktop's dark preference
// while it runs: the portal's change reaches the theme through the window
// controls, with no restart.
TEST(AppearancePortal, TheDarkPreferenceReachesTheThemeLive) {
    FakePortalProcess fake;
    AppearancePortal portal;
    WindowControls controls(nullptr, &portal);
    QQmlEngine qml;
    corvane::app::prepareEngine(qml);
    QQuickWindow window;
    window.resize(1280, 800);
    const QVariantMap props{
        {QStringLiteral("windowControls"), QVariant::fromValue<QObject*>(&controls)}};
    const crvn::ui::LoadedRoot root = crvn::ui::loadRoot(qml, window, props);
    ASSERT_TRUE(root.root) << root.error.toStdString();
    auto light = [&] {
        QQmlExpression e(qmlContext(root.root), root.root, QStringLiteral("Theme.light"));
        return e.evaluate().toBool();
    };
    EXPECT_FALSE(light());  // the portal says dark from the start
    QSignalSpy changed(&controls, &WindowControls::darkModeChanged);
    fake.p.write("scheme 2\n");
    ASSERT_TRUE(changed.wait(10000));
    EXPECT_TRUE(light());
    fake.p.write("scheme 1\n");
    ASSERT_TRUE(changed.wait(10000));
    EXPECT_FALSE(light());
    delete root.root;
}

int main(int argc, char** argv) {
    crvn::host::test::rerunWrapped(argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
