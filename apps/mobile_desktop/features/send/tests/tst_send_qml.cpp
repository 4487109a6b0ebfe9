#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include "corvane/app/ui_module.h"
#include "quick_test_guard.h"

// What the screen tests reach from QML: a home folder whose Desktop the
// file select screen opens first, with files of known sizes and times.
class SendTestHelper : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString desktop READ desktop CONSTANT)
  public:
    QTemporaryDir home;

    SendTestHelper() {
        qputenv("HOME", QFile::encodeName(home.path()));
        // No file chooser portal answers: the pickers fall back to the
        // screen's own dialogs, as on a desktop without one.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/crvn-test-bus");
        QDir(home.path()).mkpath(QStringLiteral("Desktop"));
    }
    QString desktop() const { return home.filePath(QStringLiteral("Desktop")); }
    Q_INVOKABLE QString writeFile(const QString& relPath, int bytes, int daysOld) {
        const QString path = home.filePath(QStringLiteral("Desktop/") + relPath);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(bytes, 'x'));
        f.flush();  // a later flush would stamp the time of the write
        f.setFileTime(QDateTime::currentDateTimeUtc().addDays(-daysOld),
                      QFileDevice::FileModificationTime);
        return path;
    }
    // A file outside the Desktop, so the Desktop's listing stays as the
    // other tests expect it.
    Q_INVOKABLE QString writeHomeFile(const QString& relPath, int bytes) {
        const QString path = home.filePath(relPath);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(bytes, 'x'));
        return path;
    }
};

class Setup : public QObject {
    Q_OBJECT
  public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        corvane::app::prepareEngine(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("sendTest"), &helper_);
    }

  private:
    SendTestHelper helper_;
};

CRVN_QUICK_TEST_MAIN_WITH_SETUP(corvane_send_screens, Setup)
#include "tst_send_qml.moc"
