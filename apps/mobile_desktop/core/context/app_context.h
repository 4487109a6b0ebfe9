#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>

class QQmlEngine;
class QJSEngine;

namespace crvn::ui {

class AppSettings;
class EngineApi;
class EngineSession;
class TransferHistoryStore;
class TrustedDeviceStore;

// What the screens share: the root sets these once from its initial
// properties; screens and their controllers read them here instead of
// having every object threaded through every route.
class AppContext : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QObject* engineApi READ engineApi WRITE setEngineApi NOTIFY changed)
    Q_PROPERTY(QObject* engineSession READ engineSession WRITE setEngineSession NOTIFY changed)
    Q_PROPERTY(QObject* appSettings READ appSettings WRITE setAppSettings NOTIFY changed)
    Q_PROPERTY(QObject* historyStore READ historyStore WRITE setHistoryStore NOTIFY changed)
    Q_PROPERTY(QObject* trustedStore READ trustedStore WRITE setTrustedStore NOTIFY changed)
    Q_PROPERTY(bool engineAvailable READ engineAvailable WRITE setEngineAvailable NOTIFY changed)
  public:
    using QObject::QObject;

    // The instance of the QML engine that owns `object` (null outside QML).
    static AppContext* of(const QObject* object);
    static AppContext* forEngine(QQmlEngine* engine);

    QObject* engineApi() const { return engineApi_; }
    QObject* engineSession() const { return engineSession_; }
    QObject* appSettings() const { return appSettings_; }
    QObject* historyStore() const { return historyStore_; }
    QObject* trustedStore() const { return trustedStore_; }
    bool engineAvailable() const { return engineAvailable_; }

    void setEngineApi(QObject* o);
    void setEngineSession(QObject* o);
    void setAppSettings(QObject* o);
    void setHistoryStore(QObject* o);
    void setTrustedStore(QObject* o);
    void setEngineAvailable(bool available);

    // Typed views; null when not set or of another type.
    EngineApi* engine() const;
    EngineSession* session() const;
    AppSettings* settings() const;
    TransferHistoryStore* history() const;
    TrustedDeviceStore* trusted() const;

  Q_SIGNALS:
    void changed();

  private:
    QPointer<QObject> engineApi_, engineSession_, appSettings_, historyStore_, trustedStore_;
    bool engineAvailable_ = true;
};

}  // namespace crvn::ui
