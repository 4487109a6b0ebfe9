#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "../route/handled_recently.h"

namespace crvn::ui {

class EngineApi;
class EngineSession;
struct EngineStatus;

// Brings a peer's pairing request or file offer to the user wherever the UI
// stands, once per request, never over the start-up and permission screens,
// a pairing screen of this device or a window in the background. The QML
// layer reports the current route and the application state and carries out
// what the host asks for (push "/receive", show the pairing sheet).
class InboundPromptHost : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentRoute READ currentRoute WRITE setCurrentRoute NOTIFY stateChanged)
    Q_PROPERTY(bool pairingOpen READ pairingOpen NOTIFY stateChanged)
    Q_PROPERTY(bool offerOpen READ offerOpen NOTIFY stateChanged)
  public:
    InboundPromptHost(EngineSession& session, EngineApi& engine,
                      std::function<qint64()> clockMicros = {}, QObject* parent = nullptr);

    QString currentRoute() const { return route_.value_or(QString()); }
    bool pairingOpen() const { return pairingOpen_; }
    bool offerOpen() const { return offerOpen_; }

    // The route on top: the shell's inner route when the root shows the shell.
    Q_INVOKABLE void setCurrentRoute(const QString& route);
    // A Qt::ApplicationState value; a return to the foreground evaluates.
    Q_INVOKABLE void setApplicationState(int state);
    // The QML layer is in place (evaluates once the event loop runs) or gone.
    Q_INVOKABLE void attach();
    Q_INVOKABLE void detach();

    // The pairing sheet closed: true when the code was confirmed and the
    // engine accepted it.
    Q_INVOKABLE void pairingPromptClosed(bool confirmed);
    // A prompt could not be shown (no navigator); the request is forgotten as
    // the last one shown so the next evaluation may try again.
    Q_INVOKABLE void promptUnavailable();

    Q_INVOKABLE void evaluate();

    static bool routeBlocksPrompts(const QString& route);

  Q_SIGNALS:
    void pairingPromptRequested(const QString& id, const QString& name, const QString& sas);
    void offerPromptRequested();
    // A confirmed pairing: go to the devices tab and say so.
    void pairingConfirmed(const QString& name);
    void stateChanged();

  private:
    bool promptsAllowed() const;
    void runPairing(const EngineStatus& s);
    void runOffer(const EngineStatus& s);
    void offerClosed();
    void afterFreshPoll(std::function<void()> then);

    EngineSession& session_;
    EngineApi& engine_;
    std::optional<QString> route_;
    std::optional<int> appState_;
    bool mounted_ = false;
    std::optional<QString> lastPairingId_;
    std::optional<QString> lastOfferKey_;
    bool pairingOpen_ = false;
    bool offerOpen_ = false;
    bool closingOffer_ = false;
    QString pairingId_, pairingName_;
    HandledRecently handledPairings_;
};

}  // namespace crvn::ui
