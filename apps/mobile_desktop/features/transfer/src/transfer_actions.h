#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>

#include "core/engine/engine_records.h"
#include "core/history/transfer_history.h"

namespace crvn::ui {

class EngineApi;

// Tells the history what this device did to end the batch of `snapshot`,
// so the batch is recorded as that and not as what the engine's phase says.
void noteEndedHere(const QObject* from, HistoryOutcome outcome, const TransferSnapshot& snapshot);

// Pause, resume and cancel of the engine's whole current transfer, for the
// screens that show it without reading it themselves. A failure is logged
// as uncaught; nothing is shown.
class TransferActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
  public:
    using QObject::QObject;
    void setEngine(EngineApi* engine) { engine_ = engine; }

    Q_INVOKABLE void pause();
    Q_INVOKABLE void resume();
    // Retry of a failed row: a failure is ignored.
    Q_INVOKABLE void retry();
    Q_INVOKABLE void cancel();

  Q_SIGNALS:
    void cancelDone();

  private:
    EngineApi* engine();
    EngineApi* engine_ = nullptr;
};

}  // namespace crvn::ui
