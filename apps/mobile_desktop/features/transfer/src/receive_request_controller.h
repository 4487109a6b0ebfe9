#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>

#include "core/engine/engine_records.h"

namespace crvn::ui {

class EngineApi;
class EngineSession;

// The decision about one incoming offer: accept, reject, or decline by
// itself 60 seconds after the screen opened. It answers only the offer it
// was opened for: before each answer it reads the engine's status afresh and
// sends nothing when another offer (or none) is pending by then.
class ReceiveRequestController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
    Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY secondsLeftChanged)
    Q_PROPERTY(bool urgent READ urgent NOTIFY secondsLeftChanged)
    Q_PROPERTY(QString offerKey READ offerKey NOTIFY offerChanged)
    Q_PROPERTY(QString peerName READ peerName NOTIFY offerChanged)
    Q_PROPERTY(QString fileName READ fileName NOTIFY offerChanged)
    Q_PROPERTY(qint64 fileBytes READ fileBytes NOTIFY offerChanged)
    Q_PROPERTY(QString sizeText READ sizeText NOTIFY offerChanged)
    // The whole batch the offer opens: its number of files and its bytes.
    Q_PROPERTY(qint64 batchFiles READ batchFiles NOTIFY offerChanged)
    Q_PROPERTY(qint64 batchBytes READ batchBytes NOTIFY offerChanged)
    Q_PROPERTY(QString batchSizeText READ batchSizeText NOTIFY offerChanged)
    Q_PROPERTY(bool countdownRunning READ countdownRunning NOTIFY stateChanged)
    // Off in tests, which call tick() themselves.
    Q_PROPERTY(bool autoTick READ autoTick WRITE setAutoTick NOTIFY autoTickChanged)
    Q_PROPERTY(int closeDelayMs READ closeDelayMs WRITE setCloseDelayMs NOTIFY autoTickChanged)
  public:
    enum class State { incoming, accepting, rejecting, timeout, gone };
    static constexpr int kCountdownSeconds = 60;
    static constexpr int kUrgentBelow = 15;
    static constexpr int kDeclinedViewMs = 320;

    struct Seams {
        EngineApi* engine = nullptr;
        std::function<std::optional<EngineStatus>()> latestStatus;
        // The latest transfer snapshot: it carries the offered batch's figures.
        std::function<std::optional<TransferSnapshot>()> latestSnapshot;
        std::function<void(const QString&)> markHandled;
        QObject* notifier = nullptr;  // emits changed() when the status may have changed
        // Tells the history that this device declined the offer (timed out or
        // not), a batch of `batchBytes` in all.
        std::function<void(bool timedOut, const EngineStatus& offer, qint64 batchBytes)>
            noteDeclined;
    };

    explicit ReceiveRequestController(QObject* parent = nullptr);
    ~ReceiveRequestController() override;

    void setSeams(Seams seams) { seams_ = std::move(seams); }

    // Reads the offer key and starts the countdown; the services come from
    // the app context unless seams were given.
    Q_INVOKABLE void start();
    Q_INVOKABLE void tick();
    Q_INVOKABLE void accept();
    Q_INVOKABLE void reject();
    // Leaving the page: while the offer waits, leaving means rejecting.
    // Answers whether the page may close now.
    Q_INVOKABLE bool willPop();
    Q_INVOKABLE void stop();

    State state() const { return state_; }
    QString stateName() const;
    int secondsLeft() const { return secondsLeft_; }
    bool urgent() const { return secondsLeft_ < kUrgentBelow; }
    QString offerKey() const { return offerKey_.value_or(QString()); }
    QString peerName() const;
    QString fileName() const;
    qint64 fileBytes() const;
    QString sizeText() const;
    qint64 batchFiles() const;
    qint64 batchBytes() const;
    QString batchSizeText() const;
    bool countdownRunning() const { return timer_.isActive(); }
    bool autoTick() const { return autoTick_; }
    void setAutoTick(bool on);
    int closeDelayMs() const { return closeDelayMs_; }
    void setCloseDelayMs(int ms);

  Q_SIGNALS:
    void stateChanged();
    void secondsLeftChanged();
    void offerChanged();
    void autoTickChanged();
    // Accepted: show the transfer centre.
    void acceptedNavigate();
    // Declined by the user and shown for a moment: close the page.
    void closeRequested();

  public Q_SLOTS:
    // The session's status changed.
    void refreshOfferSlot() { refreshOffer(); }

  private:
    void resolveSeams();
    void refreshOffer();
    // Continues with whether the engine still holds the offer of this screen.
    void checkOffer(std::function<void(bool)> then);
    void answer(bool acceptIt, std::function<void()> afterAnswer);
    void markHandled();
    void setState(State s);
    void onTimeout();

    Seams seams_;
    State state_ = State::incoming;
    int secondsLeft_ = kCountdownSeconds;
    std::optional<QString> offerKey_;
    std::optional<EngineStatus> shown_;
    // The offered batch's file count and bytes, while the offer is shown.
    qint64 batchFiles_ = 0;
    qint64 batchBytes_ = 0;
    QTimer timer_;
    bool autoTick_ = true;
    bool started_ = false;
    bool keyFromOffer_ = false;
    int closeDelayMs_ = kDeclinedViewMs;
};

}  // namespace crvn::ui
