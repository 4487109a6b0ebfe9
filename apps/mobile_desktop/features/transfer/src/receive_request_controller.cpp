/*
 * Carries one incoming offer from the moment the screen opens to its answer. start() fixes the key
 * of the offer and starts a one-second timer; each change of the session's status runs
 * refreshOffer(), which shows the offer only while its key matches. accept(), reject() and the
 * last tick each leave State::incoming first and then meet in answer(), which asks the engine
 * again through checkOffer() before sending anything. The services are reached through seams_, so
 * start() must have filled them, or setSeams() before it. Results come back asynchronously, and
 * the state keeps a second answer from starting meanwhile.
 */
#include "receive_request_controller.h"

#include <algorithm>

#include "await_future.h"
#include "core/context/app_context.h"
#include "core/engine/engine_api.h"
#include "core/history/transfer_history.h"
#include "core/log/crvn_log.h"
#include "core/session/engine_session.h"
#include "transfer_rules.h"

namespace crvn::ui {

namespace {

bool hasOffer(const std::optional<EngineStatus>& s) {
    return s && s->inboundOfferPending;
}

// The status names the offer by its first file; the batch's own figures
// are those of the inbound session that waits for the answer. Its file
// count and bytes are set before the offer is shown.
std::pair<qint64, qint64> batchOf(const EngineStatus& offer,
                                  const std::optional<TransferSnapshot>& snap) {
    // The starting values stand for a lone file and are only ever raised, so a session without
    // figures still gives a usable answer. An offer of 3000 bytes whose session reports 5 files
    // and 40000 bytes gives {5, 40000}; with no snapshot it gives {1, 3000}.
    qint64 files = 1;
    qint64 bytes = offer.inboundOfferBytes;
    if (snap) {
        bool found = false;
        for (const TransferSessionSnap& s : snap->sessions) {
            if (s.direction != u"inbound" || s.phase != TransferPhase::preparing)
                continue;
            // Peers are compared only when both sides name one; a session or an offer without a
            // peer id still matches, and the first match ends the search.
            if (s.peerId && !offer.inboundOfferPeerId.isEmpty() &&
                *s.peerId != offer.inboundOfferPeerId)
                continue;
            files = std::max<qint64>(files, s.fileCount.value_or(1));
            bytes = std::max(bytes, s.totalBytes.value_or(0));
            found = true;
            break;
        }
        // The snapshot's own totals are used only when it lists no sessions at all. With sessions
        // listed but none matching, the totals may belong to another transfer, so the offer's own
        // figures stay.
        if (!found && snap->sessions.isEmpty() && snap->phase == TransferPhase::preparing &&
            !snap->pendingOffers.isEmpty()) {
            files = std::max<qint64>(files, snap->fileCount);
            bytes = std::max(bytes, snap->totalBytes);
        }
    }
    return {files, bytes};
}

}  // namespace

ReceiveRequestController::ReceiveRequestController(QObject* parent) : QObject(parent) {
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &ReceiveRequestController::tick);
}

ReceiveRequestController::~ReceiveRequestController() = default;

void ReceiveRequestController::resolveSeams() {
    // An engine already given means the whole set of seams was given: none of the others is filled
    // in from the app context.
    if (seams_.engine)
        return;
    AppContext* ctx = AppContext::of(this);
    if (!ctx)
        return;
    seams_.engine = ctx->engine();
    QPointer<EngineSession> session = ctx->session();
    if (!session)
        return;
    // These functions capture the guarded session pointer and not the controller, so each call
    // checks that the session still exists and reads as "no status" once it has gone.
    seams_.latestStatus = [session]() -> std::optional<EngineStatus> {
        return session ? session->status() : std::nullopt;
    };
    seams_.latestSnapshot = [session]() -> std::optional<TransferSnapshot> {
        return session ? session->snapshot() : std::nullopt;
    };
    // The session outlives the page, so a screen closed during its engine
    // call still marks its offer.
    seams_.markHandled = [session](const QString& key) {
        if (session)
            session->markInboundOfferHandled(key);
    };
    seams_.notifier = session;
    QPointer<TransferHistoryStore> history = ctx->history();
    // The status names the offer by its first file; the batch's end, which
    // the note must meet, carries the bytes of the whole batch.
    seams_.noteDeclined = [history](bool timedOut, const EngineStatus& offer, qint64 batchBytes) {
        if (history)
            history->noteEnd(
                timedOut ? HistoryOutcome::declinedTimeout : HistoryOutcome::declinedHere,
                historyBatchKey(offer.inboundOfferPeerName, batchBytes));
    };
}

void ReceiveRequestController::start() {
    // A second call would connect the notifier again and run each refresh twice.
    if (started_)
        return;
    started_ = true;
    resolveSeams();
    const auto status = seams_.latestStatus ? seams_.latestStatus() : std::nullopt;
    // The key is kept even when no offer is pending. keyFromOffer_ then stays false, which lets
    // refreshOffer() replace it with that of the first pending offer.
    if (status)
        offerKey_ = status->inboundOfferKey();
    keyFromOffer_ = hasOffer(status);
    // Connected by name because the notifier is held as a plain QObject: the match is made at run
    // time, so the changed() signal and the slot must keep these exact signatures.
    if (seams_.notifier)
        connect(seams_.notifier, SIGNAL(changed()), this, SLOT(refreshOfferSlot()));
    refreshOffer();
    if (autoTick_)
        timer_.start();
    Q_EMIT stateChanged();
}

void ReceiveRequestController::refreshOffer() {
    const auto status = seams_.latestStatus ? seams_.latestStatus() : std::nullopt;
    // A status read before any offer arrived carries no key of its own;
    // the first offer shown becomes this screen's offer.
    if (hasOffer(status) && !keyFromOffer_) {
        // This happens at most once. After it the key stays the same for the life of the
        // controller, so a later offer cannot take over this screen.
        offerKey_ = status->inboundOfferKey();
        keyFromOffer_ = true;
    }
    // Only the offer this screen answers is shown; another pending offer
    // gets a prompt of its own.
    if (hasOffer(status) && offerKey_ && status->inboundOfferKey() == *offerKey_)
        shown_ = status;
    else
        shown_.reset();
    // The figures are worked out anew at each refresh, since the session may report them later
    // than the status reports the offer. They fall back to 0 with the offer, which makes
    // batchSizeText() empty.
    if (shown_) {
        const auto [files, bytes] =
            batchOf(*shown_, seams_.latestSnapshot ? seams_.latestSnapshot() : std::nullopt);
        batchFiles_ = files;
        batchBytes_ = bytes;
    } else {
        batchFiles_ = 0;
        batchBytes_ = 0;
    }
    Q_EMIT offerChanged();
}

QString ReceiveRequestController::stateName() const {
    switch (state_) {
        case State::incoming:
            return QStringLiteral("incoming");
        case State::accepting:
            return QStringLiteral("accepting");
        case State::rejecting:
            return QStringLiteral("rejecting");
        case State::timeout:
            return QStringLiteral("timeout");
        case State::gone:
            return QStringLiteral("gone");
    }
    return {};
}

QString ReceiveRequestController::peerName() const {
    return shown_ ? shown_->inboundOfferPeerName : QString();
}
QString ReceiveRequestController::fileName() const {
    return shown_ ? shown_->inboundOfferName : QString();
}
qint64 ReceiveRequestController::fileBytes() const {
    return shown_ ? shown_->inboundOfferBytes : 0;
}
QString ReceiveRequestController::sizeText() const {
    return fileBytes() > 0 ? transfer::formatSpeedBytes(fileBytes()) : QString();
}
qint64 ReceiveRequestController::batchFiles() const {
    return batchFiles_;
}
qint64 ReceiveRequestController::batchBytes() const {
    return batchBytes_;
}
QString ReceiveRequestController::batchSizeText() const {
    return batchBytes_ > 0 ? transfer::formatSpeedBytes(batchBytes_) : QString();
}

void ReceiveRequestController::setAutoTick(bool on) {
    if (autoTick_ == on)
        return;
    autoTick_ = on;
    if (!on)
        timer_.stop();
    else if (started_ && state_ == State::incoming)
        timer_.start();
    Q_EMIT autoTickChanged();
}

void ReceiveRequestController::setCloseDelayMs(int ms) {
    // A negative delay counts as 0, which closes the page on the next pass of the event loop.
    closeDelayMs_ = std::max(0, ms);
    Q_EMIT autoTickChanged();
}

void ReceiveRequestController::setState(State s) {
    state_ = s;
    Q_EMIT stateChanged();
}

void ReceiveRequestController::tick() {
    if (state_ != State::incoming)
        return;
    // The count stops at 1 and never shows 0. From 60, 59 ticks bring it down to 1 and the 60th
    // declines the offer, which makes the full 60 seconds.
    if (secondsLeft_ > 1) {
        --secondsLeft_;
        Q_EMIT secondsLeftChanged();
        return;
    }
    timer_.stop();
    onTimeout();
}

void ReceiveRequestController::markHandled() {
    // An offer that was never identified, or whose key is empty, has nothing to be marked under.
    if (offerKey_ && !offerKey_->isEmpty() && seams_.markHandled)
        seams_.markHandled(*offerKey_);
}

void ReceiveRequestController::checkOffer(std::function<void(bool)> then) {
    // Without an engine or a key the answer is "not ours", given at once and before this call
    // returns. Past this point both are set, which the callbacks and answer() rely on when they
    // use them unchecked.
    if (!seams_.engine || !offerKey_)
        return then(false);
    transfer::await(
        this, seams_.engine->status(),
        [this, then](EngineStatus fresh) {
            then(fresh.inboundOfferPending && fresh.inboundOfferKey() == *offerKey_);
        },
        // Unreadable status: answer as the screen was asked; the engine
        // itself refuses when its offer is gone.
        [then](const QString&) { then(true); });
}

// Both decisions and the timeout end here. `afterAnswer` runs once the engine has taken the
// answer, or straight away when a rejection finds nothing left to reject.
void ReceiveRequestController::answer(bool acceptIt, std::function<void()> afterAnswer) {
    checkOffer([this, acceptIt, afterAnswer](bool ours) {
        if (!ours) {
            // Another offer (or none) is pending now: nothing is sent for
            // an offer the user has not seen.
            CrvnLog::xfer(QStringLiteral("receive request: offer no longer pending; nothing sent"));
            markHandled();
            // An accept has failed its purpose when the offer is gone, so the screen says so. A
            // rejection already has the result it wanted and goes on as if it had been sent.
            if (acceptIt)
                setState(State::gone);
            else
                afterAnswer();
            return;
        }
        // The history is told before the engine is, so the note is already there when the batch
        // ends. state_ tells a timeout from the user's own rejection, and a batch size of 0 falls
        // back to the bytes of the offer itself.
        if (!acceptIt && seams_.noteDeclined && seams_.latestStatus)
            if (const auto offer = seams_.latestStatus())
                seams_.noteDeclined(state_ == State::timeout, *offer,
                                    batchBytes_ > 0 ? batchBytes_ : offer->inboundOfferBytes);
        auto call = acceptIt ? seams_.engine->acceptTransfer() : seams_.engine->rejectTransfer();
        transfer::await(
            this, call,
            [this, afterAnswer]() {
                // The offer is marked only after the engine has taken the answer; a failed call
                // leaves it unmarked.
                markHandled();
                afterAnswer();
            },
            [](const QString& error) { transfer::logUncaught(error); });
    });
}

void ReceiveRequestController::onTimeout() {
    // The state must be set before answer(), which reads it to record a timeout. Nothing follows
    // the answer, so the page stays open and shows that time ran out.
    setState(State::timeout);
    CrvnLog::xfer(QStringLiteral("receive request timed out; rejected"));
    answer(false, [] {});
}

void ReceiveRequestController::accept() {
    // Whichever of accept, reject and timeout comes first wins; a double tap or a late tap is
    // dropped here.
    if (state_ != State::incoming)
        return;
    timer_.stop();
    setState(State::accepting);
    CrvnLog::xfer(QStringLiteral("receive request accepted"));
    answer(true, [this] { Q_EMIT acceptedNavigate(); });
}

void ReceiveRequestController::reject() {
    if (state_ != State::incoming)
        return;
    timer_.stop();
    setState(State::rejecting);
    CrvnLog::xfer(QStringLiteral("receive request rejected by user"));
    answer(false, [this] {
        // The page stays for closeDelayMs_ so that the rejection can be seen. With the controller
        // as context, the timer does nothing once the controller has been destroyed.
        QTimer::singleShot(closeDelayMs_, this, [this] { Q_EMIT closeRequested(); });
    });
}

bool ReceiveRequestController::willPop() {
    // The page is held back this first time and closes later through closeRequested(). In any
    // other state, including a rejection under way, it may close at once.
    if (state_ == State::incoming) {
        reject();
        return false;
    }
    return true;
}

void ReceiveRequestController::stop() {
    // Only the countdown ends: the state stays as it is and no answer is sent to the engine.
    timer_.stop();
}

}  // namespace crvn::ui
