#include "ui_startup.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLocale>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <stdexcept>

#include "../core/common/future_util.h"
#include "../core/db/app_data_store.h"
#include "../core/desktop/win_accent.h"
#include "../core/engine/engine_error.h"
#include "../core/history/transfer_history.h"
#include "../core/log/crvn_log.h"
#include "../core/services/completion_notifier.h"
#include "../core/services/inbound_prompt_host.h"
#include "../core/services/receive_export_service.h"
#include "../core/services/usage_telemetry.h"
#include "../core/session/engine_session.h"
#include "../core/settings/app_settings.h"
#include "../core/trust/trusted_device_store.h"

namespace crvn::ui {
namespace {

constexpr auto kPlatformName = "linux";

// Waits for a future while the event loop runs; false when the limit passed.
template <typename T>
bool waitWithin(const QFuture<T>& future, std::chrono::milliseconds limit) {
    if (future.isFinished())
        return true;
    QEventLoop loop;
    QFutureWatcher<T> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    return future.isFinished();
}

}  // namespace

UiContext::~UiContext() = default;

QString displayNameFor(const QString& custom, const QString& hostName) {
    const QString c = custom.trimmed();
    if (!c.isEmpty())
        return c;
    const QString h = hostName.trimmed();
    if (h.isEmpty() || h.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return QLatin1String(kPlatformName);
    return h;
}

std::unique_ptr<UiContext> runUiStartup(const UiStartupOptions& options) {
    auto ctx = std::make_unique<UiContext>();
    ctx->accent = std::make_unique<WinAccent>();
    ctx->accent->init(options.windowControls);
    ctx->boot = options.makeEngine ? options.makeEngine(options.engineLocations)
                                   : createEngine(options.engineLocations);
    EngineApi& engine = *ctx->boot.engine;

    bool settingsLoaded = false;
    try {
        ctx->dataDir = options.dataDir.isEmpty()
                           ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                           : options.dataDir;
        CrvnLog::initialize(ctx->dataDir);
        Telemetry::instance().setDataDir(ctx->dataDir);
        CrvnLog::engine(QStringLiteral("backend=") + toString(ctx->boot.backend));
        if (ctx->boot.backend == EngineBackend::mock)
            CrvnLog::e(QStringLiteral("engine"),
                       QStringLiteral("engine library unavailable, transfers are unavailable: ") +
                           ctx->boot.unavailableReason);
        try {
            engine.setDataDir(ctx->dataDir).waitForFinished();
        } catch (...) {
            ctx->dataDirFailure = failureText(std::current_exception());
            throw;
        }

        auto opening = AppDataStore::open(ctx->dataDir);
        if (!waitWithin(opening, options.storeOpenLimit))
            throw std::runtime_error("TimeoutException: opening the data store took longer than " +
                                     std::to_string(options.storeOpenLimit.count()) + " ms");
        ctx->store = opening.result();
        if (!ctx->store->setAsidePath().isEmpty())
            ctx->storeSetAside = QFileInfo(ctx->store->setAsidePath()).fileName();

        ctx->settings = std::make_unique<AppSettings>(ctx->store);
        ctx->settings->load(ctx->store->loadAppSettings().result());
        settingsLoaded = true;

        const QString name =
            displayNameFor(ctx->settings->deviceDisplayName(), QSysInfo::machineHostName());
        engine.setDisplayName(name).waitForFinished();
        CrvnLog::engine(QStringLiteral("custom device display name configured"));
        engine.setDeviceOs(QLatin1String(kPlatformName)).waitForFinished();
        CrvnLog::engine(QStringLiteral("setDeviceOs=") + QLatin1String(kPlatformName));

        // The history before the trusted list: an engine whose trusted list
        // cannot be read must not leave the run's history in memory only.
        ctx->history = std::make_unique<TransferHistoryStore>(ctx->store);
        ctx->history->load().waitForFinished();
        ctx->trusted = std::make_unique<TrustedDeviceStore>(ctx->store);
        try {
            ctx->trusted->syncFromEngine(engine.listTrusted().result()).waitForFinished();
        } catch (...) {
            // The session's poll syncs it again within a second.
            CrvnLog::e(QStringLiteral("engine"), QStringLiteral("trusted sync failed: ") +
                                                     failureText(std::current_exception()));
        }

        CrvnLog::engine(QStringLiteral("application data directory configured"));
        ctx->configured = true;
    } catch (...) {
        CrvnLog::e(QStringLiteral("engine"),
                   QStringLiteral("setDataDir failed: ") + failureText(std::current_exception()));
    }
    // The connected settings go to the engine last and are not waited for: a
    // STUN or relay server given by name may need the network, and the first
    // frame never waits on it. The engine runs its calls in order, so the
    // session's first poll still sees them applied.
    if (settingsLoaded) {
        try {
            awaitResult(
                ctx->settings.get(), ctx->settings->applyConnectedToEngine(engine), [] {},
                [](const QString& error) {
                    CrvnLog::e(QStringLiteral("engine"),
                               QStringLiteral("connected settings not applied: ") + error);
                });
        } catch (...) {
            CrvnLog::e(QStringLiteral("engine"),
                       QStringLiteral("connected settings not applied: ") +
                           failureText(std::current_exception()));
        }
    }
    if (!ctx->settings)
        ctx->settings = std::make_unique<AppSettings>(nullptr);
    if (!ctx->trusted)
        ctx->trusted = std::make_unique<TrustedDeviceStore>(nullptr);
    if (!ctx->history)
        ctx->history = TransferHistoryStore::unbound();
    AppSettings* settings = ctx->settings.get();
    ctx->notifier = std::make_unique<DesktopNotifier>([settings] {
        const QString tag = settings->localeTag();
        const bool zh = tag.isEmpty() ? QLocale::system().language() == QLocale::Chinese
                                      : tag.startsWith(QLatin1String("zh"));
        return DesktopNotifier::bodyText(zh);
    });
    EngineSession::Seams seams;
    seams.services.telemetry = &Telemetry::instance();
    seams.services.usage = &TelemetryClient::instance();
    seams.services.foreground = ctx->notifier.get();
    seams.receiveExport = [](AppSettings& settings, const TransferSnapshot& snapshot) {
        return ReceiveExportService::instance().afterTransferComplete(settings, snapshot);
    };
    ctx->session = std::make_unique<EngineSession>(engine, ctx->store, *ctx->history,
                                                   *ctx->settings, *ctx->trusted, std::move(seams));
    ctx->promptHost = std::make_unique<InboundPromptHost>(*ctx->session, engine);
    return ctx;
}

}  // namespace crvn::ui
