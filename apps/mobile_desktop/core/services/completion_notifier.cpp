/*
 * Shows a desktop notification when a batch is done and turns a click on it into activated().
 * done() checks the bus and the daemon, subscribes to clicks, sends Notify asynchronously and
 * stores the id from the reply in shown_; onActionInvoked later accepts just those ids. The
 * object's thread needs a running event loop, since both the reply and the click arrive through
 * it.
 */
#include "completion_notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPromise>
#include <QVariantMap>
#include <memory>

#include "../log/crvn_log.h"

namespace crvn::ui {

QFuture<void> TransferForeground::start() {
    return QtFuture::makeReadyFuture();
}

QFuture<void> TransferForeground::stop() {
    return QtFuture::makeReadyFuture();
}

DesktopNotifier::DesktopNotifier(std::function<QString()> body, QString busName, QObject* parent)
    : TransferForeground(parent), body_(std::move(body)), busName_(std::move(busName)) {}

QString DesktopNotifier::bodyText(bool chinese) {
    return chinese ? QStringLiteral("传输完成，点击查看")
                   : QStringLiteral("Transfer complete, click to view");
}

QDBusConnection DesktopNotifier::bus() const {
    return busName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(busName_);
}

void DesktopNotifier::listenForClicks(QDBusConnection& bus) {
    // Once connected, a second connect would run the slot twice per click. A failed connect leaves
    // the flag false, so the next done() tries again.
    if (listening_)
        return;
    listening_ =
        bus.connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kService),
                    QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
}

void DesktopNotifier::onActionInvoked(uint id, const QString& action) {
    if (action != QLatin1String(kDefaultAction) || !shown_.contains(id))
        return;
    // Forgetting the id lets one notification raise activated() at most once.
    shown_.removeAll(id);
    Q_EMIT activated();
}

QFuture<void> DesktopNotifier::done() {
    QDBusConnection bus = this->bus();
    if (!bus.isConnected())
        return QtFuture::makeReadyFuture();
    QDBusConnectionInterface* iface = bus.interface();
    // A failed query yields false as well, so it ends quietly like a missing daemon.
    if (!iface || !iface->isServiceRegistered(QLatin1String(kService)).value())
        return QtFuture::makeReadyFuture();
    QString body = body_ ? body_() : bodyText(false);
    body.replace(u'\r', u' ').replace(u'\n', u' ');
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                       QLatin1String(kService), QStringLiteral("Notify"));
    listenForClicks(bus);
    // The default action is what a click on the notification runs; its
    // label is the body's promise.
    const QStringList actions{QLatin1String(kDefaultAction), body};
    // The 0 asks for a new notification instead of replacing one, and -1 leaves its timeout to the
    // daemon.
    call << QStringLiteral("Corvane") << uint(0) << QStringLiteral("corvane") << title() << body
         << actions << QVariantMap{} << int(-1);
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, promise](QDBusPendingCallWatcher* w) {
                // An id is kept only on success. With 16 ids held, a seventeenth drops the oldest,
                // whose click then goes unanswered.
                QDBusPendingReply<uint> reply = *w;
                if (w->isError())
                    CrvnLog::xfer(QStringLiteral("TransferForeground.done failed: ") +
                                  w->error().message());
                else
                    shown_ << reply.value();
                // A notification left unclicked is replaced by later ones.
                while (shown_.size() > kRemembered)
                    shown_.removeFirst();
                w->deleteLater();
                // Finishes after an error too, so the caller's future does not show the failure.
                promise->finish();
            });
    return promise->future();
}

}  // namespace crvn::ui
