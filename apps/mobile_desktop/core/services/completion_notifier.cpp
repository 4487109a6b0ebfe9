#include "completion_notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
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

QFuture<void> DesktopNotifier::done() {
    QDBusConnection bus =
        busName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(busName_);
    if (!bus.isConnected())
        return QtFuture::makeReadyFuture();
    QDBusConnectionInterface* iface = bus.interface();
    if (!iface || !iface->isServiceRegistered(QLatin1String(kService)).value())
        return QtFuture::makeReadyFuture();
    QString body = body_ ? body_() : bodyText(false);
    body.replace(u'\r', u' ').replace(u'\n', u' ');
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                       QLatin1String(kService), QStringLiteral("Notify"));
    call << QStringLiteral("Corvane") << uint(0) << QStringLiteral("corvane") << title() << body
         << QStringList{} << QVariantMap{} << int(-1);
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [promise](QDBusPendingCallWatcher* w) {
                if (w->isError())
                    CrvnLog::xfer(QStringLiteral("TransferForeground.done failed: ") +
                                  w->error().message());
                w->deleteLater();
                promise->finish();
            });
    return promise->future();
}

}  // namespace crvn::ui
