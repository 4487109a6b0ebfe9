// A stand-in for the desktop's settings portal on a private session bus:
// answers the appearance keys and, for each line on stdin "r g b", reports
// a new accent colour; "scheme N" reports the colour scheme N (1 dark, 2 light).
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QSocketNotifier>
#include <QTextStream>
#include <cstdio>

// One accent colour on the bus: the operators below carry it as a single D-Bus structure of three
// doubles, (ddd).
struct Rgb {
    double r = 0, g = 0, b = 0;
};
// QVariant::fromValue needs this declaration to hold an Rgb; D-Bus marshalling also needs the
// registration in main.
Q_DECLARE_METATYPE(Rgb)

QDBusArgument& operator<<(QDBusArgument& a, const Rgb& c) {
    // The brackets make the three numbers one (ddd) value; without them they would go out as three
    // separate doubles.
    a.beginStructure();
    a << c.r << c.g << c.b;
    a.endStructure();
    return a;
}
// Must read the fields in the order they are written above. qDBusRegisterMetaType needs both
// directions, though an Rgb is only sent here.
const QDBusArgument& operator>>(const QDBusArgument& a, Rgb& c) {
    a.beginStructure();
    a >> c.r >> c.g >> c.b;
    a.endStructure();
    return a;
}

class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    // ReadOne answers from these two. A stdin line changes them before its signal goes out, so a
    // client that reads again on SettingChanged gets the new value.
    Rgb accent{1.0, 0.0, 0.0};
    uint scheme = 1;
  public Q_SLOTS:
    QDBusVariant ReadOne(const QString& ns, const QString& key) {
        if (ns == QLatin1String("org.freedesktop.appearance") &&
            key == QLatin1String("color-scheme"))
            return QDBusVariant(QVariant::fromValue(scheme));
        if (ns == QLatin1String("org.freedesktop.appearance") &&
            key == QLatin1String("accent-color"))
            return QDBusVariant(QVariant::fromValue(accent));
        // Another namespace or key gets uint 0, not a D-Bus error.
        return QDBusVariant(QVariant::fromValue(uint(0)));
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Has to run before the first Rgb goes over the bus, or Qt cannot marshal it.
    qDBusRegisterMetaType<Rgb>();
    FakePortal portal;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object comes before the name, so a client that waits for the name finds the object in
    // place.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")))
        return 1;
    // Printed once the name is owned; the flush matters because stdout to a pipe is
    // block-buffered.
    std::printf("ready\n");
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    // Lines are split here, not by stdio: a buffered second line would never
    // wake the notifier again.
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // Zero is the end of input and a negative count an error; both end the program.
        if (n <= 0) {
            app.quit();
            return;
        }
        // A line may arrive in pieces: "0 1" stays in pending until " 0\n" completes it.
        pending.append(chunk, n);
        qsizetype eol;
        while ((eol = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(eol);
            pending.remove(0, eol + 1);
            QDBusMessage signal =
                QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                           QStringLiteral("org.freedesktop.portal.Settings"),
                                           QStringLiteral("SettingChanged"));
            uint scheme = 0;
            Rgb c;
            // "scheme 2" matches here; "0.2 0.4 0.6" fails on the literal word and is tried as a
            // colour. A line that fits neither sends no signal.
            if (std::sscanf(line.constData(), "scheme %u", &scheme) == 1) {
                portal.scheme = scheme;
                // The inner QVariant holds the uint, QDBusVariant makes it travel as a D-Bus
                // variant, and the outer QVariant makes that a message argument.
                signal << QStringLiteral("org.freedesktop.appearance")
                       << QStringLiteral("color-scheme")
                       << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
            } else if (std::sscanf(line.constData(), "%lf %lf %lf", &c.r, &c.g, &c.b) == 3) {
                portal.accent = c;
                signal << QStringLiteral("org.freedesktop.appearance")
                       << QStringLiteral("accent-color")
                       << QVariant::fromValue(QDBusVariant(QVariant::fromValue(c)));
            } else {
                continue;
            }
            QDBusConnection::sessionBus().send(signal);
        }
    });
    return app.exec();
}

#include "fake_appearance_portal.moc"
