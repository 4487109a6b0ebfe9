/*
 * Exposes the language choice to QML as a singleton. Writing the setting or the device locales
 * triggers a fresh resolution, and bindings to the result follow through one shared signal.
 */
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QStringList>

namespace corvane::widgets {

// The active language for QML; the T singleton reads `zh` from it.
class L10nQml : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(L10n)
    QML_SINGLETON
    Q_PROPERTY(QString setting READ setting WRITE setSetting NOTIFY languageChanged)
    Q_PROPERTY(
        QStringList deviceLocales READ deviceLocales WRITE setDeviceLocales NOTIFY languageChanged)
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    Q_PROPERTY(bool zh READ zh NOTIFY languageChanged)

  public:
    explicit L10nQml(QObject* parent = nullptr);
    QString setting() const { return setting_; }
    void setSetting(const QString& s);
    QStringList deviceLocales() const { return device_; }
    void setDeviceLocales(const QStringList& l);
    QString language() const { return language_; }
    bool zh() const { return language_ == QLatin1String("zh"); }

  Q_SIGNALS:
    // Emitted when the resolved language changes, not on every write to a setter.
    void languageChanged();

  private:
    void update();
    QString setting_;
    QStringList device_;
    // Holds "en" or "zh" only; update() maps everything else to "en", which is also the starting
    // value.
    QString language_ = QStringLiteral("en");
};

}  // namespace corvane::widgets
