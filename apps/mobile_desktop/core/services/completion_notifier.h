#pragma once

#include <QDBusConnection>
#include <QFuture>
#include <QList>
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

  Q_SIGNALS:
    // The user clicked the completion notification: show the transfer centre.
    void activated();
};

// The completion notification through the freedesktop Notifications service
// on the session bus. Without a bus or a notification daemon it does nothing.
class DesktopNotifier final : public TransferForeground {
    Q_OBJECT
  public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    // The action a click on the notification's body runs.
    static constexpr const char* kDefaultAction = "default";

    // busName: a connection made with QDBusConnection::connectToBus; the
    // session bus when empty. body: the notification's text in the UI's
    // language.
    explicit DesktopNotifier(std::function<QString()> body, QString busName = {},
                             QObject* parent = nullptr);
    QFuture<void> done() override;
    static QString title() { return QStringLiteral("Corvane"); }
    // The text in either language, one line.
    static QString bodyText(bool chinese);

  private Q_SLOTS:
    void onActionInvoked(uint id, const QString& action);

  private:
    QDBusConnection bus() const;
    void listenForClicks(QDBusConnection& bus);

    std::function<QString()> body_;
    QString busName_;
    bool listening_ = false;
    // The notifications this program showed, by the daemon's ids: only a
    // click on one of ours is ours to answer.
    static constexpr qsizetype kRemembered = 16;
    QList<uint> shown_;
};

}  // namespace crvn::ui
