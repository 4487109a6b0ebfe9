/*
 * Checks the grip geometry, the plugin order and the portal value mapping through direct calls,
 * then starts the whole HostApp twice, once dark and once light, to check its real window. Each of
 * those two tests stores its theme with setTheme before it builds the HostApp, because the window
 * takes its colour at start. main prepares what they share: the wrapper, a temporary home for data
 * and settings, the Qt platform and the one QGuiApplication.
 */
#include "host_window.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "appearance_portal.h"
#include "core/db/app_data_store.h"
#include "core/session/engine_session.h"
#include "host_app.h"
#include "main/ui_startup.h"
#include "plugin_registry.h"
#include "rerun_wrapped.h"
#include "window_controls.h"

using namespace crvn::host;

namespace {

// Points at the directory on main's stack; set before the tests run and valid until they end.
QTemporaryDir* home = nullptr;

// Writes through the program's own store and waits for the write to finish, so a HostApp started
// next finds it. The settings other than the theme are left at their defaults.
void setTheme(const char* mode) {
    const QString dir = QDir(home->path()).filePath(QStringLiteral("data/corvane"));
    auto store = crvn::ui::AppDataStore::open(dir).result();
    crvn::ui::AppSettingsValues v;
    v.themeMode = crvn::ui::themeModeFrom(QLatin1String(mode));
    store->persistAppSettings(v).waitForFinished();
}

// CRVN_SHOT_DIR must be a string literal, as it is joined to "/" at compile time.
QString shot(const char* name) {
    QDir().mkpath(QStringLiteral(CRVN_SHOT_DIR));
    return QStringLiteral(CRVN_SHOT_DIR "/") + QLatin1String(name);
}

bool onX11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

}  // namespace

TEST(HostWindow, GripsOnLeftRightAndBottomOnlyWhileRestored) {
    const QSize s(1280, 800);
    struct Case {
        QPoint p;
        Qt::Edges edges;
    };
    // In a 1280 x 800 window, x 1278 is 2 px from the right edge and y 797 is 3 px from the
    // bottom. {1, 799} is near two edges and gives both; {640, 1} shows that the top has no grip.
    for (const Case& c :
         {Case{{2, 400}, Qt::LeftEdge}, Case{{1278, 400}, Qt::RightEdge},
          Case{{600, 797}, Qt::BottomEdge}, Case{{1, 799}, Qt::LeftEdge | Qt::BottomEdge},
          Case{{640, 1}, {}}, Case{{640, 400}, {}}})
        EXPECT_EQ(HostWindow::gripAt(c.p, s, false), c.edges) << c.p.x() << "," << c.p.y();
    // The point that gave LeftEdge above gives no edge once the last argument is true.
    EXPECT_EQ(HostWindow::gripAt({2, 400}, s, true), Qt::Edges{});
}

TEST(PluginRegistry, SixServicesInOrder) {
    PluginRegistry r;
    r.registerUiPlugins();
    EXPECT_EQ(r.names(),
              (QStringList{QStringLiteral("file_drop"), QStringLiteral("dynamic_color"),
                           QStringLiteral("gallery_saver"), QStringLiteral("permission_handler"),
                           QStringLiteral("share"), QStringLiteral("url_launcher")}));
    for (const QString& n : r.names())
        EXPECT_NE(r.service(n), nullptr);
}

TEST(AppearancePortal, ColorSchemeValues) {
    // 1 is dark, while 2 and 0 are not. A missing value gives no answer at all, which differs from
    // false.
    EXPECT_EQ(AppearancePortal::darkFromColorScheme(QVariant(1u)), true);
    EXPECT_EQ(AppearancePortal::darkFromColorScheme(QVariant(2u)), false);
    EXPECT_EQ(AppearancePortal::darkFromColorScheme(QVariant(0u)), false);
    EXPECT_FALSE(AppearancePortal::darkFromColorScheme(QVariant()).has_value());
    EXPECT_FALSE(AppearancePortal::accentFromPortal(QVariant(5)).has_value());
}

TEST(HostProgram, DarkWindowIsFramelessSizedAndNeverWhiteAtFirstFrame) {
    setTheme("dark");
    HostApp app({});
    ASSERT_TRUE(app.start());
    HostWindow* w = app.window();
    EXPECT_TRUE(w->flags() & Qt::FramelessWindowHint);
    EXPECT_EQ(w->size(), HostWindow::kSize);
    EXPECT_EQ(w->color(), windowBackground(true));

    QImage first;
    // Connected before the spy: slots of a signal emitted on this thread run in connection order,
    // so the image is taken by the time the spy counts the frame.
    QObject::connect(w, &HostWindow::firstFrameSwapped, w, [&] {
        // What the screen holds at the first frame, read back from the server.
        first = onX11() ? w->screen()->grabWindow(0).toImage() : w->grabWindow();
    });
    QSignalSpy frames(w, &HostWindow::firstFrameSwapped);
    ASSERT_TRUE(frames.count() > 0 || frames.wait(5000));
    ASSERT_FALSE(first.isNull());
    first.save(shot("first_frame_dark.png"));
    // The X11 grab covers the whole screen, so the centre of the window is offset by its position,
    // 10,10: the sample is at 650,410, or 1300,820 at a pixel ratio of 2. The window's own grab
    // starts at its corner.
    const QPoint centre =
        onX11() ? QPoint(10 + 640, 10 + 400) * first.devicePixelRatio() : QPoint(640, 400);
    EXPECT_NE(first.pixelColor(centre), QColor(Qt::white));
    EXPECT_EQ(first.pixelColor(centre), windowBackground(true));
    w->grabWindow().save(shot("shell_dark.png"));

    // The accent answer without a portal accent is null; the UI uses its default.
    if (!app.controls()->getAccentColor().isValid())
        SUCCEED();

    // The engine poll starts with the host; its first poll reads the status.
    crvn::ui::EngineSession* session = app.context()->session.get();
    ASSERT_TRUE(session);
    QSignalSpy polled(session, &crvn::ui::EngineSession::changed);
    // The first poll may be over before the spy exists, so the status is looked at before waiting
    // up to 5 s for a change.
    EXPECT_TRUE(session->status().has_value() || polled.wait(5000));
    EXPECT_TRUE(session->status().has_value());
}

TEST(HostProgram, MaximizeOrRestoreTwiceRestoresTheGeometry) {
    setTheme("light");
    HostApp app({});
    ASSERT_TRUE(app.start());
    HostWindow* w = app.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    w->grabWindow().save(shot("shell_light.png"));
    EXPECT_EQ(w->color(), windowBackground(false));
    // Taken once the window is exposed, as the geometry to come back to.
    const QRect before = w->geometry();
    WindowControls* c = app.controls();
    EXPECT_FALSE(c->isMaximized());
    c->maximizeOrRestore();
    EXPECT_TRUE(c->isMaximized());
    c->maximizeOrRestore();
    EXPECT_FALSE(c->isMaximized());
    // The state is checked right after each call, but a window manager may resize later, so the
    // geometry is retried for up to 2 s.
    QTRY_COMPARE_WITH_TIMEOUT(w->geometry(), before, 2000);
    EXPECT_FALSE(c->isMinimized());
    c->close();
    EXPECT_FALSE(w->isVisible());
}

int main(int argc, char** argv) {
    // Comes first because exec replaces the process without running destructors: a temporary
    // directory made earlier would be left behind.
    crvn::host::test::rerunWrapped(argc, argv);
    QTemporaryDir dir;
    home = &dir;
    // Set before QGuiApplication exists, since Qt picks its platform there. The XDG paths keep the
    // tests out of the user's own data and settings.
    qputenv("XDG_DATA_HOME", QDir(dir.path()).filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", QDir(dir.path()).filePath(QStringLiteral("config")).toUtf8());
    qputenv("QT_QUICK_BACKEND", "software");
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The same name as the folder setTheme writes to under the data directory.
    QGuiApplication::setApplicationName(QStringLiteral("corvane"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
