#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QVariantList>

namespace crvn::ui {

// The permission centre: the platform's permissions with their state.
// The sheets are the screen's; it reports their answers back here.
class PermissionCenterController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QStringList keys READ keys NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString selectedKey READ selectedKey NOTIFY changed)
  public:
    explicit PermissionCenterController(QObject* parent = nullptr);

    bool loading() const { return loading_; }
    QStringList keys() const { return keys_; }
    QVariantList rows() const;
    QString selectedKey() const { return selected_; }

    static QString permissionName(const QString& key, bool zh);
    static QString capability(const QString& key, bool zh);

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void select(const QString& key);
    Q_INVOKABLE bool isGranted(const QString& key) const { return granted_.value(key, false); }
    Q_INVOKABLE bool isPermanentlyDenied(const QString& key);
    // Asks the platform; a grant marks the row at once.
    Q_INVOKABLE bool request(const QString& key);
    Q_INVOKABLE void openSettings();

  Q_SIGNALS:
    void changed();

  private:
    bool loading_ = true;
    QStringList keys_;
    QMap<QString, bool> granted_;
    QString selected_;
};

}  // namespace crvn::ui
