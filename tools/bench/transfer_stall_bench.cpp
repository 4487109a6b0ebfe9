// transfer_stall_bench [--files N]
//
// The longest stall of the UI thread through the moments a user sees most:
// the start-up of the whole UI (the time before the first frame, then the
// splash giving way to the shell, the first polls), the pairing
// screen (code and QR shown, closed again), a batch of N files (501 by
// default) shown in the transfer centre and on the progress screen from
// its first file to its last, and a cancel followed by a restart of the
// batch. The UI runs on the in-memory engine; the batch's snapshots are the
// engine's own form, fed to the screens once a second as the session does.
// A 5 ms timer beats on the UI thread; a stall is the longest gap between
// two beats. Prints key=value figures per step and asserts nothing. Runs
// headless: QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software.
#include <QtQml/qqml.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>

#include "core/history/transfer_history.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "corvane/app/ui_module.h"
#include "main/ui_root.h"
#include "main/ui_startup.h"
#include "stall_meter.h"

namespace {

using crvn::bench::runUntil;
using crvn::bench::StallMeter;

struct Steps {
    StallMeter meter;
    qint64 worst = 0;
    void step(const QString& name, const std::function<void()>& act,
              const std::function<bool()>& done, int limitMs = 20000) {
        meter.reset();
        act();
        const bool ok = runUntil(done, limitMs);
        const qint64 stall = meter.longest();
        worst = std::max(worst, stall);
        std::printf("step=%s done=%s longest_stall_ms=%lld\n", qPrintable(name), ok ? "yes" : "no",
                    static_cast<long long>(stall));
        std::fflush(stdout);
    }
};

QObject* shellNavigator(QQmlEngine& qml) {
    const int globals = qmlTypeId("Corvane.Shell", 1, 0, "ShellGlobals");
    QObject* g = globals >= 0 ? qml.singletonInstance<QObject*>(globals) : nullptr;
    return g ? g->property("desktopShellNavigator").value<QObject*>() : nullptr;
}

QString routeOf(QObject* nav) {
    return nav ? nav->property("currentRouteName").toString() : QString();
}

// One reading of a batch of `files` files, `reached` of them sent so far.
QVariantMap batchSnapshot(const QString& folder, int files, int reached, const QString& phase,
                          double progress) {
    QStringList names, paths;
    for (int i = 0; i < files; ++i)
        names << (i + 1 < files ? QStringLiteral("photo-%1.jpg").arg(i, 3, 10, QLatin1Char('0'))
                                : QStringLiteral("archive.bin"));
    for (int i = 0; i < reached && i < files; ++i)
        paths << folder + u'/' + names[i];
    return {{QStringLiteral("phase"), phase},
            {QStringLiteral("progress"), progress},
            {QStringLiteral("bytesPerSecond"), 40000000},
            {QStringLiteral("fileCount"), files},
            {QStringLiteral("totalBytes"), qint64(files - 1) * 1000 + 524288000LL},
            {QStringLiteral("peerName"), QStringLiteral("desk-b")},
            {QStringLiteral("sessionNames"), names},
            {QStringLiteral("sessionPaths"), paths}};
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    QGuiApplication app(argc, argv);
    int files = 501;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i)
        if (args[i] == QLatin1String("--files"))
            files = std::max(2, args[i + 1].toInt());
    // The batch's files exist, as a sender's do.
    const QString folder = home.filePath(QStringLiteral("batch"));
    QDir().mkpath(folder);
    for (int i = 0; i < files; ++i) {
        QFile f(folder + (i + 1 < files
                              ? QStringLiteral("/photo-%1.jpg").arg(i, 3, 10, QLatin1Char('0'))
                              : QStringLiteral("/archive.bin")));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(1000, 'x'));
    }

    Steps s;
    QQmlEngine qml;
    corvane::app::prepareEngine(qml);
    QQuickWindow window;
    window.resize(1280, 800);
    window.show();

    std::unique_ptr<crvn::ui::UiContext> ctx;
    crvn::ui::LoadedRoot root;
    QTemporaryDir data;
    // Before its first frame the host has no window on screen yet (it shows
    // the window once the root is built), so that part is timed on its own;
    // the stalls a user can see start with the splash.
    QElapsedTimer firstFrame;
    firstFrame.start();
    {
        crvn::ui::UiStartupOptions options;
        options.engineLocations.explicitPath =
            data.filePath(QStringLiteral("no-engine/libcrvn_ffi.so"));
        options.dataDir = data.path();
        ctx = crvn::ui::runUiStartup(options);
        const qint64 startupMs = firstFrame.elapsed();
        ctx->settings->completeOnboarding(false);
        const QVariantMap props{
            {QStringLiteral("engineApi"), QVariant::fromValue<QObject*>(ctx->boot.engine.get())},
            {QStringLiteral("appSettings"), QVariant::fromValue<QObject*>(ctx->settings.get())},
            {QStringLiteral("engineSession"), QVariant::fromValue<QObject*>(ctx->session.get())},
            {QStringLiteral("historyStore"), QVariant::fromValue<QObject*>(ctx->history.get())},
            {QStringLiteral("trustedStore"), QVariant::fromValue<QObject*>(ctx->trusted.get())},
            {QStringLiteral("engineAvailable"), true},
        };
        root = crvn::ui::loadRoot(qml, window, props);
        if (!root.root) {
            std::fprintf(stderr, "bench: %s\n", qPrintable(root.error));
            std::exit(2);
        }
        ctx->session->start();
        std::printf("before_first_frame_ms=%lld startup_ms=%lld root_ms=%lld\n",
                    static_cast<long long>(firstFrame.elapsed()), static_cast<long long>(startupMs),
                    static_cast<long long>(firstFrame.elapsed() - startupMs));
    }
    s.step(
        QStringLiteral("splash-to-shell"), [] {},
        [&] {
            QObject* nav = root.root ? root.root->property("navigator").value<QObject*>() : nullptr;
            return routeOf(nav) == QLatin1String("/");
        });
    // The first polls and the home screen's device list settle in.
    s.step(
        QStringLiteral("start-up-polls"), [] {}, [] { return false; }, 2500);

    // The shell's own navigator where the desktop shell has one, else the root's.
    QObject* nav = shellNavigator(qml);
    if (!nav)
        nav = root.root->property("navigator").value<QObject*>();
    const QString homeRoute = routeOf(nav);
    QObject* pairing = nullptr;
    s.step(
        QStringLiteral("pairing-open"),
        [&] {
            const QVariantMap arg{{QStringLiteral("peerId"), QStringLiteral("mock-1")},
                                  {QStringLiteral("peerName"), QStringLiteral("Mock Peer")}};
            QVariant page;
            QMetaObject::invokeMethod(nav, "push", Q_RETURN_ARG(QVariant, page),
                                      Q_ARG(QVariant, QStringLiteral("/pairing")),
                                      Q_ARG(QVariant, QVariant(arg)));
            auto* p = page.value<QObject*>();
            pairing = p ? p->property("screenItem").value<QObject*>() : nullptr;
        },
        [&] {
            QObject* c = pairing ? pairing->property("controller").value<QObject*>() : nullptr;
            return c && c->property("sas").toString().size() == 6;
        });
    s.step(
        QStringLiteral("pairing-wait"), [] {}, [] { return false; }, 2000);
    s.step(
        QStringLiteral("pairing-close"), [&] { QMetaObject::invokeMethod(pairing, "back"); },
        [&] { return routeOf(nav) == homeRoute; });

    // The batch, on the centre (a tab of the shell) and on the progress screen.
    QQmlComponent fake(&qml);
    fake.setData(
        "import QtQuick\nQtObject { property var snapshot: undefined; property var "
        "devices: null; signal changed() }\n",
        QUrl());
    QObject* session = fake.create();
    QQmlComponent centreC(&qml);
    centreC.setData(
        "import QtQuick\nimport Corvane.Context\nimport Corvane.Transfer\n"
        "Item { property var session: null\n"
        "  Component.onCompleted: AppContext.engineSession = session\n"
        "  TransferCenterScreen { objectName: \"centre\"; width: 1280; height: 800; "
        "inShell: true } }\n",
        QUrl());
    QQuickItem* centre = nullptr;
    int second = 0;
    auto feed = [&](const QString& phase, double progress) {
        const int reached = std::clamp(int(progress * files), 0, files);
        session->setProperty("snapshot", batchSnapshot(folder, files, reached, phase, progress));
    };
    s.step(
        QStringLiteral("batch-open-centre"),
        [&] {
            root.root->setProperty("visible", false);
            centre = qobject_cast<QQuickItem*>(centreC.createWithInitialProperties(
                {{QStringLiteral("session"), QVariant::fromValue(session)}}));
            centre->setParentItem(window.contentItem());
            feed(QStringLiteral("preparing"), 0);
        },
        [] { return true; });
    // One reading a second, as the session polls: 20 readings to the end.
    s.step(
        QStringLiteral("batch-501-run"),
        [&] {
            for (second = 1; second <= 20; ++second) {
                feed(second < 20 ? QStringLiteral("transferring") : QStringLiteral("completed"),
                     second / 20.0);
                runUntil([] { return false; }, 60, 0);
            }
        },
        [] { return true; });
    s.step(
        QStringLiteral("batch-cancel-restart"),
        [&] {
            feed(QStringLiteral("transferring"), 0.3);
            runUntil([] { return false; }, 60, 0);
            feed(QStringLiteral("canceled"), 0.3);
            runUntil([] { return false; }, 60, 0);
            feed(QStringLiteral("preparing"), 0);
            runUntil([] { return false; }, 60, 0);
            for (int i = 1; i <= 5; ++i) {
                feed(QStringLiteral("transferring"), i / 20.0);
                runUntil([] { return false; }, 60, 0);
            }
        },
        [] { return true; });
    delete centre;
    std::printf("longest_stall_ms=%lld\n", static_cast<long long>(s.worst));
    ctx->session->dispose();
    delete root.root;
    delete session;
    return 0;
}
