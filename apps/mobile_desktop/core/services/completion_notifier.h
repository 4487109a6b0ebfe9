#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <functional>

namespace crvn::ui {

// What the session tells the platform about a running batch: start and stop
// do nothing on the desktop; done shows the completion notification.
class TransferForeground : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual QFuture<void> start();
    virtual QFuture<void> stop();
    virtual QFuture<void> done() = 0;
};

// The completion notification through the freedesktop Notifications service
// on the session bus. Without a bus or a notification daemon it does nothing.
class DesktopNotifier final : public TransferForeground {
    Q_OBJECT
  public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";

    // busName: a connection made with QDBusConnection::connectToBus; the
    // session bus when empty. body: the notification's text in the UI's
    // language.
    explicit DesktopNotifier(std::function<QString()> body, QString busName = {},
                             QObject* parent = nullptr);
    QFuture<void> done() override;
    static QString title() { return QStringLiteral("Corvane"); }
    // The text in either language, one line.
    static QString bodyText(bool chinese);

  private:
    std::function<QString()> body_;
    QString busName_;
};

}  // namespace crvn::ui
