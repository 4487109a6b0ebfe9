#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>

namespace crvn::ui {

// The first-run permission screen: which permissions the platform needs,
// their answers and the notice shown after "Continue" with one missing.
class FirstRunPermissionController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool lanNeeded READ lanNeeded CONSTANT)
    Q_PROPERTY(bool cameraNeeded READ cameraNeeded CONSTANT)
    Q_PROPERTY(bool lanGranted READ lanGranted NOTIFY changed)
    Q_PROPERTY(bool cameraGranted READ cameraGranted NOTIFY changed)
    Q_PROPERTY(bool allGranted READ allGranted NOTIFY changed)
    Q_PROPERTY(bool deniedNoticeShown READ deniedNoticeShown NOTIFY changed)
  public:
    explicit FirstRunPermissionController(QObject* parent = nullptr);

    bool lanNeeded() const { return lanNeeded_; }
    bool cameraNeeded() const { return cameraNeeded_; }
    bool lanGranted() const { return lanGranted_; }
    bool cameraGranted() const { return cameraGranted_; }
    bool allGranted() const {
        return (!lanNeeded_ || lanGranted_) && (!cameraNeeded_ || cameraGranted_);
    }
    bool deniedNoticeShown() const { return deniedNotice_; }

    // Asks both answers again; runs on opening and on every return to the foreground.
    Q_INVOKABLE void load();
    Q_INVOKABLE void allowLan();
    Q_INVOKABLE void allowCamera();
    // True when the screen should go home; false when it showed the notice.
    Q_INVOKABLE bool continuePressed();
    Q_INVOKABLE void openSystemSettings();

  Q_SIGNALS:
    void changed();

  private:
    bool lanNeeded_ = false;
    bool cameraNeeded_ = false;
    bool lanGranted_ = false;
    bool cameraGranted_ = false;
    bool deniedNotice_ = false;
};

}  // namespace crvn::ui
