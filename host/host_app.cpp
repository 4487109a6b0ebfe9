/*
 * Builds the program in one pass of start() and takes it down in the destructor. The desktop's
 * appearance comes first, since the window controls take a pointer to it; the controls then go
 * into UI start-up, which returns the context holding settings, engine, session and stores. The
 * theme mode and the appearance together settle the window's background, and the QML engine loads
 * the root with raw pointers to these objects. The session starts only after a window has been
 * shown, and a root that fails to load ends start() before either step.
 */
#include "host_app.h"

#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <cstdio>

#include "appearance_portal.h"
#include "core/desktop/win_accent.h"
#include "core/engine/engine_api.h"
#include "core/history/transfer_history.h"
#include "core/log/crvn_log.h"
#include "core/route/corvane_route_tracker.h"
#include "core/services/completion_notifier.h"
#include "core/services/inbound_prompt_host.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "corvane/app/ui_module.h"
#include "host_window.h"
#include "main/ui_root.h"
#include "main/ui_startup.h"
#include "plugin_registry.h"
#include "window_controls.h"

namespace crvn::host {

QColor windowBackground(bool dark) {
    return dark ? QColor(0x20, 0x20, 0x20) : QColor(0xF3, 0xF3, 0xF3);
}

HostApp::HostApp(const Options& options) : options_(options) {}

// Only the window and the QML engine are reset by hand. The other members go in reverse order of
// declaration: ctx_, plugins_, controls_, then appearance_. The objects QML holds by raw pointer
// therefore outlive its engine, so keep that order when adding members.
HostApp::~HostApp() {
    // The root's items go before the engine that made them.
    window_.reset();
    qml_.reset();
}

QString HostApp::configuredEngineLibrary() {
    // Organisation and application are named here, so the lookup does not depend on the names
    // main() gives the application. A missing key yields an empty string.
    QSettings config(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("corvane"),
                     QStringLiteral("corvane"));
    return config.value(QStringLiteral("engine/library")).toString();
}

bool HostApp::start() {
    appearance_ = std::make_unique<AppearancePortal>();
    // The window does not exist yet, but UI start-up already needs the controls, so they begin
    // with null and get their window through setWindow() below.
    controls_ = std::make_unique<WindowControls>(nullptr, appearance_.get());

    ui::UiStartupOptions startup;
    // A library given in the options wins over the configured one; with neither, explicitLib is
    // empty.
    const QString explicitLib =
        options_.engineLibrary.isEmpty() ? configuredEngineLibrary() : options_.engineLibrary;
    startup.engineLocations = ui::CrvnFfi::defaultLocations(explicitLib);
    startup.windowControls = controls_.get();
    ctx_ = ui::runUiStartup(startup);

    // The portal counts only in system mode: with the mode set to light, a dark desktop still
    // gives false here.
    const ui::ThemeMode mode = ctx_->settings->themeMode();
    darkAtStart_ =
        mode == ui::ThemeMode::dark || (mode == ui::ThemeMode::system && appearance_->dark());

    window_ = std::make_unique<HostWindow>(windowBackground(darkAtStart_));
    controls_->setWindow(window_.get());
    // Both the settings and the portal can change the result, so each signal works the colour out
    // anew. The window is the context object of both connections, so they end with it, before ctx_
    // and appearance_ are destroyed.
    auto repaint = [this] {
        const ui::ThemeMode m = ctx_->settings->themeMode();
        window_->setColor(windowBackground(m == ui::ThemeMode::dark ||
                                           (m == ui::ThemeMode::system && appearance_->dark())));
    };
    QObject::connect(appearance_.get(), &AppearancePortal::darkChanged, window_.get(), repaint);
    QObject::connect(ctx_->settings.get(), &ui::AppSettings::changed, window_.get(), repaint);

    plugins_ = std::make_unique<PluginRegistry>();
    plugins_->registerUiPlugins();

    qml_ = std::make_unique<QQmlEngine>();
    corvane::app::prepareEngine(*qml_);
    // Context properties are set before loadRoot(), so the names resolve when the root's bindings
    // first run.
    qml_->rootContext()->setContextProperty(QStringLiteral("pluginRegistry"), plugins_.get());
    qml_->rootContext()->setContextProperty(QStringLiteral("systemAccent"), ctx_->accent.get());
    QObject::connect(qml_.get(), &QQmlEngine::quit, window_.get(), &QWindow::close);

    // The pointers are stored as plain QObject* and stay owned by the host or its context.
    // engineAvailable, dataDirFailure and storeSetAside are values taken at this moment and do not
    // follow later changes.
    const QVariantMap props{
        {QStringLiteral("windowControls"), QVariant::fromValue<QObject*>(controls_.get())},
        {QStringLiteral("engineApi"), QVariant::fromValue<QObject*>(ctx_->boot.engine.get())},
        {QStringLiteral("appSettings"), QVariant::fromValue<QObject*>(ctx_->settings.get())},
        {QStringLiteral("engineSession"), QVariant::fromValue<QObject*>(ctx_->session.get())},
        {QStringLiteral("historyStore"), QVariant::fromValue<QObject*>(ctx_->history.get())},
        {QStringLiteral("trustedStore"), QVariant::fromValue<QObject*>(ctx_->trusted.get())},
        {QStringLiteral("routeTracker"),
         QVariant::fromValue<QObject*>(&ui::CorvaneRouteTracker::corvaneRouteTracker())},
        {QStringLiteral("engineAvailable"), ctx_->boot.backend == ui::EngineBackend::native},
        {QStringLiteral("promptHost"), QVariant::fromValue<QObject*>(ctx_->promptHost.get())},
        {QStringLiteral("dataDirFailure"), ctx_->dataDirFailure},
        {QStringLiteral("storeSetAside"), ctx_->storeSetAside},
        {QStringLiteral("storeOpening"), QVariant::fromValue<QObject*>(ctx_->storeOpening.get())},
    };
    // An empty URL leaves the argument out, so that loadRoot() falls back to its own default root.
    const ui::LoadedRoot root = options_.rootUrl.isEmpty()
                                    ? ui::loadRoot(*qml_, *window_, props)
                                    : ui::loadRoot(*qml_, *window_, props, options_.rootUrl);
    if (!root.root) {
        ui::CrvnLog::e(QStringLiteral("engine"),
                       QStringLiteral("root of the UI failed: ") + root.error);
        std::fprintf(stderr, "corvane: the root of the UI failed: %s\n", qPrintable(root.error));
        return false;
    }
    // A click on the completion notification brings the window up on the
    // transfer centre.
    QWindow* shown = root.ownWindow ? static_cast<QWindow*>(root.ownWindow) : window_.get();
    // The root may be deleted while the window lives on. The QPointer then reads null, and a click
    // only raises the window.
    QPointer<QObject> rootObject = root.root;
    QObject::connect(
        ctx_->notifier.get(), &ui::TransferForeground::activated, shown, [shown, rootObject] {
            shown->show();
            shown->raise();
            shown->requestActivate();
            QObject* nav =
                rootObject ? rootObject->property("navigator").value<QObject*>() : nullptr;
            const QVariant centre = QVariantMap{{QStringLiteral("tab"), 1}};
            // Functions written in QML are invoked by name and take their arguments as QVariant,
            // hence the wrapping of each one, the empty third included.
            if (nav)
                QMetaObject::invokeMethod(nav, "pushRemovingAll",
                                          Q_ARG(QVariant, QStringLiteral("/")),
                                          Q_ARG(QVariant, centre), Q_ARG(QVariant, QVariant()));
        });
    if (root.ownWindow) {
        // A root that is a window of its own replaces ours, with the same frame.
        root.ownWindow->setFlags(Qt::Window | Qt::FramelessWindowHint);
        root.ownWindow->setColor(windowBackground(darkAtStart_));
        root.ownWindow->setGeometry(QRect(HostWindow::kOrigin, HostWindow::kSize));
        // From here on the controls act on the root's own window; the host window made above is
        // never shown on this path.
        controls_->setWindow(root.ownWindow);
        root.ownWindow->show();
        ctx_->startSession();
        return true;
    }
    window_->showWhenReady();
    ctx_->startSession();
    return true;
}

}  // namespace crvn::host
