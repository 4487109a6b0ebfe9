#include "appearance_portal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>

namespace crvn::host {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kAccent = QStringLiteral("accent-color");
constexpr int kCallTimeoutMs = 2000;

// Read() wraps the value in one more variant than ReadOne(); take off all.
QVariant unwrap(QVariant v) {
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v;
}

}  // namespace

AppearancePortal::AppearancePortal(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The signal is "ssv" and the slot takes the variant as QDBusVariant.
    // QtDBus looks the slot's parameter types up by name, and Qt registers
    // QDBusVariant's name only once some variant has been read off the bus:
    // until then connect() answers false and adds no match. Register it first.
    // A refused subscription would leave later changes unfollowed without a
    // word, so say so.
    qRegisterMetaType<QDBusVariant>();
    if (!bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                     SLOT(onSettingChanged(QString, QString, QDBusVariant))))
        qWarning("appearance portal: cannot follow SettingChanged: %s",
                 qPrintable(bus.lastError().message()));
    for (const QString& key : {kColorScheme, kAccent}) {
        const QVariant v = read(key);
        if (v.isValid()) {
            answered_ = true;
            apply(key, v);
        }
    }
}

QVariant AppearancePortal::read(const QString& key) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("ReadOne"));
    call << kNamespace << key;
    QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // Older portals offer only Read().
        QDBusMessage old =
            QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
        old << kNamespace << key;
        reply = QDBusConnection::sessionBus().call(old, QDBus::Block, kCallTimeoutMs);
    }
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return unwrap(reply.arguments().constFirst());
}

std::optional<bool> AppearancePortal::darkFromColorScheme(const QVariant& raw) {
    const QVariant v = unwrap(raw);
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return scheme == 1;  // 0 no preference, 1 dark, 2 light
}

std::optional<QColor> AppearancePortal::accentFromPortal(const QVariant& raw) {
    const QVariant v = unwrap(raw);
    if (v.userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument arg = v.value<QDBusArgument>();
    double r = -1, g = -1, b = -1;
    arg.beginStructure();
    arg >> r >> g >> b;
    arg.endStructure();
    // Values outside 0..1 mean the user chose no accent.
    for (double c : {r, g, b})
        if (!(c >= 0.0 && c <= 1.0))
            return std::nullopt;
    return QColor::fromRgbF(float(r), float(g), float(b));
}

void AppearancePortal::apply(const QString& key, const QVariant& value) {
    if (key == kColorScheme) {
        if (auto d = darkFromColorScheme(value); d && *d != dark_) {
            dark_ = *d;
            Q_EMIT darkChanged(dark_);
        }
    } else if (key == kAccent) {
        if (auto a = accentFromPortal(value); a && a != accent_) {
            accent_ = a;
            Q_EMIT accentChanged(*a);
        }
    }
}

void AppearancePortal::onSettingChanged(const QString& ns, const QString& key,
                                        const QDBusVariant& value) {
    if (ns == kNamespace)
        apply(key, value.variant());
}

}  // namespace crvn::host
