#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace crvn::ui {

class AppContext;

// The splash's boot: the engine must answer its status; a short moment
// later the splash goes on to the shell or to onboarding.
class SplashController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(int delayMs READ delayMs WRITE setDelayMs NOTIFY changed)
    Q_PROPERTY(QObject* context MEMBER context_ NOTIFY changed)
  public:
    explicit SplashController(QObject* parent = nullptr);

    bool failed() const { return failed_; }
    int delayMs() const { return delay_.interval(); }
    void setDelayMs(int ms);

    // Starts a boot; the view shows the waiting form until it ends.
    Q_INVOKABLE void boot();
    // Read when the splash goes on: a store that opened after the boot's
    // delay has only then told whether onboarding was done.
    Q_INVOKABLE bool onboardingDone() const;

  Q_SIGNALS:
    void changed();
    // The boot succeeded: go to "/" when onboarding is done, else "/onboarding".
    void finished(bool onboardingDone);

  private:
    void fail();

    QObject* context_ = nullptr;
    QTimer delay_;
    bool failed_ = false;
    int generation_ = 0;
};

}  // namespace crvn::ui
