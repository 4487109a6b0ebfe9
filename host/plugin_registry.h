#pragma once

#include <QHash>
#include <QObject>
#include <QStringList>

namespace crvn::host {

// The UI's platform services by registrar name, registered once by the host.
class PluginRegistry : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    // The six services, in registration order.
    void registerUiPlugins();

    void registerService(const QString& name, QObject* service);
    Q_INVOKABLE QObject* service(const QString& name) const { return services_.value(name); }
    QStringList names() const { return order_; }

  private:
    QHash<QString, QObject*> services_;
    QStringList order_;
};

}  // namespace crvn::host
