/*
 * Runs device pairing from three sides: a full pairing screen, a sheet that offers a pairing to a
 * chosen device, and a sheet that answers a request from another device. The engine carries out
 * the pairing through asynchronous calls, while progress is read from the session's status and
 * device list. The screen and the outbound sheet begin a pairing, show its code for 120 seconds
 * and end when the peer is listed as trusted, declines, or time runs out. They share the engine's
 * one pairing slot with inbound requests, so a cancel is sent only after a check that it would not
 * turn away another peer. Late replies are dropped by flags and, on the screen, by a generation
 * number.
 */
#include "pairing_controller.h"

#include <QRegularExpression>

#include "core/context/app_context.h"
#include "core/engine/engine_api.h"
#include "core/log/crvn_log.h"

namespace crvn::ui::devices {

using namespace Qt::StringLiterals;

// With an inbound request from "B" on the status, a cancel on behalf of "A" gives true; with a
// request from "A", no request or no status it gives false. Callers check this before
// `cancelPairing()`, which takes no peer id and so cannot be aimed at one request.
bool cancelWouldRejectOther(const std::optional<EngineStatus>& status, const QString& peerId) {
    return status && !status->inboundPairingId.isEmpty() && status->inboundPairingId != peerId;
}

// The entry must carry the trusted flag and match by id or by fingerprint, so a peer listed under
// a different id is still found. An empty peer id never matches, even if the fingerprint would.
bool peerListedTrusted(const QList<DeviceInfo>& devices, const QString& peerId,
                       const QString& fingerprint) {
    if (peerId.isEmpty())
        return false;
    // Fingerprints are compared only when the given one counts as known, so a missing value cannot
    // pair up with an entry that lacks one too.
    const bool byFp = fingerprintKnown(fingerprint);
    for (const auto& d : devices)
        if (d.trusted && (d.id == peerId || (byFp && d.fingerprintSuffix == fingerprint)))
            return true;
    return false;
}

namespace {

// Fills only the pointers that are still empty, which keeps an object handed in by `attach()` even
// when the other has to come from the context.
void resolveContext(QObject* self, QPointer<EngineApi>& engine, QPointer<EngineSession>& session) {
    if (engine && session)
        return;
    if (AppContext* ctx = AppContext::of(self)) {
        if (!engine)
            engine = ctx->engine();
        if (!session)
            session = ctx->session();
    }
}

QString currentSas(const QPointer<EngineSession>& session) {
    return session && session->status() ? session->status()->pairingSas : QString();
}

void logPairingFailure(const QString& where, const QString& error) {
    CrvnLog::e(u"discovery"_s, where + u" failed: "_s + error);
}

}  // namespace

// ---- pairing screen -------------------------------------------------------

PairingController::PairingController(QObject* parent) : QObject(parent) {}

// Covers a page destroyed without `close()`: the busy mark set in `start()` has to be lifted, or
// other pairing prompts would go on waiting. A disposed session is left alone.
PairingController::~PairingController() {
    if (ttl_)
        ttl_->stop();
    if (poll_)
        poll_->stop();
    if (session_ && !session_->disposed())
        session_->setPairingUiBusy(false);
}

void PairingController::attach(EngineApi* engine, EngineSession* session) {
    engine_ = engine;
    session_ = session;
}

void PairingController::resolveFromContext() {
    resolveContext(this, engine_, session_);
}

QString PairingController::phase() const {
    switch (phase_) {
        case Phase::showSas:
            return u"showSas"_s;
        case Phase::trusted:
            return u"trusted"_s;
        case Phase::expired:
            return u"expired"_s;
        case Phase::declined:
            return u"declined"_s;
    }
    return {};
}

// Runs once. The busy mark set here is lifted in `markTrusted()`, at the end of `close()` or in
// the destructor. The countdown starts before the engine is asked, so the time its replies take
// counts towards the 120 seconds.
void PairingController::start() {
    if (started_)
        return;
    started_ = true;
    resolveFromContext();
    peerName_ = routePeerName_;
    if (!routePeerId_.isEmpty())
        peerId_ = routePeerId_;
    if (session_)
        session_->setPairingUiBusy(true);
    startTtl();
    bootstrap();
}

void PairingController::startTtl() {
    if (!ttl_)
        ttl_ = makeTimer();
    ttl_->stop();
    secondsLeft_ = 120;
    Q_EMIT changed();
    // The first tick shows 119 and the 119th shows 1; the 120th expires the offer. Each tick also
    // looks for a decline, so one is noticed even if the user has not confirmed and no trust poll
    // runs.
    ttl_->start(std::chrono::seconds(1), [this] {
        if (phase_ != Phase::showSas || checkDeclined())
            return;
        if (secondsLeft_ > 1) {
            --secondsLeft_;
        } else {
            ttl_->stop();
            phase_ = Phase::expired;
        }
        Q_EMIT changed();
    });
}

// Polls the session first so that the chosen peer is looked up in a current device list. A failed
// poll is logged and ends this attempt, while the countdown goes on to expiry.
void PairingController::bootstrap() {
    if (!engine_ || !session_)
        return;
    // Replies carry the number of the attempt that asked for them. If `reinitiate()` moves it from
    // 1 to 2, a late reply holding 1 is ignored instead of overwriting the new attempt.
    const int gen = ++generation_;
    await(
        this, session_->tick(),
        [this, gen] {
            if (gen != generation_ || closing_)
                return;
            // Pairing goes only to the peer the user chose: a route without
            // a listed peer starts nothing.
            std::optional<DeviceInfo> chosen;
            if (!routePeerId_.isEmpty())
                for (const auto& d : session_->devices())
                    if (d.id == routePeerId_) {
                        chosen = d;
                        break;
                    }
            if (!chosen) {
                peerMissing_ = true;
                CrvnLog::discovery(u"pairing peer not listed id="_s + routePeerId_);
                finishBootstrap(false);
                return;
            }
            peerMissing_ = false;
            afterDevice(*chosen);
        },
        [](const QString& e) { logPairingFailure(u"pairing bootstrap"_s, e); });
}

// Continues the current attempt, so it reads the generation without raising it. The listed name
// replaces the one the route gave.
void PairingController::afterDevice(const DeviceInfo& d) {
    const int gen = generation_;
    peerId_ = d.id;
    peerName_ = d.name;
    const auto st = session_->status();
    // A code the status shows for this peer's pairing is not begun again; a
    // code that belongs to another peer's request is not ours to show.
    const bool adopt = st && !st->pairingSas.isEmpty() &&
                       (st->inboundPairingId.isEmpty() || st->inboundPairingId == d.id);
    if (adopt) {
        // An adopted pairing counts as this screen's own: `close()` may cancel it and
        // `checkDeclined()` heeds its answer.
        ownsPairing_ = true;
        return finishBootstrap(true);
    }
    await(
        this, engine_->beginPairing(d.id),
        [this, gen] {
            if (gen != generation_ || closing_)
                return;
            // Set only once the engine has accepted the begin. Before that a rejection on the
            // status could belong to an earlier offer, and there is nothing of this screen's to
            // cancel.
            ownsPairing_ = true;
            // A further poll is needed because the status in hand was read before the begin and
            // cannot show its code yet.
            await(
                this, session_->tick(),
                [this, gen] {
                    if (gen == generation_ && !closing_)
                        finishBootstrap(true);
                },
                [](const QString& e) { logPairingFailure(u"pairing bootstrap"_s, e); });
        },
        [](const QString& e) { logPairingFailure(u"pairing bootstrap"_s, e); });
}

// Fetches the QR payload and then publishes code and QR in one `changed()`. Without a listed peer
// the code stays empty and the QR is shown alone; if the export fails, the QR is empty but the
// code still appears.
void PairingController::finishBootstrap(bool deviceCase) {
    const int gen = generation_;
    auto apply = [this, gen, deviceCase](const QString& qr) {
        if (gen != generation_ || closing_)
            return;
        const QString sas = deviceCase ? currentSas(session_) : QString();
        if (deviceCase)
            CrvnLog::discovery(u"pairing begin id="_s + peerId_.value_or(QString()) +
                               u" sasAvailable="_s + (sas.isEmpty() ? u"false"_s : u"true"_s));
        sas_ = sas;
        qr_ = qr;
        Q_EMIT changed();
        // Queued so that the confirm runs from the event loop after this reply has been handled,
        // not in the middle of it.
        if (autoConfirm_ && !sas_.isEmpty())
            QMetaObject::invokeMethod(this, &PairingController::confirm, Qt::QueuedConnection);
        if (deviceCase && sas_.isEmpty())
            awaitSas();
    };
    await(
        this, engine_->exportQrPayload(), [apply](QString qr) { apply(qr); },
        [apply](const QString&) { apply(QString()); });
}

void PairingController::awaitSas() {
    if (!session_)
        return;
    // A watch left from an earlier attempt is removed first, so at most one is active.
    disconnect(sasWatch_);
    const int gen = generation_;
    // The status read after the begin may predate it: the code comes with a
    // later status, as long as it is not another peer's request.
    sasWatch_ = connect(session_, &EngineSession::changed, this, [this, gen] {
        const auto st = session_ ? session_->status() : std::nullopt;
        // The watch removes itself once it has no use: a newer attempt, a closing page, a phase
        // past the code, or a code already in place.
        if (gen != generation_ || closing_ || phase_ != Phase::showSas || !sas_.isEmpty()) {
            disconnect(sasWatch_);
            return;
        }
        if (!st || st->pairingSas.isEmpty() ||
            (!st->inboundPairingId.isEmpty() && st->inboundPairingId != peerId()))
            return;
        disconnect(sasWatch_);
        sas_ = st->pairingSas;
        CrvnLog::discovery(u"pairing code arrived id="_s + peerId());
        Q_EMIT changed();
        if (autoConfirm_)
            confirm();
    });
}

// Asks the engine for nothing: the user's confirmation here only starts the wait for the peer to
// show up as trusted. Without a code, during a wait or in another phase it does nothing, so
// repeated taps do no harm.
void PairingController::confirm() {
    if (sas_.isEmpty() || waiting_ || phase_ != Phase::showSas)
        return;
    waiting_ = true;
    Q_EMIT changed();
    startTrustPoll();
}

void PairingController::startTrustPoll() {
    if (!poll_)
        poll_ = makeTimer();
    poll_->stop();
    // Reads the session's device list each second without polling the engine itself. Trust is
    // checked before decline and expiry, so a peer that became trusted just as time ran out still
    // counts on the last look.
    poll_->start(std::chrono::seconds(1), [this] {
        if (!session_)
            return;
        if (peerId_ && peerListedTrusted(session_->devices(), *peerId_, routeFingerprint_)) {
            poll_->stop();
            markTrusted();
            return;
        }
        if (checkDeclined())
            return;
        if (phase_ == Phase::expired)
            poll_->stop();
    });
}

// Reached from the trust poll; the phase check makes a second call harmless. The countdown has to
// stop here.
void PairingController::markTrusted() {
    if (phase_ == Phase::trusted)
        return;
    if (ttl_)
        ttl_->stop();
    phase_ = Phase::trusted;
    // The pairing is over: prompts wait no longer, even while the closed
    // page lingers until it is destroyed.
    if (session_ && !session_->disposed())
        session_->setPairingUiBusy(false);
    Q_EMIT changed();
    // With auto-confirm the page closes itself and hands back the peer as a map; otherwise it
    // stays on the trusted phase. `popped_` limits this to one close request, and the queued call
    // lets the poll callback return before the page is closed.
    if (autoConfirm_ && !popped_) {
        popped_ = true;
        const QString id = peerId_ ? *peerId_ : routePeerId_;
        const QVariantMap result{
            {u"kind"_s, u"QrPairingResult"_s}, {u"peerId"_s, id}, {u"peerName"_s, peerName_}};
        QMetaObject::invokeMethod(
            this, [this, result] { Q_EMIT closeRequested(result); }, Qt::QueuedConnection);
    }
}

// Called from both the countdown and the trust poll. It returns true only on the call that moves
// the screen to declined, where it also stops both timers and emits `changed()`; callers then just
// return.
bool PairingController::checkDeclined() {
    const auto st = session_ ? session_->status() : std::nullopt;
    // Beginning a pairing clears the engine's answer, so one shown while
    // this screen's offer is out answers that offer.
    if (!ownsPairing_ || phase_ != Phase::showSas || !st || st->outboundPairingRejectedBy.isEmpty())
        return false;
    if (ttl_)
        ttl_->stop();
    if (poll_)
        poll_->stop();
    waiting_ = false;
    phase_ = Phase::declined;
    CrvnLog::discovery(u"pairing declined by peer id="_s + st->outboundPairingRejectedBy);
    Q_EMIT changed();
    return true;
}

// Starts over on the same screen after expiry or a decline. Clearing the code matters because
// `confirm()` and `awaitSas()` take a filled one as ready, and the old trust poll stops until the
// user confirms again.
void PairingController::reinitiate() {
    waiting_ = false;
    phase_ = Phase::showSas;
    sas_.clear();
    Q_EMIT changed();
    if (poll_)
        poll_->stop();
    startTtl();
    bootstrap();
}

void PairingController::close() {
    if (closing_)
        return;
    closing_ = true;
    // Makes replies still under way stale, so none of them can change the page while the cancel is
    // running.
    ++generation_;
    if (poll_)
        poll_->stop();
    if (ttl_)
        ttl_->stop();
    // Runs whether the cancel succeeds or fails, so an engine error cannot hold the page open. The
    // empty variant tells the caller that no pairing came out of it.
    auto done = [this] {
        if (session_)
            session_->setPairingUiBusy(false);
        Q_EMIT closeRequested(QVariant());
    };
    // One pairing slot belongs to one screen: a screen that began nothing,
    // or whose cancel would turn away another peer's request, cancels
    // nothing.
    const bool cancel =
        engine_ && ownsPairing_ &&
        !cancelWouldRejectOther(session_ ? session_->status() : std::nullopt, peerId());
    if (!cancel)
        return done();
    await(this, engine_->cancelPairing(), done, [done](const QString&) { done(); });
}

// ---- outbound sheet -------------------------------------------------------

PairingSheetController::PairingSheetController(QObject* parent) : QObject(parent) {}

PairingSheetController::~PairingSheetController() {
    if (countdown_)
        countdown_->stop();
}

void PairingSheetController::attach(EngineApi* engine, EngineSession* session) {
    engine_ = engine;
    session_ = session;
}

// Begins the pairing, then reads status, diagnostics and QR payload one after another, since the
// code exists only after the begin. An error in the first three steps is logged and ends the
// chain; a failed QR export goes on with an empty QR.
void PairingSheetController::start() {
    resolveContext(this, engine_, session_);
    // A sheet dismissed before its first frame begins nothing.
    if (!engine_ || begun_ || done_)
        return;
    // Set before the engine replies, so that a dismissal in the meantime still sends a cancel.
    begun_ = true;
    const QString deviceId = id();
    const QString name = device_.value(u"name"_s).toString();
    auto fail = [](const QString& e) { logPairingFailure(u"sheet pairing"_s, e); };
    await(
        this, engine_->beginPairing(deviceId),
        [this, deviceId, name, fail] {
            if (done_)
                return;
            await(
                this, engine_->status(),
                [this, deviceId, name, fail](EngineStatus st) {
                    await(
                        this, engine_->exportDiagnostics(),
                        [this, deviceId, name, st](QString diag) {
                            auto apply = [this, deviceId, name, st, diag](const QString& qr) {
                                // The dot does not match a line break, so the capture ends with
                                // its line: "last_mdns_event=found x" gives "found x". No match or
                                // a blank value is logged as "-".
                                const auto m =
                                    QRegularExpression(u"last_mdns_event=(.*)"_s).match(diag);
                                QString evt = m.hasMatch() ? m.captured(1).trimmed() : QString();
                                if (evt.isEmpty())
                                    evt = u"-"_s;
                                // The code itself never goes into a log line.
                                CrvnLog::discovery(
                                    u"sheet pairing begin+offer id="_s + deviceId + u" name="_s +
                                    name + u" sasAvailable="_s +
                                    (st.pairingSas.isEmpty() ? u"false"_s : u"true"_s) +
                                    u" evt="_s + evt);
                                sas_ = st.pairingSas;
                                qr_ = qr;
                                loading_ = false;
                                started_ = true;
                                secondsLeft_ = 120;
                                Q_EMIT changed();
                                // The sheet may have been dismissed while the replies were under
                                // way; then no countdown or session watch is set up.
                                if (done_)
                                    return;
                                countdown_ = makeTimer();
                                // Starts from 120 and dismisses the sheet on the 120th tick, which
                                // also cancels the offer.
                                countdown_->start(std::chrono::seconds(1), [this] {
                                    if (done_)
                                        return;
                                    if (secondsLeft_ > 1) {
                                        --secondsLeft_;
                                        Q_EMIT changed();
                                    } else {
                                        countdown_->stop();
                                        dismiss();
                                    }
                                });
                                if (session_)
                                    connect(session_, &EngineSession::changed, this,
                                            &PairingSheetController::trustCheck);
                                // The peer may have become trusted before the connection was made,
                                // and no further signal is certain, so the state is checked once
                                // by hand.
                                trustCheck();
                            };
                            await(
                                this, engine_->exportQrPayload(),
                                [apply](QString qr) { apply(qr); },
                                [apply](const QString&) { apply(QString()); });
                        },
                        fail);
                },
                fail);
        },
        fail);
}

// A rejection counts only after the offer is fully shown, and it is tested before trust. Once
// declined, the sheet no longer looks for trust, but `done_` stays false so that `dismiss()` can
// still close it.
void PairingSheetController::trustCheck() {
    if (done_ || !session_)
        return;
    if (const auto st = session_->status();
        !declined_ && st && begun_ && started_ && !st->outboundPairingRejectedBy.isEmpty()) {
        // Turned away by the peer: the wait stops and the sheet says so;
        // it closes by its close icon.
        declined_ = true;
        if (countdown_)
            countdown_->stop();
        CrvnLog::discovery(u"sheet pairing declined by peer id="_s + st->outboundPairingRejectedBy);
        Q_EMIT changed();
        return;
    }
    if (declined_)
        return;
    if (!peerListedTrusted(session_->devices(), id(),
                           device_.value(u"fingerprintSuffix"_s).toString()))
        return;
    done_ = true;
    if (countdown_)
        countdown_->stop();
    CrvnLog::discovery(u"sheet pairing trusted → pop peer="_s +
                       device_.value(u"name"_s).toString());
    // Queued so that the close request comes after the session's signal has been handled.
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT closeRequested(true); }, Qt::QueuedConnection);
}

// Shared by the user's dismissal and the end of the countdown; `done_` lets only the first one
// through and shuts out a later trust result. It asks to close with false even if the cancel
// fails.
void PairingSheetController::dismiss() {
    if (done_)
        return;
    done_ = true;
    if (countdown_)
        countdown_->stop();
    auto done = [this] { Q_EMIT closeRequested(false); };
    if (!engine_ || !begun_ ||
        cancelWouldRejectOther(session_ ? session_->status() : std::nullopt, id()))
        return done();
    await(this, engine_->cancelPairing(), done, [done](const QString&) { done(); });
}

// ---- inbound sheet --------------------------------------------------------

InboundPairingController::InboundPairingController(QObject* parent) : QObject(parent) {}

void InboundPairingController::attach(EngineApi* engine, EngineSession* session) {
    engine_ = engine;
    session_ = session;
}

void InboundPairingController::resolve() {
    resolveContext(this, engine_, session_);
}

// Can be called repeatedly, as the unique connection prevents doubles. The direct check catches a
// request that was withdrawn before the watch began.
void InboundPairingController::watch() {
    resolve();
    if (!session_)
        return;
    connect(session_, &EngineSession::changed, this, &InboundPairingController::checkCancelled,
            Qt::UniqueConnection);
    checkCancelled();
}

// The sender must be marked as cancelled and must not be the current inbound request. If "A"
// cancelled and then asked again, both fields name "A", and the sheet stays usable for the new
// request.
void InboundPairingController::checkCancelled() {
    const auto st = session_ ? session_->status() : std::nullopt;
    if (peerCancelled_ || !st || st->inboundPairingCancelledBy.isEmpty() ||
        st->inboundPairingCancelledBy != peerId_ || st->inboundPairingId == peerId_)
        return;
    peerCancelled_ = true;
    busy_ = false;
    CrvnLog::discovery(u"inbound pairing cancelled by peer from="_s + peerId_);
    Q_EMIT changed();
}

// Sends the code this sheet holds to the engine and closes with its verdict, which can be false
// without an error. `busy_` blocks a second confirm, and a reject, while the reply is awaited.
void InboundPairingController::confirm() {
    resolve();
    if (busy_ || !engine_ || peerCancelled_)
        return;
    busy_ = true;
    Q_EMIT changed();
    CrvnLog::discovery(u"inbound confirm from="_s + peerId_);
    await(
        this, engine_->confirmSas(sas_),
        [this](bool ok) {
            CrvnLog::discovery(u"inbound confirm result ok="_s + (ok ? u"true"_s : u"false"_s) +
                               u" from="_s + peerId_);
            Q_EMIT closeRequested(ok);
        },
        [this](const QString& e) {
            CrvnLog::discovery(u"inbound confirm error="_s + e + u" from="_s + peerId_);
            CrvnLog::discovery(u"inbound confirm result ok=false from="_s + peerId_);
            // This one error keeps the sheet open with the cancelled notice; other errors close it
            // as not paired.
            if (e.contains(u"E_PAIRING_CANCELLED"_s)) {
                // Too late: the other device cancelled; nothing was stored,
                // and the sheet says why instead of closing silently.
                peerCancelled_ = true;
                busy_ = false;
                Q_EMIT changed();
                return;
            }
            Q_EMIT closeRequested(false);
        });
}

// Ignored while a confirm is under way, so the two answers cannot cross. The sheet closes with
// false whether or not a cancel is sent or succeeds.
void InboundPairingController::reject() {
    resolve();
    if (busy_)
        return;
    busy_ = true;
    Q_EMIT changed();
    auto done = [this] { Q_EMIT closeRequested(false); };
    // A request that has since given way to another peer's is not ours to
    // turn away, nor one its sender withdrew.
    if (!engine_ || peerCancelled_ ||
        cancelWouldRejectOther(session_ ? session_->status() : std::nullopt, peerId_))
        return done();
    await(this, engine_->cancelPairing(), done, [done](const QString&) { done(); });
}

}  // namespace crvn::ui::devices
