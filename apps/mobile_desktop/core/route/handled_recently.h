#pragma once

#include <QHash>
#include <QString>
#include <functional>

namespace crvn::ui {

// Keys (offer keys, pairing ids) answered within the last 30 seconds.
class HandledRecently {
  public:
    static constexpr qint64 kWindowMicros = 30'000'000;

    // micros of local time; the system clock when empty.
    explicit HandledRecently(std::function<qint64()> clock = {});

    void mark(const QString& key);
    // A mark older than the window is dropped by this lookup.
    bool recently(const QString& key);

  private:
    qint64 now() const;

    std::function<qint64()> clock_;
    QHash<QString, qint64> marks_;
};

}  // namespace crvn::ui
