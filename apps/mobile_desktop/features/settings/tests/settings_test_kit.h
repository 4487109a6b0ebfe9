#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace crvn::ui {
class AppDataStore;
}

// Objects the screen tests build in QML: settings on a data directory of
// their own, engines and stores.
class SettingsTestKit : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    ~SettingsTestKit() override;

    Q_INVOKABLE QString newDataDir();
    // Settings loaded from (and saved to) the data store in dir.
    Q_INVOKABLE QObject* openSettings(const QString& dir);
    Q_INVOKABLE void waitForWrites(QObject* settings);
    Q_INVOKABLE QObject* mockEngine();
    // A test engine; failStatus makes its status call fail.
    Q_INVOKABLE QObject* testEngine(bool failStatus);
    Q_INVOKABLE void setEngineFailStatus(QObject* engine, bool fail);
    // The devices a test engine trusts: maps of id and name.
    Q_INVOKABLE void setEngineTrusted(QObject* engine, const QVariantList& devices);
    // Forget on a test engine fails with `code` and changes nothing.
    Q_INVOKABLE void setEngineForgetError(QObject* engine, const QString& code);
    // The peers a test engine was asked to send to, in order ("" for none).
    Q_INVOKABLE QStringList sentTo(QObject* engine) const;
    Q_INVOKABLE QObject* historyStore();
    Q_INVOKABLE void addHistory(QObject* store, const QVariantMap& entry);
    Q_INVOKABLE QObject* trustedStore();
    // Screenshots for review, made only when CRVN_SHOTS is set, into the
    // build folder's "shots".
    Q_INVOKABLE bool shotsWanted() const;
    Q_INVOKABLE QString shotPath(const QString& name) const;
    // A session over a test engine that has read the engine once; its
    // snapshot: phase, progress, peerName, sessionPaths, receiveInboxDir.
    Q_INVOKABLE QObject* sessionReading(QObject* engine, QObject* history, QObject* settings,
                                        QObject* trusted, const QVariantMap& snapshot);
    // The platform's permission keys; an empty list restores the platform's own.
    Q_INVOKABLE void setPermissionKeys(const QStringList& keys);

  private:
    std::vector<std::unique_ptr<QTemporaryDir>> dirs_;
    std::vector<std::shared_ptr<crvn::ui::AppDataStore>> stores_;
    std::vector<std::unique_ptr<QObject>> objects_;
};
