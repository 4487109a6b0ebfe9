/*
 * Keeps a page count and the last non-empty route name for one navigator: pushes raise the count,
 * pops and removals lower it, replaces leave it alone, and each report ends in changed().
 */
#include "corvane_route_tracker.h"

namespace crvn::ui {

CorvaneRouteTracker& CorvaneRouteTracker::corvaneRouteTracker() {
    static CorvaneRouteTracker* root = new CorvaneRouteTracker;  // lives for the whole run
    return *root;
}

void CorvaneRouteTracker::emitRoute(const QString& route) {
    if (!route.isEmpty()) {
        current_ = route;
        has_ = true;
    }
    Q_EMIT changed();
}

void CorvaneRouteTracker::dropOne() {
    // A pop or removal reported at zero leaves the count at zero.
    if (count_ > 0)
        --count_;
}

void CorvaneRouteTracker::didPush(const QString& route) {
    ++count_;
    emitRoute(route);
}

void CorvaneRouteTracker::didPop(const QString& uncovered) {
    dropOne();
    emitRoute(uncovered);
}

void CorvaneRouteTracker::didRemove(const QString& uncovered) {
    dropOne();
    emitRoute(uncovered);
}

void CorvaneRouteTracker::didReplace(const QString& route) {
    emitRoute(route);
}

}  // namespace crvn::ui
