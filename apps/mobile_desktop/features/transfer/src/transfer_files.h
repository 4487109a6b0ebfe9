#pragma once

#include <QtQml/qqmlregistration.h>

#include <QHash>
#include <QJSValue>
#include <QObject>
#include <QPointer>

namespace crvn::ui {

// Opening a received file from the transfer screens.
class TransferFiles : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
  public:
    using QObject::QObject;
    // With the system's default application; answers whether it started.
    Q_INVOKABLE bool open(const QString& path) const;
    // The file can run programs: the user is asked before it opens.
    Q_INVOKABLE bool needsConfirm(const QString& path) const;
    // The same question asked off the UI thread (its answer may take reading
    // the file's content): `then` hears the answer on the UI thread, unless
    // `context` has gone by then.
    Q_INVOKABLE void checkLaunchable(const QString& path, const QJSValue& then,
                                     QObject* context = nullptr);

  private:
    struct Pending {
        QJSValue then;
        QPointer<QObject> context;
        bool hadContext = false;
    };
    QHash<int, Pending> pending_;
    int nextCheck_ = 0;
};

}  // namespace crvn::ui
