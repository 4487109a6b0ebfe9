#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>

namespace crvn::ui {

class EngineApi;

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
