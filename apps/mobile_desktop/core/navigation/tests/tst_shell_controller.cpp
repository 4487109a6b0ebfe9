/*
 * Checks the desktop shell's tab rules by calling the controller directly and watching its
 * signals. No shell is attached, so the tests report page depth themselves through
 * updateRouteDepth, and signal spies count what the controller asks for. Where a test uses both,
 * the spies are made after setInitialTab, which keeps setup signals out of the counts.
 */
#include <QSignalSpy>
#include <QTest>

#include "desktop_shell_controller.h"

using corvane::navigation::DesktopShellController;

class TstShellController : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void tabHistoryBackForwardAndTruncation() {
        DesktopShellController c;
        c.setInitialTab(0);
        QSignalSpy shown(&c, &DesktopShellController::showTabRequested);
        // History grows from {0} to {0, 2, 4} with the cursor at 2; the two steps back then move
        // it to 1 and 0.
        c.selectTab(2);
        c.selectTab(4);
        c.goBack();
        QCOMPARE(c.currentTab(), 2);
        c.goBack();
        QCOMPARE(c.currentTab(), 0);
        QVERIFY(!c.canGoBack());
        c.goForward();
        QCOMPARE(c.currentTab(), 2);
        // The cursor stands at 1 here, so choosing a tab drops the 4 ahead of it and appends 5:
        // {0, 2, 4} becomes {0, 2, 5}.
        c.selectTab(5);
        QCOMPARE(c.tabHistory(), (QList<int>{0, 2, 5}));
        QCOMPARE(c.historyCursor(), 2);
        QVERIFY(!c.canGoForward());
        QCOMPARE(shown.last().first().toString(), QStringLiteral("/about-tab"));
    }

    void currentTabAndOpenPages() {
        DesktopShellController c;
        c.setInitialTab(1);
        QSignalSpy changed(&c, &DesktopShellController::changed);
        QSignalSpy shown(&c, &DesktopShellController::showTabRequested);
        QSignalSpy popped(&c, &DesktopShellController::popRequested);
        c.selectTab(1);  // already current, nothing open above it
        QCOMPARE(changed.count(), 0);
        QCOMPARE(shown.count(), 0);
        c.updateRouteDepth(2);
        QVERIFY(c.canGoBack());  // a page is open although the cursor is at 0
        c.goBack();              // closes the page, history untouched
        QCOMPARE(popped.count(), 1);
        QCOMPARE(c.historyCursor(), 0);
        // Nothing has reported a smaller depth since updateRouteDepth(2), so a page still counts
        // as open and the current tab is shown again.
        c.selectTab(1);  // shows the tab anew, history unchanged
        QCOMPARE(shown.count(), 1);
        QCOMPARE(c.tabHistory(), QList<int>{1});
    }

    void indicesAreClamped() {
        DesktopShellController c;
        c.setInitialTab(9);
        QCOMPARE(c.currentTab(), 5);
        c.setInitialTab(2);  // taken once
        QCOMPARE(c.currentTab(), 5);
        c.selectTab(-1);
        QCOMPARE(c.currentTab(), 0);
        QCOMPARE(DesktopShellController::tabRoute(7), QStringLiteral("/devices"));
    }

    void depthChangesInOneFrameNotifyOnce() {
        DesktopShellController c;
        QSignalSpy changed(&c, &DesktopShellController::changed);
        c.updateRouteDepth(2);
        c.updateRouteDepth(3);
        c.updateRouteDepth(1);
        // No event loop has run yet, so the signal is still pending; QTRY_COMPARE processes events
        // until it arrives.
        QCOMPARE(changed.count(), 0);
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(c.routeDepth(), 1);
    }

    // Rows for tabArgument: Qt Test pairs the two slots by the _data suffix and runs the test once
    // per row.
    void tabArgument_data() {
        QTest::addColumn<QVariant>("arg");
        QTest::addColumn<int>("tab");
        QTest::newRow("integer") << QVariant(2) << 2;
        QTest::newRow("map") << QVariant(QVariantMap{{QStringLiteral("tab"), 1}}) << 1;
        QTest::newRow("map with text")
            << QVariant(QVariantMap{{QStringLiteral("tab"), QStringLiteral("1")}}) << -1;
        QTest::newRow("whole double from QML") << QVariant(3.0) << 3;
        QTest::newRow("none") << QVariant() << -1;
    }
    void tabArgument() {
        QFETCH(QVariant, arg);
        QFETCH(int, tab);
        QCOMPARE(DesktopShellController::tabOfArgument(arg), tab);
    }
};

QTEST_GUILESS_MAIN(TstShellController)
#include "tst_shell_controller.moc"
