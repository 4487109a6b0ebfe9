/*
 * Asks the desktop portal for files or a folder over the session bus and turns its answer into a
 * future of URIs. Each open() makes a chooser that listens for the Response signal, sends OpenFile
 * and deletes itself after its one outcome. The call's reply brings only the request path or an
 * error; the picked files arrive with the signal. Whichever outcome comes first sets done_, and
 * later ones are ignored.
 */
#include "portal_file_chooser.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <atomic>
#include <mutex>

namespace crvn::ui {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kChooser = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// One entry of the portal's "filters" option: a name and (kind, pattern)
// rules, kind 0 a glob and 1 a MIME type.
struct PortalFilterRule {
    uint kind = 0;
    QString pattern;
};
struct PortalFilter {
    QString name;
    QList<PortalFilterRule> rules;
};

}  // namespace
}  // namespace crvn::ui

// The macro must stand at global scope, hence the namespaces closed above and reopened below.
Q_DECLARE_METATYPE(crvn::ui::PortalFilterRule)
Q_DECLARE_METATYPE(crvn::ui::PortalFilter)

namespace crvn::ui {
namespace {

// The order of the fields is the wire format: a rule travels as (us) and a filter as (sa(us)).
// Each reading operator must mirror its writing one; registration needs both, though filters are
// only sent here.
QDBusArgument& operator<<(QDBusArgument& arg, const PortalFilterRule& r) {
    arg.beginStructure();
    arg << r.kind << r.pattern;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, PortalFilterRule& r) {
    arg.beginStructure();
    arg >> r.kind >> r.pattern;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const PortalFilter& f) {
    arg.beginStructure();
    arg << f.name << f.rules;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, PortalFilter& f) {
    arg.beginStructure();
    arg >> f.name >> f.rules;
    arg.endStructure();
    return arg;
}

// D-Bus can marshal these types inside a variant only once they are registered, and the list types
// need an entry of their own.
void registerTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<PortalFilterRule>();
        qDBusRegisterMetaType<QList<PortalFilterRule>>();
        qDBusRegisterMetaType<PortalFilter>();
        qDBusRegisterMetaType<QList<PortalFilter>>();
    });
}

// Gives "crvn1", "crvn2" and so on, unique within the process; the bus name in the request path
// keeps processes apart.
QString nextToken() {
    static std::atomic<int> counter{0};
    return QStringLiteral("crvn%1").arg(++counter);
}

// The request path the portal will use, so the Response is caught even when
// it comes before the call's own reply.
QString expectedRequestPath(const QDBusConnection& bus, const QString& token) {
    // With the bus name ":1.42" and the token "crvn1" the path ends in "/request/1_42/crvn1": the
    // colon is dropped and dots become underscores.
    QString sender = bus.baseService();
    sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

}  // namespace

PortalFileChooser::PortalFileChooser(QObject* parent) : QObject(parent) {}

QFuture<QStringList> PortalFileChooser::open(const PickRequest& request) {
    // Has no parent and is held by nobody: finishWith() or failWith() ends its life.
    auto* chooser = new PortalFileChooser;
    // Future and promise are made ready first, because start() may fail and finish the promise
    // before it returns.
    QFuture<QStringList> f = chooser->promise_.future();
    chooser->promise_.start();
    chooser->start(request);
    return f;
}

void PortalFileChooser::start(const PickRequest& request) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // PortalUnavailable tells the caller that no portal took the request, so another picker
        // may be tried. PickerFailed is kept for a dialog that ended badly.
        failWith(std::make_exception_ptr(PortalUnavailable(QStringLiteral("no session bus"))));
        return;
    }
    registerTypes();
    const QString token = nextToken();
    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    // A folder pick is always single, even if the request leaves multiple at its default of true.
    options.insert(QStringLiteral("multiple"), request.multiple && !request.directory);
    options.insert(QStringLiteral("modal"), true);
    if (request.directory)
        options.insert(QStringLiteral("directory"), true);
    if (!request.initialDirectory.isEmpty()) {
        // The portal takes the folder as bytes in the file system's encoding with a closing zero
        // byte: "/tmp" is sent as 5 bytes.
        QByteArray folder = QFile::encodeName(request.initialDirectory);
        folder.append('\0');
        options.insert(QStringLiteral("current_folder"), folder);
    }
    if (request.type == QelPickType::media && !request.directory) {
        const QList<PortalFilter> filters{
            {QStringLiteral("Photos and videos"),
             {{1, QStringLiteral("image/*")}, {1, QStringLiteral("video/*")}}}};
        options.insert(QStringLiteral("filters"), QVariant::fromValue(filters));
    }
    subscribe(expectedRequestPath(bus, token));

    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kChooser, QStringLiteral("OpenFile"));
    call << QString() << request.title << options;
    // A child of the chooser, so the callback goes away with it when the Response has already
    // ended the request.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            failWith(std::make_exception_ptr(PortalUnavailable(reply.error().message())));
            return;
        }
        // Older portals answer on a path of their own choosing.
        const QString path = reply.value().path();
        // Nothing to do when the Response came first or the path was predicted correctly.
        if (!done_ && path != requestPath_)
            subscribe(path);
    });
}

void PortalFileChooser::subscribe(const QString& path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Only one path is listened to at a time; on the first call requestPath_ is empty and there is
    // nothing to drop.
    if (!requestPath_.isEmpty())
        bus.disconnect(kService, requestPath_, kRequest, QStringLiteral("Response"), this,
                       SLOT(onResponse(uint, QVariantMap)));
    requestPath_ = path;
    bus.connect(kService, path, kRequest, QStringLiteral("Response"), this,
                SLOT(onResponse(uint, QVariantMap)));
}

// Cancelling is an answer, not a failure. A code 0 without "uris" also gives an empty list, which
// the caller cannot tell from a cancel.
void PortalFileChooser::onResponse(uint response, const QVariantMap& results) {
    // 0 picked, 1 cancelled by the user, 2 the dialog ended otherwise.
    if (response == 0)
        finishWith(results.value(QStringLiteral("uris")).toStringList());
    else if (response == 1)
        finishWith({});
    else
        failWith(std::make_exception_ptr(
            PickerFailed(QStringLiteral("file chooser ended with code %1").arg(response))));
}

void PortalFileChooser::finishWith(const QStringList& uris) {
    if (done_)
        return;
    // Set before the promise is touched, since finishing it may run the caller's continuation at
    // once.
    done_ = true;
    promise_.addResult(uris);
    promise_.finish();
    // Deletion is deferred because this runs inside a slot of the same object.
    deleteLater();
}

// Follows the same once-only rule as finishWith(), so an error after a delivered answer is
// dropped.
void PortalFileChooser::failWith(std::exception_ptr error) {
    if (done_)
        return;
    done_ = true;
    promise_.setException(error);
    promise_.finish();
    deleteLater();
}

}  // namespace crvn::ui
