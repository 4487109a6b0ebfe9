/*
 * Steps a time-limited memory of keys and a route tracker through fixed sequences and checks their
 * answers after each stage. The memory reads its time from a callback, so the test moves the clock
 * by changing a variable instead of waiting.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/route/corvane_route_tracker.h"
#include "core/route/handled_recently.h"

using namespace crvn::ui;

TEST(HandledRecently, AnswersWithinThirtySecondsThenForgets) {
    // The clock counts microseconds: a key is still known after 29,900,000 and forgotten at
    // exactly 30,000,000.
    qint64 now = 1'000'000;
    HandledRecently memory([&] { return now; });
    // An empty key is never remembered.
    memory.mark(QString());
    EXPECT_FALSE(memory.recently(QString()));
    memory.mark(QStringLiteral("P:N:1024"));
    now += 29'900'000;
    EXPECT_TRUE(memory.recently(QStringLiteral("P:N:1024")));
    now += 100'000;
    EXPECT_FALSE(memory.recently(QStringLiteral("P:N:1024")));
    now -= 10'000'000;  // the mark was dropped by the lookup above
    EXPECT_FALSE(memory.recently(QStringLiteral("P:N:1024")));
    memory.mark(QStringLiteral("k"));
    now += 20'000'000;
    memory.mark(QStringLiteral("k"));  // a later mark replaces the earlier one
    now += 20'000'000;
    // This is 40 seconds after the first mark but 20 after the second.
    EXPECT_TRUE(memory.recently(QStringLiteral("k")));
}

TEST(CorvaneRouteTracker, CountsPagesAndNotifiesEveryEvent) {
    CorvaneRouteTracker t;
    QSignalSpy spy(&t, &CorvaneRouteTracker::changed);
    t.didPop(QString());
    EXPECT_EQ(t.routeCount(), 0);
    EXPECT_FALSE(t.hasRoute());
    t.didPush(QStringLiteral("/splash"));
    t.didReplace(QStringLiteral("/"));
    t.didPush(QStringLiteral("/pairing"));
    EXPECT_EQ(t.routeCount(), 2);
    EXPECT_EQ(t.currentRoute(), QStringLiteral("/pairing"));
    // An empty name leaves the current route as it was.
    t.didRemove(QString());
    EXPECT_EQ(t.currentRoute(), QStringLiteral("/pairing"));
    t.didPop(QStringLiteral("/"));
    EXPECT_EQ(t.currentRoute(), QStringLiteral("/"));
    t.didPop(QString());
    t.didPop(QString());
    EXPECT_EQ(t.routeCount(), 0);
    // Eight calls, eight signals: pops on an empty stack notify too, while the count stays at
    // zero.
    EXPECT_EQ(spy.count(), 8);
    EXPECT_EQ(&CorvaneRouteTracker::corvaneRouteTracker(),
              &CorvaneRouteTracker::corvaneRouteTracker());
}
