#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>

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
};

}  // namespace crvn::ui
