#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include "corvane/app/ui_module.h"
#include "recording_engine.h"
#include "transfer_view.h"

// What the screen tests reach from QML: a recording engine and files to preview.
class TransferTestHelper : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* engine READ engineObject CONSTANT)
  public:
    crvn::ui::testing::RecordingEngine recording;
    QTemporaryDir dir;

    QObject* engineObject() { return &recording; }
    Q_INVOKABLE void setSnapshot(const QVariant& snapshot) {
        recording.snapshotValue =
            crvn::ui::snapshotFromVariant(snapshot).value_or(crvn::ui::TransferSnapshot{});
    }
    Q_INVOKABLE QStringList calls() const { return recording.calls; }
    // Screenshots are made only when asked for (CRVN_SHOTS set): they wait
    // for the screens' animations to settle.
    Q_INVOKABLE bool shotsWanted() const { return qEnvironmentVariableIsSet("CRVN_SHOTS"); }
    // Where a scene's screenshot goes: the build folder, for review.
    Q_INVOKABLE QString shotPath(const QString& name) const {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/shots");
        QDir().mkpath(folder);
        return folder + u'/' + name + QStringLiteral(".png");
    }
    Q_INVOKABLE QString writeFile(const QString& name, const QString& text, bool executable) {
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(text.toUtf8());
        f.close();
        if (executable)
            f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
        return path;
    }
    Q_INVOKABLE QString writePdf(const QString& name) {
        const QString path = dir.filePath(name);
        QPdfWriter writer(path);
        QPainter painter(&writer);
        painter.drawText(200, 200, QStringLiteral("Corvane preview page"));
        painter.end();
        return path;
    }
};

class Setup : public QObject {
    Q_OBJECT
  public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        corvane::app::prepareEngine(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("transferTest"), &helper_);
    }

  private:
    TransferTestHelper helper_;
};

QUICK_TEST_MAIN_WITH_SETUP(corvane_transfer_screens, Setup)
#include "tst_transfer_qml.moc"
