#pragma once

#include <QtQml/qqmlregistration.h>

#include <QFuture>
#include <QObject>
#include <QTimer>
#include <QVariant>
#include <functional>
#include <optional>

#include "core/engine/engine_records.h"
#include "core/services/receive_export_service.h"
#include "core/session/engine_session.h"

namespace crvn::ui {

class EngineApi;

// The progress screen's own 250 ms reading of the engine's transfer, the
// receive export of a completed inbound batch, and the whole-transfer
// actions. Polling stops by itself after the last batch ends.
class TransferProgressController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant snapshot READ snapshotVariant NOTIFY snapshotChanged)
    Q_PROPERTY(QString view READ view NOTIFY snapshotChanged)
    Q_PROPERTY(bool polling READ polling NOTIFY pollingChanged)
    Q_PROPERTY(bool exportStarted READ exportStarted NOTIFY exportChanged)
    Q_PROPERTY(bool hasExportResult READ hasExportResult NOTIFY exportChanged)
    Q_PROPERTY(QString savedToLabel READ savedToLabel NOTIFY exportChanged)
    Q_PROPERTY(QString saveNote READ saveNote NOTIFY exportChanged)
    Q_PROPERTY(QString saveFailureReason READ saveFailureReason NOTIFY exportChanged)
    Q_PROPERTY(QString openPath READ openPath NOTIFY exportChanged)
    Q_PROPERTY(bool autoPoll READ autoPoll WRITE setAutoPoll NOTIFY pollingChanged)
  public:
    static constexpr std::chrono::milliseconds kPollPeriod{250};
    using ReceiveExport =
        std::function<QFuture<ReceiveExportResult>(const TransferSnapshot&, bool force)>;

    explicit TransferProgressController(QObject* parent = nullptr);

    void setEngine(EngineApi* engine) { engine_ = engine; }
    void setReceiveExport(ReceiveExport e) { receiveExport_ = std::move(e); }
    // The export the screen runs in the program: the shared receive service,
    // which the session runs too, so a batch is copied once whoever asks first.
    static ReceiveExport sharedReceiveExport(AppSettings* settings);

    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    // One read of the engine's snapshot.
    Q_INVOKABLE void reload();
    Q_INVOKABLE void pause();
    Q_INVOKABLE void resume();
    Q_INVOKABLE void cancel();

    QVariant snapshotVariant() const;
    const std::optional<TransferSnapshot>& snapshot() const { return snapshot_; }
    // preparing, active, completed, failed or canceled.
    QString view() const;
    bool polling() const { return timer_.isActive(); }
    bool exportStarted() const { return exportStarted_; }
    bool hasExportResult() const { return exportResult_.has_value(); }
    QString savedToLabel() const;
    // "", "selectedFailed", "fallback" or "inbox".
    QString saveNote() const;
    // Why the copy to the selected folder failed, where the disk said so
    // (too large for it, no room); empty otherwise.
    QString saveFailureReason() const;
    QString openPath() const;
    bool autoPoll() const { return autoPoll_; }
    void setAutoPoll(bool on);

  Q_SIGNALS:
    void snapshotChanged();
    void pollingChanged();
    void exportChanged();
    // Cancel finished: the screen closes.
    void cancelDone();

  private:
    void resolveEngine();
    void runReceiveExport(bool force);
    void armTimer();

    EngineApi* engine_ = nullptr;
    ReceiveExport receiveExport_;
    std::optional<TransferSnapshot> snapshot_;
    std::optional<ReceiveExportResult> exportResult_;
    bool exportStarted_ = false;
    bool stopped_ = false;
    bool autoPoll_ = true;
    QTimer timer_;
};

}  // namespace crvn::ui
