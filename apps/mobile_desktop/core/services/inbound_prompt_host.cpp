/*
 * Chooses from the session's latest engine status whether to raise a pairing prompt or an
 * incoming-offer prompt, one at a time. Session changes, route changes, a return to the
 * foreground, attaching and the end of a prompt all lead to evaluate(), which records the request
 * and signals the QML layer. When the prompt closes, the session is polled afresh before the open
 * flag is cleared and evaluate() runs again. Nothing is raised before attach() has run and a route
 * has been reported.
 */
#include "inbound_prompt_host.h"

#include <QTimer>

#include "../common/future_util.h"
#include "../engine/engine_api.h"
#include "../log/crvn_log.h"
#include "../session/engine_session.h"

namespace crvn::ui {

InboundPromptHost::InboundPromptHost(EngineSession& session, EngineApi& engine,
                                     std::function<qint64()> clock, QObject* parent)
    : QObject(parent), session_(session), engine_(engine), handledPairings_(std::move(clock)) {
    connect(&session_, &EngineSession::changed, this, &InboundPromptHost::evaluate);
}

bool InboundPromptHost::routeBlocksPrompts(const QString& route) {
    return route == QLatin1String("/splash") || route == QLatin1String("/onboarding") ||
           route == QLatin1String("/permission") || route == QLatin1String("/permission-center");
}

void InboundPromptHost::setCurrentRoute(const QString& route) {
    if (route_ == route)
        return;
    route_ = route;
    Q_EMIT stateChanged();
    evaluate();
}

void InboundPromptHost::setApplicationState(int state) {
    // Only the change into the active state counts: active reported twice evaluates once. The very
    // first report counts as a change too, since an empty appState_ differs from any value.
    const bool resumed = state == Qt::ApplicationActive && appState_ != state;
    appState_ = state;
    if (resumed)
        evaluate();
}

void InboundPromptHost::attach() {
    mounted_ = true;
    // Deferred to the event loop so that no prompt is signalled from inside attach(). A detach()
    // before the timer fires makes evaluate() return at once.
    QTimer::singleShot(0, this, &InboundPromptHost::evaluate);
}

void InboundPromptHost::detach() {
    mounted_ = false;
}

// An unreported route blocks prompts, while an unreported application state counts as foreground.
// Inactive is allowed as well, so losing the focus alone does not hold a prompt back.
bool InboundPromptHost::promptsAllowed() const {
    if (!route_ || routeBlocksPrompts(*route_) || session_.pairingUiBusy())
        return false;
    return !appState_ || *appState_ == Qt::ApplicationActive ||
           *appState_ == Qt::ApplicationInactive;
}

void InboundPromptHost::evaluate() {
    if (!mounted_)
        return;
    // Stands before the promptsAllowed() check, so an offer is released even when the user left
    // for a route that blocks prompts.
    if (offerOpen_ && route_ && *route_ != QLatin1String("/receive"))
        return offerClosed();  // the user has left the incoming-offer screen
    if (!promptsAllowed() || pairingOpen_ || offerOpen_)
        return;
    const std::optional<EngineStatus>& status = session_.status();
    if (!status)
        return;
    const EngineStatus& s = *status;
    // A request that is gone from the status is forgotten, so the same id or key may prompt again
    // if it comes back.
    if (s.inboundPairingId.isEmpty())
        lastPairingId_.reset();
    if (!s.inboundOfferPending)
        lastOfferKey_.reset();
    if (s.hasInboundPairing()) {
        const QString& id = s.inboundPairingId;
        // These returns also skip the offer branch below: while a pairing request stands in the
        // status, a pending offer waits.
        if (handledPairings_.recently(id) || lastPairingId_ == id ||
            route_ == QLatin1String("/pairing"))
            return;
        for (const DeviceInfo& d : session_.devices())
            if (d.id == id && d.trusted) {
                handledPairings_.mark(id);  // already trusted: nothing to ask
                return;
            }
        return runPairing(s);
    }
    if (s.inboundOfferPending) {
        const QString key = s.inboundOfferKey();
        if (route_ == QLatin1String("/receive") || session_.inboundOfferHandledRecently(key) ||
            lastOfferKey_ == key)
            return;
        runOffer(s);
    }
}

void InboundPromptHost::runPairing(const EngineStatus& s) {
    // Flag and id are set before the signals go out. A slot that calls back into evaluate() then
    // finds the prompt open and does not raise it twice.
    pairingOpen_ = true;
    lastPairingId_ = s.inboundPairingId;
    // Kept for pairingPromptClosed(), because by then the status may name another request or none.
    pairingId_ = s.inboundPairingId;
    pairingName_ = s.inboundPairingName;
    // The code itself stays out of the log.
    CrvnLog::discovery(QStringLiteral("inbound pairing UI (global) from=") + s.inboundPairingName +
                       QStringLiteral(" id=") + s.inboundPairingId + QStringLiteral(" route=") +
                       currentRoute());
    Q_EMIT stateChanged();
    Q_EMIT pairingPromptRequested(s.inboundPairingId, s.inboundPairingName, s.inboundPairingSas);
}

void InboundPromptHost::runOffer(const EngineStatus& s) {
    offerOpen_ = true;
    lastOfferKey_ = s.inboundOfferKey();
    CrvnLog::discovery(QStringLiteral("inbound FileOffer UI (global) name=") + s.inboundOfferName +
                       QStringLiteral(" bytes=") + QString::number(s.inboundOfferBytes) +
                       QStringLiteral(" peer=") + s.inboundOfferPeerName +
                       QStringLiteral(" route=") + currentRoute());
    Q_EMIT stateChanged();
    Q_EMIT offerPromptRequested();
}

// Neither polls nor evaluates: the retry waits for the next trigger, so a prompt that cannot be
// shown is not asked for again in a tight loop.
void InboundPromptHost::promptUnavailable() {
    if (pairingOpen_) {
        pairingOpen_ = false;
        lastPairingId_.reset();
    }
    if (offerOpen_) {
        offerOpen_ = false;
        lastOfferKey_.reset();
    }
    Q_EMIT stateChanged();
}

void InboundPromptHost::afterFreshPoll(std::function<void()> then) {
    whenDone(session_.tick(), this, [then = std::move(then)](QFuture<void>) { then(); });
}

void InboundPromptHost::offerClosed() {
    // offerOpen_ stays true until the poll is done, so every evaluate() in between may come here
    // again. This flag keeps that to one poll.
    if (closingOffer_)
        return;
    closingOffer_ = true;
    // Decide on the state after the user's answer, not the one before it.
    afterFreshPoll([this] {
        const std::optional<EngineStatus>& s = session_.status();
        // The user left without settling the offer: with its key forgotten, the evaluate() below
        // may show it again, unless the session counts it as handled recently.
        if (s && s->inboundOfferPending)
            lastOfferKey_.reset();
        offerOpen_ = false;
        closingOffer_ = false;
        Q_EMIT stateChanged();
        evaluate();
    });
}

void InboundPromptHost::pairingPromptClosed(bool confirmed) {
    if (!pairingOpen_)
        return;
    // Copied before the poll, so the callback works on the prompt that was closed whatever the
    // members hold by then.
    const QString id = pairingId_;
    const QString name = pairingName_;
    afterFreshPoll([this, confirmed, id, name] {
        if (confirmed) {
            // Marked before evaluate() runs, so a confirmed request that the status still lists is
            // not shown a second time.
            handledPairings_.mark(id);
            Q_EMIT pairingConfirmed(name);
        } else {
            // Still asked: the request stays on screen until it is answered.
            const std::optional<EngineStatus>& s = session_.status();
            if (s && s->inboundPairingId == id)
                lastPairingId_.reset();
        }
        // Must be cleared before evaluate(), which returns early while a pairing prompt is open.
        pairingOpen_ = false;
        Q_EMIT stateChanged();
        evaluate();
    });
}

}  // namespace crvn::ui
