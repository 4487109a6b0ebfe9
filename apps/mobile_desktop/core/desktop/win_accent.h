#pragma once

#include <QColor>
#include <QObject>
#include <optional>

namespace crvn::ui {

// The system accent as the host reports it over the window controls:
// asked once at start, then followed through accentChanged. Empty until the
// host answered; once known it is never emptied again.
class WinAccent : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor accent READ accentOrDefault NOTIFY accentChanged)
    Q_PROPERTY(bool known READ known NOTIFY accentChanged)
  public:
    static inline const QColor kDefaultAccent{0x00, 0x78, 0xD4};

    using QObject::QObject;

    // Once per object: reads getAccentColor and listens for accentChanged. A
    // host without the methods leaves the accent empty.
    void init(QObject* windowControls);
    bool initialized() const { return initialized_; }

    std::optional<QColor> accent() const { return accent_; }
    QColor accentOrDefault() const { return accent_.value_or(kDefaultAccent); }
    bool known() const { return accent_.has_value(); }

  public Q_SLOTS:
    // The host's call; values that are not a colour change nothing.
    void onAccentChanged(const QVariant& value);

  Q_SIGNALS:
    void accentChanged();

  private:
    void set(const std::optional<QColor>& colour);

    bool initialized_ = false;
    std::optional<QColor> accent_;
};

}  // namespace crvn::ui
