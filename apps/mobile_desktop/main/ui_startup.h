#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "engine_factory.h"
#include "store_opening.h"

namespace crvn::ui {

class AppDataStore;
class AppSettings;
class EngineSession;
class TransferHistoryStore;
class TrustedDeviceStore;
class WinAccent;
class TransferForeground;
class InboundPromptHost;

struct UiStartupOptions {
    LibraryLocations engineLocations;
    QString dataDir;  // the application data folder; the XDG data folder when empty
    // How long the start-up waits for the UI's store before the window shows;
    // a slower store is waited for behind the splash.
    std::chrono::milliseconds storeOpenLimit{10'000};
    // Opens the UI's store; AppDataStore::open when none.
    StoreOpening::Opener openStore;
    QObject* windowControls = nullptr;
    // Chooses the engine; createEngine when none.
    std::function<EngineBoot(const LibraryLocations&)> makeEngine;
};

// Everything the root of the UI is handed.
struct UiContext {
    EngineBoot boot;
    QString dataDir;
    std::shared_ptr<AppDataStore> store;  // null when it did not open
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<WinAccent> accent;
    std::unique_ptr<TrustedDeviceStore> trusted;
    std::unique_ptr<TransferHistoryStore> history;
    std::unique_ptr<TransferForeground> notifier;
    // Made here, started by the host once the root is shown; it goes first.
    std::unique_ptr<EngineSession> session;
    // Listens to the session, so it goes before it.
    std::unique_ptr<InboundPromptHost> promptHost;
    bool configured = false;  // false when a step of the configuration failed
    // Why the engine refused its data folder (its identity could not be read),
    // as the engine gave it; empty when it took the folder. The UI then stops
    // at the splash instead of starting over under a new identity.
    QString dataDirFailure;
    // The damaged store found at start-up and set aside: its new file name;
    // empty when the store was sound. The UI tells the user once.
    QString storeSetAside;
    // The UI's store while it opens (the splash waits on it); null when the
    // engine refused the data folder. Goes first: it binds the objects above.
    std::unique_ptr<StoreOpening> storeOpening;

    // Starts the session poll now, or once the store is open: what the poll
    // drives (history, the receive export, usage reports) follows the
    // user's settings, never the defaults of a store not yet read.
    void startSession();

    ~UiContext();
};

// The configuration steps run in order; a failure logs
// "setDataDir failed: " and leaves defaults in place of what was not made.
// The steps that need the UI's store run once it is open: at once when it
// opens within storeOpenLimit, else when StoreOpening says so.
// A failed trusted-list sync and refused connected settings are logged on
// their own and cost nothing else; the connected settings are not waited for.
std::unique_ptr<UiContext> runUiStartup(const UiStartupOptions& options);

// The name this device shows: the custom one, else the host name; "linux"
// when the host name says nothing.
QString displayNameFor(const QString& custom, const QString& hostName);

}  // namespace crvn::ui
