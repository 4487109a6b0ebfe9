#pragma once

#include <QColor>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>
#include <optional>

namespace crvn::host {

// Light/dark and the accent colour from the freedesktop appearance portal
// (org.freedesktop.portal.Settings, namespace "org.freedesktop.appearance").
// Without a portal: light, and no accent (the UI then uses #0078D4).
class AppearancePortal : public QObject {
    Q_OBJECT
  public:
    static inline const QColor kDefaultAccent{0x00, 0x78, 0xD4};

    explicit AppearancePortal(QObject* parent = nullptr);

    bool dark() const { return dark_; }
    std::optional<QColor> accent() const { return accent_; }
    QColor accentOrDefault() const { return accent_.value_or(kDefaultAccent); }
    bool portalAnswered() const { return answered_; }

    // The portal's values, unwrapped from their D-Bus variants.
    static std::optional<bool> darkFromColorScheme(const QVariant& value);
    static std::optional<QColor> accentFromPortal(const QVariant& value);

  Q_SIGNALS:
    void darkChanged(bool dark);
    void accentChanged(const QColor& accent);

  public Q_SLOTS:
    // The portal's change signal; public, as the bus reaches only public slots.
    void onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

  private:
    QVariant read(const QString& key);
    void apply(const QString& key, const QVariant& value);

    bool dark_ = false;
    std::optional<QColor> accent_;
    bool answered_ = false;
};

}  // namespace crvn::host
