#include "ui_startup.h"

#include <QLocale>
#include <QStandardPaths>
#include <QSysInfo>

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

// Steps 13 to 19 on a store that is open: everything made before it is
// bound to it. An engine call that fails costs only itself; the store stays
// bound, so nothing the user changes afterwards is kept in memory only.
void bindOpenedStore(UiContext& ctx, const OpenedStore& opened) {
    EngineApi& engine = *ctx.boot.engine;
    ctx.store = opened.store;
    ctx.storeSetAside = ctx.storeOpening ? ctx.storeOpening->setAside() : QString();
    ctx.settings->bindStore(opened.store, opened.settings);
    // The history before the trusted list: an engine whose trusted list
    // cannot be read must not leave the run's history in memory only.
    ctx.history->bindStore(opened.store, opened.history);
    ctx.trusted->bindStore(opened.store);
    bool configured = true;
    // A failed trusted sync or refused connected settings cost only themselves.
    auto guarded = [&configured](const char* what, bool counts, auto&& step) {
        try {
            step();
        } catch (...) {
            configured = configured && !counts;
            CrvnLog::e(QStringLiteral("engine"),
                       QLatin1String(what) + failureText(std::current_exception()));
        }
    };
    guarded("setDataDir failed: ", true, [&] {
        const QString name =
            displayNameFor(ctx.settings->deviceDisplayName(), QSysInfo::machineHostName());
        engine.setDisplayName(name).waitForFinished();
        CrvnLog::engine(QStringLiteral("custom device display name configured"));
        engine.setDeviceOs(QLatin1String(kPlatformName)).waitForFinished();
        CrvnLog::engine(QStringLiteral("setDeviceOs=") + QLatin1String(kPlatformName));
    });
    // The session's poll syncs it again within a second.
    guarded("trusted sync failed: ", false,
            [&] { ctx.trusted->syncFromEngine(engine.listTrusted().result()).waitForFinished(); });
    // The connected settings go to the engine last and are not waited for: a
    // STUN or relay server given by name may need the network, and the first
    // frame never waits on it. The engine runs its calls in order, so the
    // session's first poll still sees them applied.
    guarded("connected settings not applied: ", false, [&] {
        awaitResult(
            ctx.settings.get(), ctx.settings->applyConnectedToEngine(engine), [] {},
            [](const QString& error) {
                CrvnLog::e(QStringLiteral("engine"),
                           QStringLiteral("connected settings not applied: ") + error);
            });
    });
    CrvnLog::engine(QStringLiteral("application data directory configured"));
    ctx.configured = configured;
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

void UiContext::startSession() {
    if (!session)
        return;
    if (!storeOpening || storeOpening->state() == StoreOpening::State::open) {
        session->start();
        return;
    }
    QObject::connect(
        storeOpening.get(), &StoreOpening::opened, session.get(),
        [s = session.get()] { s->start(); }, Qt::SingleShotConnection);
}

std::unique_ptr<UiContext> runUiStartup(const UiStartupOptions& options) {
    auto ctx = std::make_unique<UiContext>();
    ctx->accent = std::make_unique<WinAccent>();
    ctx->accent->init(options.windowControls);
    ctx->boot = options.makeEngine ? options.makeEngine(options.engineLocations)
                                   : createEngine(options.engineLocations);
    EngineApi& engine = *ctx->boot.engine;

    // Made before the store is read, with their defaults; bound to the store
    // once it is open. Until then the splash stands in front of them.
    ctx->settings = std::make_unique<AppSettings>(nullptr);
    ctx->history = TransferHistoryStore::unbound();
    ctx->trusted = std::make_unique<TrustedDeviceStore>(nullptr);

    bool engineTookFolder = false;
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
        engineTookFolder = true;
    } catch (...) {
        CrvnLog::e(QStringLiteral("engine"),
                   QStringLiteral("setDataDir failed: ") + failureText(std::current_exception()));
    }
    if (engineTookFolder) {
        StoreOpening::Opener opener =
            options.openStore ? options.openStore
                              : [](const QString& dir) { return AppDataStore::open(dir); };
        UiContext* c = ctx.get();
        ctx->storeOpening = std::make_unique<StoreOpening>(
            ctx->dataDir, std::move(opener),
            [c](const OpenedStore& opened) { bindOpenedStore(*c, opened); });
        ctx->storeOpening->start(options.storeOpenLimit);
    }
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
