/*
 * Drives the home screen: it starts discovery, mirrors the session's device list and status, and
 * supplies the lists and flags the screen displays. attach() or the app context provides the
 * services, then start() launches the bootstrap, the heartbeat and the signal connections. Later
 * session changes pass through onSession(), which updates the shown devices and the five-second
 * scan window. Engine calls are chained through await() with the controller as guard, so replies
 * stop with it. The bootstrap state is shared by the controllers of the process through the
 * globals below.
 */
#include "home_controller.h"

#include <QRegularExpression>
#include <cmath>

#include "core/context/app_context.h"
#include "core/engine/engine_api.h"
#include "core/history/transfer_history.h"
#include "core/log/crvn_log.h"
#include "core/settings/app_settings.h"

namespace crvn::ui::devices {

using namespace Qt::StringLiterals;

namespace {

// Discovery is bootstrapped once per process, by one home screen at a time.
// A home screen replaced while its bootstrap runs (its replies are dropped
// with it) hands the bootstrap to a live one, or leaves it to the next.
enum class Bootstrap { notStarted, running, done };
Bootstrap g_bootstrap = Bootstrap::notStarted;
// Set only while that controller's bootstrap chain runs; null before and after.
HomeController* g_bootstrapOwner = nullptr;
// Raw pointers in start order. The destructor removes its own entry, so the entries stay valid.
QList<HomeController*> g_startedHomes;

QString boolText(bool b) {
    return b ? u"true"_s : u"false"_s;
}

// The order of the list counts, so the same devices in another sequence give a different string.
QString joinedKeys(const QList<DeviceInfo>& list) {
    QStringList keys;
    for (const auto& d : list)
        keys << EngineSession::deviceStableKey(d);
    return keys.join(u';');
}

void logUncaught(const QString& where, const QString& error) {
    CrvnLog::e(u"home"_s, where + u" failed: "_s + error);
}

}  // namespace

HomeController::HomeController(QObject* parent) : QObject(parent) {}

// Leaves the list first, so it can't pick itself as heir. If its bootstrap was still running, the
// state must return to notStarted: the remaining replies are dropped with this object and nothing
// else would end the running state.
HomeController::~HomeController() {
    g_startedHomes.removeAll(this);
    if (g_bootstrapOwner == this) {
        g_bootstrapOwner = nullptr;
        if (g_bootstrap == Bootstrap::running) {
            g_bootstrap = Bootstrap::notStarted;
            if (!g_startedHomes.isEmpty()) {
                HomeController* heir = g_startedHomes.last();
                // Queued, so the heir starts from the event loop after this destructor has
                // finished.
                QMetaObject::invokeMethod(heir, &HomeController::bootstrap, Qt::QueuedConnection);
            }
        }
    }
    // Both timer callbacks capture `this`.
    if (scanWindow_)
        scanWindow_->stop();
    if (heartbeat_)
        heartbeat_->stop();
}

void HomeController::resetBootstrapForTests() {
    g_bootstrap = Bootstrap::notStarted;
    g_bootstrapOwner = nullptr;
}

// Call before start(), which connects to the stores once and does not look at later replacements.
void HomeController::attach(EngineApi* engine, EngineSession* session, TrustedDeviceStore* trusted,
                            AppSettings* settings, TransferHistoryStore* history) {
    engine_ = engine;
    session_ = session;
    trusted_ = trusted;
    settings_ = settings;
    history_ = history;
}

void HomeController::setLocalIdentity(const LocalIdentity& id) {
    identity_ = id;
    Q_EMIT changed();
}

// Services from attach() are kept only if both engine and session are set; otherwise all five are
// taken from the context. Without a context the controller goes on with what it has.
void HomeController::resolveFromContext() {
    if (engine_ && session_)
        return;
    AppContext* ctx = AppContext::of(this);
    if (!ctx)
        return;
    attach(ctx->engine(), ctx->session(), ctx->trusted(), ctx->settings(), ctx->history());
}

// Works once; further calls return at once. The identity must be in place before bootstrap(),
// which sends its name and platform to the engine.
void HomeController::start() {
    if (started_)
        return;
    started_ = true;
    resolveFromContext();
    // An identity given through setLocalIdentity() before start() wins over the host name.
    if (!identity_)
        identity_ = LocalIdentity::load();
    Q_EMIT changed();
    g_startedHomes << this;
    bootstrap();
    heartbeat_ = makeTimer();
    heartbeat_->start(std::chrono::seconds(10), [this] { logHeartbeat(); });
    if (session_)
        connect(session_, &EngineSession::changed, this, &HomeController::onSession);
    if (trusted_)
        connect(trusted_, &TrustedDeviceStore::changed, this, &HomeController::changed);
    if (history_)
        connect(history_, &TransferHistoryStore::changed, this, &HomeController::changed);
    // The session may already hold a status from before the connection was made, and no signal
    // would report it.
    onSession();
}

// `next` runs whether the tick succeeds or fails, so a failed refresh does not break a chain built
// on it. Without a session it runs synchronously, inside this call. Once this controller is
// destroyed, a pending `next` is dropped.
void HomeController::refreshThen(std::function<void()> next) {
    if (!session_)
        return next();
    await(
        this, session_->tick(), [next] { next(); }, [next](const QString&) { next(); });
}

// refreshed() means the attempt has ended, not that the tick succeeded.
void HomeController::refresh() {
    refreshThen([this] { Q_EMIT refreshed(); });
}

// A custom name of blanks counts as unset. The result is empty only when there is neither a custom
// name nor a named identity, and the bootstrap then skips setDisplayName().
QString HomeController::displayName() const {
    const QString custom = settings_ ? settings_->deviceDisplayName().trimmed() : QString();
    if (!custom.isEmpty())
        return custom;
    return identity_ ? identity_->name : QString();
}

// Without an engine the state stays notStarted, so a later home screen can still do the work. When
// another screen is running it or it is done, this one only refreshes its session.
void HomeController::bootstrap() {
    if (!engine_)
        return;
    if (g_bootstrap != Bootstrap::notStarted) {
        CrvnLog::home(u"bootstrapDiscovery skipped (session)"_s);
        refreshThen([] {});
        return;
    }
    g_bootstrap = Bootstrap::running;
    g_bootstrapOwner = this;
    CrvnLog::home(u"bootstrapDiscovery"_s);
    refreshThen([this] { afterSelfAndRefresh(); });
}

// Only the owner can end the bootstrap, so a second call from the same chain has no effect. A
// failed chain is marked done as well and is not repeated by the next home screen.
void HomeController::bootstrapEnded() {
    if (g_bootstrapOwner != this)
        return;
    g_bootstrapOwner = nullptr;
    g_bootstrap = Bootstrap::done;
}

// The steps are defined last to first, because each captures the one that follows it. They run as
// display name, platform label, discovery, then diagnostics. A failing engine call ends the chain
// through fail(). Captures are by value since the replies arrive after this function has returned.
void HomeController::afterSelfAndRefresh() {
    auto fail = [this](const QString& e) {
        bootstrapEnded();
        logUncaught(u"bootstrapDiscovery"_s, e);
    };
    // The bootstrap counts as done before the diagnostics arrive, so leaving the screen now no
    // longer hands it to another one.
    auto finish = [this, fail](EngineStatus s) {
        bootstrapEnded();
        // Service advertisement and the multicast lock have nothing to do
        // on this platform; the diagnostics line is what remains.
        await(
            this, engine_->exportDiagnostics(),
            [s](QString diag) {
                CrvnLog::discovery(u"bootstrap status: running="_s + boolText(s.discoveryRunning) +
                                   u" limited="_s + boolText(s.limitedDiscovery) + u" port="_s +
                                   QString::number(s.listenPort) + u'\n' + diag);
            },
            fail);
    };
    // Discovery that already runs is left alone, which keeps its current results.
    auto discovery = [this, fail, finish] {
        await(
            this, engine_->status(),
            [this, fail, finish](EngineStatus s) {
                if (s.discoveryRunning) {
                    CrvnLog::discovery(u"already running — skip restart"_s);
                    return finish(s);
                }
                CrvnLog::discovery(u"startDiscovery (bootstrap)"_s);
                // Stays set until syncScanDeadline() sees a device, a stopped discovery or the end
                // of the window.
                scanning_ = true;
                Q_EMIT changed();
                await(
                    this, engine_->startDiscovery(),
                    [this, fail, finish] {
                        // The status is read again after the refresh, so that the log shows the
                        // values after the start instead of those from before it.
                        refreshThen(
                            [this, fail, finish] { await(this, engine_->status(), finish, fail); });
                    },
                    fail);
            },
            fail);
    };
    // An empty or "unknown" label is not sent, and the chain moves straight on to discovery.
    auto platform = [this, fail, discovery] {
        const QString label = identity_ ? identity_->platform : QString();
        if (label.isEmpty() || label == u"unknown"_s)
            return discovery();
        await(
            this, engine_->setDeviceOs(label),
            [label, discovery] {
                CrvnLog::home(u"setDeviceOs="_s + label);
                discovery();
            },
            fail);
    };
    const QString name = displayName();
    if (name.isEmpty())
        return platform();
    await(
        this, engine_->setDisplayName(name),
        [name, platform] {
            CrvnLog::home(u"setDisplayName="_s + name);
            platform();
        },
        fail);
}

// Compares position by position, so a reordered list is unequal. Trust and OS are checked besides
// the stable key because they can change while the key stays the same.
bool HomeController::deviceDisplayEqual(const QList<DeviceInfo>& a, const QList<DeviceInfo>& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (EngineSession::deviceStableKey(a[i]) != EngineSession::deviceStableKey(b[i]) ||
            a[i].trusted != b[i].trusted || a[i].os != b[i].os)
            return false;
    }
    return true;
}

// Does nothing until the session has its first status. The old count and limited flag are saved
// before the members are overwritten, since the log decision below compares against them.
void HomeController::onSession() {
    if (!session_ || !session_->status())
        return;
    const EngineStatus status = *session_->status();
    const QList<DeviceInfo> list = session_->devices();
    const qsizetype oldCount = shown_.size();
    // Empty before the first status, which therefore differs from either flag value and is always
    // logged.
    const std::optional<bool> oldLimited =
        lastStatus_ ? std::optional<bool>(lastStatus_->limitedDiscovery) : std::nullopt;
    const bool listChanged =
        joinedKeys(shown_) != joinedKeys(list) || !deviceDisplayEqual(shown_, list);
    lastStatus_ = status;
    if (listChanged)
        shown_ = list;
    // Emitted after lastStatus_ and shown_ are both updated, so handlers reading back see one
    // consistent state.
    Q_EMIT changed();
    // Limits the log to a changed limited flag or device count. Swapping one device for another, 2
    // to 2, updates the screen but writes no line.
    if (oldLimited != std::optional<bool>(status.limitedDiscovery) || oldCount != list.size()) {
        QStringList entries;
        for (const auto& d : list)
            entries << d.name + u'(' + (d.id.size() > 8 ? d.id.left(8) : d.id) + u"… trusted="_s +
                           boolText(d.trusted) + u')';
        CrvnLog::home(u"refresh: limited="_s + boolText(status.limitedDiscovery) + u" running="_s +
                      boolText(status.discoveryRunning) + u" peers="_s +
                      QString::number(list.size()) + u" ["_s + entries.join(u", "_s) + u']');
    }
    syncScanDeadline(status.discoveryRunning, !list.isEmpty());
}

// Keeps the scan flags in step with discovery. A found device ends the scan and clears the empty
// result; stopped discovery ends the scan but keeps an earlier empty result. Running with no
// devices opens one five-second window.
void HomeController::syncScanDeadline(bool running, bool hasDevices) {
    if (hasDevices) {
        if (scanWindow_)
            scanWindow_->stop();
        // Removing the window lets a later scan open a new one.
        scanWindow_.reset();
        if (scanEndedEmpty_ || scanning_) {
            scanEndedEmpty_ = scanning_ = false;
            Q_EMIT changed();
        }
        return;
    }
    if (!running) {
        if (scanWindow_)
            scanWindow_->stop();
        scanWindow_.reset();
        if (scanning_) {
            scanning_ = false;
            Q_EMIT changed();
        }
        return;
    }
    // An existing window, even a fired one, is kept. Otherwise each session change during a scan
    // would push the deadline back by five seconds.
    if (scanWindow_)
        return;
    scanWindow_ = makeTimer();
    scanWindow_->start(std::chrono::seconds(5), [this] {
        // One-shot: the fired timer stays so one scan makes one window.
        scanWindow_->stop();
        CrvnLog::home(u"scan window 5s ended peers="_s + QString::number(shown_.size()));
        scanning_ = false;
        // Marks the scan as over without a find. Discovery itself is not stopped here, and a
        // device that turns up later clears the flag through syncScanDeadline().
        if (shown_.isEmpty())
            scanEndedEmpty_ = true;
        Q_EMIT changed();
    });
}

// Runs stop, start, status and refresh one after the other, each waiting for the previous reply.
// Calls made while retrying_ is set are ignored, so two restarts can't interleave. The shared
// bootstrap state is not touched.
void HomeController::retryDiscovery() {
    if (!engine_ || retrying_)
        return;
    retrying_ = true;
    scanning_ = true;
    scanEndedEmpty_ = false;
    Q_EMIT changed();
    // A leftover window would make syncScanDeadline() return early, and the new scan would get no
    // five seconds of its own.
    if (scanWindow_)
        scanWindow_->stop();
    scanWindow_.reset();
    CrvnLog::discovery(u"retryDiscovery: force restart"_s);
    // A restart that fails part-way clears the flag, so "Scan nearby" can
    // be tried again.
    auto fail = [this](const QString& e) {
        logUncaught(u"retryDiscovery"_s, e);
        retrying_ = false;
        Q_EMIT changed();
    };
    await(
        this, engine_->stopDiscovery(),
        [this, fail] {
            await(
                this, engine_->startDiscovery(),
                [this, fail] {
                    await(
                        this, engine_->status(),
                        [this](EngineStatus) {
                            // The status value is not used, but a failed call still counts as a
                            // failed restart. retrying_ falls only after the refresh, even if that
                            // tick fails.
                            refreshThen([this] {
                                retrying_ = false;
                                Q_EMIT changed();
                            });
                        },
                        fail);
                },
                fail);
        },
        fail);
}

// Builds one log line from the peers, the status and counters searched in the diagnostics text.
// With one peer "desk" on linux it starts "heartbeat peers=1[desk(linux)] limited=false".
QString HomeController::heartbeatLine(const QList<DeviceInfo>& list, const EngineStatus& status,
                                      const QString& diag) {
    QStringList peers;
    for (const auto& d : list)
        peers << d.name + u'(' + d.os.value_or(u"-"_s) + u')';
    // Takes the first match anywhere in the text: "beacon_rx=12" adds " beacon_rx=12" to the line,
    // and a missing counter shows as "?".
    auto grab = [&diag](const QString& pattern) -> QString {
        const auto m = QRegularExpression(pattern).match(diag);
        return m.hasMatch() ? m.captured(1) : u"?"_s;
    };
    QString line = u"heartbeat peers="_s + QString::number(list.size()) + u'[' + peers.join(u',') +
                   u"] limited="_s + boolText(status.limitedDiscovery);
    const std::pair<const char16_t*, const char16_t*> table[] = {
        {u"mdns_found=(\\d+)", u" mdns_found="},     {u"mdns_resolved=(\\d+)", u" mdns_resolved="},
        {u"beacon_rx=(\\d+)", u" beacon_rx="},       {u"beacon_tx=(\\d+)", u" beacon_tx="},
        {u"pairing_offer_tx=(\\d+)", u" offer_tx="}, {u"pairing_offer_rx=(\\d+)", u" offer_rx="},
        {u"pairing_ack_rx=(\\d+)", u" ack_rx="},     {u"port=(\\d+)", u" listen="}};
    for (const auto& [pattern, label] : table)
        line += QString::fromUtf16(label) + grab(QString::fromUtf16(pattern));
    // The id decides whether there is an inbound pairing; the name is only what gets printed.
    line +=
        u" inbound="_s + (status.inboundPairingId.isEmpty() ? u"-"_s : status.inboundPairingName);
    // The dot stops at a line break, so the event is the rest of its own line. A missing or blank
    // event shows as "-".
    const auto evt = QRegularExpression(u"last_mdns_event=(.*)"_s).match(diag);
    const QString e = evt.hasMatch() ? evt.captured(1).trimmed() : QString();
    line += u" evt="_s + (e.isEmpty() ? u"-"_s : e);
    return line;
}

// Skips the beat while neither this controller nor the session has a status. An empty shown list
// falls back to the session's devices.
void HomeController::logHeartbeat() {
    if (!engine_)
        return;
    std::optional<EngineStatus> status = lastStatus_;
    if (!status && session_)
        status = session_->status();
    if (!status)
        return;
    const QList<DeviceInfo> list =
        !shown_.isEmpty() ? shown_ : (session_ ? session_->devices() : QList<DeviceInfo>{});
    // List and status are copied when the request is sent, so later changes don't alter the line
    // being built.
    await(
        this, engine_->exportDiagnostics(),
        [list, s = *status](QString diag) { CrvnLog::discovery(heartbeatLine(list, s, diag)); },
        [](const QString& e) { logUncaught(u"heartbeat"_s, e); });
}

// Prefers the engine's local id, hashed to 16 hex digits. Until that is known the host-based
// fingerprint of four digits stands in, and "0000" if there is no identity yet.
QString HomeController::fingerprintFor(const std::optional<EngineStatus>& s) const {
    if (s && !s->localId.isEmpty())
        return fingerprintSuffixFromDeviceId(s->localId);
    if (identity_)
        return identity_->fingerprint;
    return u"0000"_s;
}

// Trust is worked out afresh from the stored rows, not copied from the device's own flag.
QVariantList HomeController::shownDevices() const {
    const auto rows = trusted_ ? trusted_->rows() : QList<TrustedDeviceRecord>{};
    QVariantList out;
    for (const auto& d : shown_)
        out << deviceToMap(d, deviceIsTrusted(d, rows));
    return out;
}

// Lists stored devices that match no shown one by id or known fingerprint, so a device appears
// either here or among the shown devices. Without a trust store the list is empty.
QVariantList HomeController::offlineTrusted() const {
    QVariantList out;
    if (!trusted_)
        return out;
    for (const auto& t : trusted_->asDeviceInfo())
        if (!trustedDeviceIsOnline(t, shown_))
            out << deviceToMap(t, true);
    return out;
}

// Takes at most the first two entries in the store's order. The headline is the first file name,
// then the title, then the peer name, whichever is present first.
QVariantList HomeController::recent() const {
    QVariantList out;
    if (!history_)
        return out;
    const auto items = history_->items();
    for (qsizetype i = 0; i < items.size() && i < 2; ++i) {
        const auto& e = items[i];
        QString line = !e.fileNames.isEmpty() ? e.fileNames.first()
                       : !e.title.isEmpty()   ? e.title
                                              : e.peerName;
        out << QVariantMap{{u"line"_s, line},
                           {u"peerName"_s, e.peerName},
                           {u"status"_s, toString(e.status)},
                           {u"outcomeEn"_s, historyOutcomeLabel(e.effectiveOutcome(), false)},
                           {u"outcomeZh"_s, historyOutcomeLabel(e.effectiveOutcome(), true)},
                           {u"time"_s, e.timeLabel()}};
    }
    return out;
}

// A selected peer must be in the trust rows but need not be online. With no selection, a single
// trusted device on screen is enough.
bool HomeController::canSend() const {
    const auto rows = trusted_ ? trusted_->rows() : QList<TrustedDeviceRecord>{};
    return canSendToPeer(selected_, shown_, rows);
}

// Looks only among the shown devices, so a trusted peer that is offline gives false here while
// canSend() can still be true for it.
bool HomeController::isTrusted(const QString& id) const {
    const auto rows = trusted_ ? trusted_->rows() : QList<TrustedDeviceRecord>{};
    for (const auto& d : shown_)
        if (d.id == id)
            return deviceIsTrusted(d, rows);
    return false;
}

// Selects the peer even when it is not trusted; the return value tells the caller which case
// applies.
bool HomeController::selectPeer(const QString& id) {
    selected_ = id;
    Q_EMIT changed();
    return isTrusted(id);
}

// Refreshes also after a failed or cancelled pairing, but then leaves the selection alone. The
// selection is set before the signals, so their handlers already see the new peer.
void HomeController::pairingFinished(const QString& id, const QString& name, bool paired) {
    refreshThen([this, id, name, paired] {
        if (!paired)
            return;
        selected_ = id;
        Q_EMIT changed();
        // The parameter `paired` hides the signal of the same name, hence `this->`.
        Q_EMIT this->paired(id, name);
    });
}

// An empty id means there is no peer, and nothing happens. The name is looked up after the
// refresh, when the session may have learned of the new device; the fallbacks are the given name
// and then the id.
void HomeController::qrPairingFinished(const QString& peerId, const QString& peerName) {
    if (peerId.isEmpty())
        return;
    refreshThen([this, peerId, peerName] {
        QString name;
        if (session_)
            for (const auto& d : session_->devices())
                if (d.id == peerId) {
                    name = d.name;
                    break;
                }
        if (name.isEmpty())
            name = !peerName.isEmpty() ? peerName : peerId;
        selected_ = peerId;
        Q_EMIT changed();
        Q_EMIT qrPaired(peerId, name);
    });
}

// An empty map means nothing is live. Files still queued keep the transfer live between phases,
// even when the current phase is none of the three listed.
QVariantMap HomeController::liveTransfer() const {
    if (!session_ || !session_->snapshot())
        return {};
    const TransferSnapshot& s = *session_->snapshot();
    const bool live = s.phase == TransferPhase::preparing ||
                      s.phase == TransferPhase::transferring || s.phase == TransferPhase::paused ||
                      s.queuedFileCount != 0;
    if (!live)
        return {};
    // Clamped first, so the percentage stays within 0 to 100: 0.456 gives 46, and 1.2 gives 100.
    const double p = std::clamp(s.progress, 0.0, 1.0);
    return {{u"percent"_s, int(std::round(p * 100.0))},
            {u"progress"_s, p},
            {u"peerName"_s, s.peerName}};
}

}  // namespace crvn::ui::devices
