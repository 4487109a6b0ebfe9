#pragma once

#include <QObject>
#include <QString>

namespace crvn::ui {

// Knows the name of the route on top of one navigator and counts its pages.
// The QML navigator reports its pushes, pops, removals and replaces here; an
// empty name stands for a route without one.
class CorvaneRouteTracker : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentRoute READ currentRoute NOTIFY changed)
    Q_PROPERTY(bool hasRoute READ hasRoute NOTIFY changed)
    Q_PROPERTY(int routeCount READ routeCount NOTIFY changed)
  public:
    using QObject::QObject;

    // The tracker of the root navigator, made on first use.
    static CorvaneRouteTracker& corvaneRouteTracker();

    QString currentRoute() const { return current_; }
    bool hasRoute() const { return has_; }
    int routeCount() const { return count_; }

    Q_INVOKABLE void didPush(const QString& route);
    Q_INVOKABLE void didPop(const QString& uncovered);
    Q_INVOKABLE void didRemove(const QString& uncovered);
    Q_INVOKABLE void didReplace(const QString& route);

  Q_SIGNALS:
    // After every event, also when the name stayed the same.
    void changed();

  private:
    void emitRoute(const QString& route);
    void dropOne();

    QString current_;
    bool has_ = false;
    int count_ = 0;
};

}  // namespace crvn::ui
