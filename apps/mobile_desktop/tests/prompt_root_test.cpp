/*
 * Loads the real QML root in a window and checks three things: that prompts from the engine open
 * the right route or sheet, that the route tracker follows the root navigator, and that loading
 * prints no cycle warnings. In the prompt test, state goes from the scripted engine through a tick
 * of the session to the prompt host, and from there to the QML side. Nothing polls by itself, so a
 * test changes the engine's values, ticks, and then lets the event loop run before it looks. Each
 * test deletes the root itself, ahead of the QML engine and window it lives in.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <cstring>
#include <functional>

#include "core/history/transfer_history.h"
#include "core/route/corvane_route_tracker.h"
#include "core/services/inbound_prompt_host.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "corvane/app/ui_module.h"
#include "main/ui_root.h"
#include "scripted_engine.h"

using namespace crvn::ui;
using crvn::ui::testing::ScriptedEngine;

namespace {

// A timer that never fires: the session polls only when the test calls tick(), so no poll can slip
// in between two checks.
class ByHand final : public PollTimer {
  public:
    void start(std::chrono::milliseconds, std::function<void()>) override {}
    void stop() override {}
};

// Runs what is already queued and what that queues in turn, up to the given number of rounds. It
// does not wait for time to pass, so animations and delays need a loop with a clock instead.
void spin(int rounds = 20) {
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents();
}

}  // namespace

// The real root on a scripted engine: the host's decisions reach the
// navigators and the overlay.
TEST(InboundPromptRoot, AnOfferOpensTheReceiveRouteAndAPairingItsSheetInTheWindow) {
    // Renders without a GPU. The backend is chosen when the first Qt Quick window is created, so
    // the variable has to be set before that.
    qputenv("QT_QUICK_BACKEND", "software");
    // The order of these locals matters: the session keeps using the engine and the stores, and
    // the host uses the session, so each is declared after what it depends on and destroyed before
    // it.
    ScriptedEngine engine;
    engine.statusValue.localId = "self";
    TransferHistoryStore history(nullptr);
    AppSettings settings(nullptr);
    TrustedDeviceStore trusted(nullptr);
    EngineSession::Seams seams;
    seams.timer = std::make_unique<ByHand>();
    EngineSession session(engine, nullptr, history, settings, trusted, std::move(seams));
    InboundPromptHost host(session, engine);

    QQmlEngine qml;
    corvane::app::prepareEngine(qml);
    QQuickWindow window;
    window.resize(1280, 800);
    // The objects are passed as QObject pointers, so the root borrows them and the test goes on
    // owning them.
    const QVariantMap props{{"engineApi", QVariant::fromValue<QObject*>(&engine)},
                            {"engineSession", QVariant::fromValue<QObject*>(&session)},
                            {"appSettings", QVariant::fromValue<QObject*>(&settings)},
                            {"promptHost", QVariant::fromValue<QObject*>(&host)}};
    // A returning user: the splash goes on to the shell, not to onboarding.
    settings.completeOnboarding(false);
    const LoadedRoot root = loadRoot(qml, window, props);
    ASSERT_TRUE(root.root) << root.error.toStdString();
    // The splash waits a moment after the engine answered; no need here.
    if (auto* splash = root.root->findChild<QQuickItem*>("splashScreen"))
        splash->setProperty("delayMs", 0);
    window.show();
    QElapsedTimer deadline;
    deadline.start();
    // Waits for the route and not for a fixed time; the limit of ten seconds only keeps a root
    // that never gets there from hanging. The assertion after the loop tells the two endings
    // apart.
    while (host.currentRoute() != "/devices" && deadline.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(host.currentRoute(), "/devices");  // past the splash, inside the shell

    // The engine's values are plain fields: setting them changes nothing until the next tick reads
    // them.
    engine.statusValue.inboundOfferPending = true;
    engine.statusValue.inboundOfferPeerId = "peer";
    engine.statusValue.inboundOfferName = "a.txt";
    engine.statusValue.inboundOfferBytes = 10;
    // The tick brings the offer to the host, and the rounds of events afterwards let the navigator
    // act on it.
    session.tick().waitForFinished();
    spin();
    EXPECT_TRUE(host.offerOpen());
    EXPECT_EQ(host.currentRoute(), "/receive");

    // Answered and closed: back on the devices tab, no second prompt.
    session.markInboundOfferHandled(engine.statusValue.inboundOfferKey());
    auto* rootNav = qvariant_cast<QObject*>(root.root->property("navigator"));
    ASSERT_TRUE(rootNav);
    // The host is told the route directly, as the navigator itself is not moved here. Both live on
    // this thread, so the call runs at once.
    QMetaObject::invokeMethod(&host, [&] { host.setCurrentRoute("/devices"); });
    engine.statusValue.inboundOfferPending = false;
    session.tick().waitForFinished();
    spin();
    EXPECT_FALSE(host.offerOpen());

    engine.statusValue.inboundPairingId = "peer-1";
    // The peer chooses this name, so it holds markup on purpose: the label must show the tags as
    // text and not as a bold word.
    engine.statusValue.inboundPairingName = "<b>desk</b>";
    engine.statusValue.inboundPairingSas = "QW7K2P";
    session.tick().waitForFinished();
    spin();
    ASSERT_TRUE(host.pairingOpen());
    auto* sheet = root.root->findChild<QQuickItem*>("inboundPairingSheet");
    ASSERT_TRUE(sheet);
    auto* peer = sheet->findChild<QQuickItem*>("inboundPairingPeer");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->property("text").toString(), "<b>desk</b>");
    EXPECT_EQ(peer->property("textFormat").toInt(), int(Qt::PlainText));
    // Runs only when the variable names a folder. It also switches language and theme, so the
    // checks after it look at state and not at wording or colours.
    if (const QString dir = qEnvironmentVariable("CRVN_SHOT_DIR"); !dir.isEmpty()) {
        // Screenshots only: let the sheet's entrance finish before the grab.
        QElapsedTimer shown;
        shown.start();
        while (shown.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        window.grabWindow().save(dir + "/inbound_pairing_sheet.png");
        settings.setLocaleTag("zh");
        settings.setThemeModeName("dark");
        shown.restart();
        while (shown.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        window.grabWindow().save(dir + "/inbound_pairing_sheet_zh_dark.png");
    }
    // Confirms through the sheet's controller, the object behind its button, instead of simulating
    // a click.
    QMetaObject::invokeMethod(qvariant_cast<QObject*>(sheet->property("controller")), "confirm");
    spin();
    EXPECT_FALSE(host.pairingOpen());
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(host.currentRoute(), "/");  // the shell's first tab, every other page gone
    // The root has bindings to the host, the session and the settings, so it is deleted while
    // those still exist.
    delete root.root;
}

// The root navigator keeps its route tracker current: the deep-linked start,
// then every push, pop, replace and push that clears the stack.
TEST(RootRouteTracker, FollowsEveryChangeOfTheRootNavigator) {
    qputenv("QT_QUICK_BACKEND", "software");
    CorvaneRouteTracker tracker;
    QQmlEngine qml;
    corvane::app::prepareEngine(qml);
    QQuickWindow window;
    window.resize(1280, 800);
    const LoadedRoot root =
        loadRoot(qml, window, {{"routeTracker", QVariant::fromValue<QObject*>(&tracker)}});
    ASSERT_TRUE(root.root) << root.error.toStdString();
    auto* nav = qvariant_cast<QObject*>(root.root->property("navigator"));
    ASSERT_TRUE(nav);
    // invokeMethod needs the argument count of the QML function to match: none for maybePop, three
    // for pushRemovingAll, two for the rest. Parameters and results of untyped QML functions are
    // QVariants. The name returned is the navigator's own, to be compared with the tracker's.
    auto call = [&](const char* method, QVariant a = {}, QVariant b = {}, QVariant c = {}) {
        QVariant ret;
        if (std::strcmp(method, "maybePop") == 0)
            EXPECT_TRUE(QMetaObject::invokeMethod(nav, method, Q_RETURN_ARG(QVariant, ret)));
        else if (std::strcmp(method, "pushRemovingAll") == 0)
            EXPECT_TRUE(QMetaObject::invokeMethod(nav, method, Q_RETURN_ARG(QVariant, ret),
                                                  Q_ARG(QVariant, a), Q_ARG(QVariant, b),
                                                  Q_ARG(QVariant, c)));
        else
            EXPECT_TRUE(QMetaObject::invokeMethod(nav, method, Q_RETURN_ARG(QVariant, ret),
                                                  Q_ARG(QVariant, a), Q_ARG(QVariant, b)));
        return nav->property("currentRouteName").toString();
    };
    struct Step {
        const char* what;
        std::function<QString()> run;
        int count;
    };
    QSignalSpy changed(&tracker, &CorvaneRouteTracker::changed);
    EXPECT_EQ(tracker.currentRoute(), "/splash");
    // The start is already two deep: the splash with one route below it.
    EXPECT_EQ(tracker.routeCount(), 2);
    // The last argument of pushRemovingAll is the number of routes to keep under the new one. The
    // depth therefore goes 2, 3, 4, 3, 3, then 1 + 1 = 2, and at the end 0 + 1 = 1.
    const std::vector<Step> steps{
        {"push", [&] { return call("push", "/about"); }, 3},
        {"push", [&] { return call("push", "/privacy"); }, 4},
        {"pop", [&] { return call("maybePop"); }, 3},
        {"replace", [&] { return call("replace", "/privacy"); }, 3},
        {"push removing all", [&] { return call("pushRemovingAll", "/about", {}, 1); }, 2},
        {"push removing all", [&] { return call("pushRemovingAll", "/", {}, 0); }, 1},
    };
    for (const Step& s : steps) {
        const int before = changed.count();
        const QString shown = s.run();
        EXPECT_EQ(tracker.currentRoute(), shown) << s.what;
        EXPECT_EQ(tracker.routeCount(), s.count) << s.what;
        EXPECT_EQ(tracker.routeCount(), nav->property("routeCount").toInt()) << s.what;
        // At least one signal per step is required, and not exactly one, because a single change
        // may be announced more than once.
        EXPECT_GT(changed.count(), before) << s.what;
    }
    EXPECT_EQ(tracker.currentRoute(), "/");
    delete root.root;
}

namespace {
// Collects the toolkit's cycle warnings while it lives.
struct CyclicWarnings {
    static inline QStringList* seen = nullptr;
    static inline QtMessageHandler previous = nullptr;
    QStringList list;
    // The list is published before the handler is installed, so the first message already finds
    // it.
    CyclicWarnings() {
        seen = &list;
        previous = qInstallMessageHandler(&CyclicWarnings::collect);
    }
    // The old handler comes back first; only then is the pointer cleared, because the list is
    // about to go.
    ~CyclicWarnings() {
        qInstallMessageHandler(previous);
        seen = nullptr;
    }
    // Messages are passed on whether or not they match, so the test's normal output stays
    // complete.
    static void collect(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
        if (seen && msg.contains("Cyclic dependency"))
            seen->append(msg);
        previous(type, ctx, msg);
    }
};
}  // namespace

// Loading the whole UI, as a start does (the root, the shell under the
// splash and the modules they import), warns of no cycle between its files.
TEST(RootLoad, PrintsNoCyclicDependencyWarnings) {
    qputenv("QT_QUICK_BACKEND", "software");
    // Declared before the QML engine, so that it hears everything from the first import on and is
    // still there when the engine is destroyed.
    CyclicWarnings warnings;
    AppSettings settings(nullptr);
    settings.completeOnboarding(false);
    QQmlEngine qml;
    corvane::app::prepareEngine(qml);
    QQuickWindow window;
    window.resize(1280, 800);
    const LoadedRoot root =
        loadRoot(qml, window, {{"appSettings", QVariant::fromValue<QObject*>(&settings)}});
    ASSERT_TRUE(root.root) << root.error.toStdString();
    window.show();
    // The shell is loaded under the splash after the root, so events must run before the list can
    // be judged.
    spin();
    delete root.root;
    EXPECT_TRUE(warnings.list.isEmpty())
        << warnings.list.size() << " warnings, first: " << warnings.list.value(0).toStdString();
}
