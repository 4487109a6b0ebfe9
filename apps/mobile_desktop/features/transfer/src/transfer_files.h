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
    // With the system's default application, started off the UI thread:
    // `then` hears whether it started, on the UI thread, unless `context`
    // has gone by then.
    Q_INVOKABLE void open(const QString& path, const QJSValue& then = {},
                          QObject* context = nullptr);
    // The file can run programs: the user is asked before it opens.
    Q_INVOKABLE bool needsConfirm(const QString& path) const;
    // The same question asked off the UI thread (its answer may take reading
    // the file's content): `then` hears the answer on the UI thread, unless
    // `context` has gone by then.
    Q_INVOKABLE void checkLaunchable(const QString& path, const QJSValue& then,
                                     QObject* context = nullptr);

  private:
    // Calls `then` with the answer unless its context has gone.
    void answer(int id, bool value);
    struct Pending {
        QJSValue then;
        QPointer<QObject> context;
        bool hadContext = false;
    };
    QHash<int, Pending> pending_;
    int nextCheck_ = 0;
};

}  // namespace crvn::ui
