#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPdfWriter>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include "core/history/transfer_history.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "corvane/app/ui_module.h"
#include "quick_test_guard.h"
#include "recording_engine.h"
#include "transfer_view.h"

// What the screen tests reach from QML: a recording engine and files to preview.
class TransferTestHelper : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* engine READ engineObject CONSTANT)
    Q_PROPERTY(QObject* session READ sessionObject CONSTANT)
    Q_PROPERTY(QObject* history READ historyObject CONSTANT)
  public:
    crvn::ui::testing::RecordingEngine recording;
    QTemporaryDir dir;

    QObject* engineObject() { return &recording; }
    // A session over the recording engine, for scenes that reach the device
    // list and the pairing; made once the application exists, polled only
    // when asked.
    QObject* sessionObject() {
        if (!session_) {
            history_ = std::make_unique<crvn::ui::TransferHistoryStore>(nullptr);
            settings_ = std::make_unique<crvn::ui::AppSettings>(nullptr);
            trusted_ = std::make_unique<crvn::ui::TrustedDeviceStore>(nullptr);
            session_ = std::make_unique<crvn::ui::EngineSession>(recording, nullptr, *history_,
                                                                 *settings_, *trusted_);
        }
        return session_.get();
    }
    QObject* historyObject() {
        sessionObject();
        return history_.get();
    }
    // A batch as the session records it once it ended.
    Q_INVOKABLE void recordEnded(const QString& peer, qint64 bytes, bool outgoing,
                                 const QStringList& names, const QString& outcome) {
        crvn::ui::TransferHistoryEntry e;
        e.peerName = peer;
        e.totalBytes = bytes;
        e.outgoing = outgoing;
        e.fileNames = names;
        e.title = names.isEmpty() ? peer : names.first();
        e.status = crvn::ui::HistoryRowStatus::canceled;
        e.outcome = crvn::ui::historyOutcomeFromString(outcome);
        e.time = QDateTime::currentDateTime();
        sessionObject();
        history_->add(e);
    }
    Q_INVOKABLE void poll() {
        if (session_)
            session_->tick();
    }
    // Gone before the application is: the session needs it.
    void dropSession() {
        session_.reset();
        trusted_.reset();
        settings_.reset();
        history_.reset();
    }
    Q_INVOKABLE void setSnapshot(const QVariant& snapshot) {
        recording.snapshotValue =
            crvn::ui::snapshotFromVariant(snapshot).value_or(crvn::ui::TransferSnapshot{});
    }
    // The engine's snapshot, as its JSON document gives it (sessions and
    // pending offers included).
    Q_INVOKABLE void setEngineSnapshot(const QVariantMap& snapshot) {
        recording.snapshotValue = crvn::ui::TransferSnapshot::fromJson(
            QJsonDocument(QJsonObject::fromVariantMap(snapshot)).toJson(QJsonDocument::Compact));
    }
    // The engine's status, as its JSON document gives it.
    Q_INVOKABLE void setStatus(const QVariantMap& status) {
        recording.statusValue = crvn::ui::EngineStatus::fromJson(
            QJsonDocument(QJsonObject::fromVariantMap(status)).toJson(QJsonDocument::Compact),
            [] { return qint64(0); });
    }
    Q_INVOKABLE QStringList calls() const { return recording.calls; }
    // The devices the engine lists, as its JSON list gives them.
    Q_INVOKABLE void setDevices(const QVariantList& devices) {
        recording.devicesValue = crvn::ui::DeviceInfo::listFromJson(
            QJsonDocument(QJsonArray::fromVariantList(devices)).toJson(QJsonDocument::Compact));
    }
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

  private:
    std::unique_ptr<crvn::ui::TransferHistoryStore> history_;
    std::unique_ptr<crvn::ui::AppSettings> settings_;
    std::unique_ptr<crvn::ui::TrustedDeviceStore> trusted_;
    std::unique_ptr<crvn::ui::EngineSession> session_;
};

class Setup : public QObject {
    Q_OBJECT
  public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        corvane::app::prepareEngine(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("transferTest"), &helper_);
    }
    void cleanupTestCase() { helper_.dropSession(); }

  private:
    TransferTestHelper helper_;
};

CRVN_QUICK_TEST_MAIN_WITH_SETUP(corvane_transfer_screens, Setup)
#include "tst_transfer_qml.moc"
