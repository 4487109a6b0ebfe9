#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "core/history/transfer_history.h"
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

class ByHand final : public PollTimer {
  public:
    void start(std::chrono::milliseconds, std::function<void()>) override {}
    void stop() override {}
};

void spin(int rounds = 20) {
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents();
}

}  // namespace

// The real root on a scripted engine: the host's decisions reach the
// navigators and the overlay.
TEST(InboundPromptRoot, AnOfferOpensTheReceiveRouteAndAPairingItsSheetInTheWindow) {
    qputenv("QT_QUICK_BACKEND", "software");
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
    while (host.currentRoute() != "/devices" && deadline.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(host.currentRoute(), "/devices");  // past the splash, inside the shell

    engine.statusValue.inboundOfferPending = true;
    engine.statusValue.inboundOfferPeerId = "peer";
    engine.statusValue.inboundOfferName = "a.txt";
    engine.statusValue.inboundOfferBytes = 10;
    session.tick().waitForFinished();
    spin();
    EXPECT_TRUE(host.offerOpen());
    EXPECT_EQ(host.currentRoute(), "/receive");

    // Answered and closed: back on the devices tab, no second prompt.
    session.markInboundOfferHandled(engine.statusValue.inboundOfferKey());
    auto* rootNav = qvariant_cast<QObject*>(root.root->property("navigator"));
    ASSERT_TRUE(rootNav);
    QMetaObject::invokeMethod(&host, [&] { host.setCurrentRoute("/devices"); });
    engine.statusValue.inboundOfferPending = false;
    session.tick().waitForFinished();
    spin();
    EXPECT_FALSE(host.offerOpen());

    engine.statusValue.inboundPairingId = "peer-1";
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
    QMetaObject::invokeMethod(qvariant_cast<QObject*>(sheet->property("controller")), "confirm");
    spin();
    EXPECT_FALSE(host.pairingOpen());
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(host.currentRoute(), "/");  // the shell's first tab, every other page gone
    delete root.root;
}
