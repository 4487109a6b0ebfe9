#pragma once

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWindow>

namespace crvn::host {

class AppearancePortal;

// What the UI asks of the window: the caption buttons, the title-bar drag
// and the system accent (as 0x00BBGGRR). Also carries the system's dark mode.
class WindowControls : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool darkMode READ isDarkMode NOTIFY darkModeChanged)
  public:
    WindowControls(QWindow* window, AppearancePortal* appearance, QObject* parent = nullptr);

    void setWindow(QWindow* window) { window_ = window; }

    Q_INVOKABLE bool minimize();
    Q_INVOKABLE bool maximizeOrRestore();
    Q_INVOKABLE bool close();
    Q_INVOKABLE bool drag();
    Q_INVOKABLE bool isMaximized() const;
    Q_INVOKABLE bool isMinimized() const;
    // An int in the wire form, or null when the system has no accent.
    Q_INVOKABLE QVariant getAccentColor() const;
    Q_INVOKABLE bool isDarkMode() const;

  Q_SIGNALS:
    void accentChanged(const QVariant& colour);
    void darkModeChanged();

  private:
    QPointer<QWindow> window_;
    AppearancePortal* appearance_;
};

}  // namespace crvn::host
