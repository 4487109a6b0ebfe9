import QtQuick
import QtTest
import Corvane.Design

// The collapsing large-title form of the page chrome, for profiles whose
// app bar has large titles (the Windows metrics have none).
TestCase {
    id: tc
    name: "Chrome"
    // Shown, so that what is drawn and dragged counts as a user would see it.
    visible: true
    width: 600
    height: 600
    when: windowShown

    Component { id: collapseC; QelScrollCollapse {} }
    Component {
        id: pageC
        Item {
            id: pg
            width: 400; height: 500
            property alias bar: bar
            property alias list: list
            property alias largeTitle: largeTitle
            property alias collapse: collapse
            property var metrics: Theme.appBar
            property bool closeStyle: false
            QelScrollCollapse { id: collapse }
            QelScrollCollapseListener { collapse: collapse; flickable: list }
            Flickable {
                id: list
                anchors.fill: parent
                contentHeight: 2000
                Column {
                    width: parent.width
                    Item { width: 1; height: bar.height }
                    QelLargeTitle { id: largeTitle; title: "Devices"; collapse: collapse }
                }
            }
            QelAppBar {
                id: bar
                title: "Devices"
                large: true
                collapse: collapse
                metrics: pg.metrics
                closeStyle: pg.closeStyle
                backHandler: function() {}
            }
        }
    }

    readonly property var largeMetrics: ({ height: 56, titleSize: 20, titleWeight: 600, actionTextSize: 14,
                                           actionTextWeight: 500, translucent: false, centerTitleWithBack: false,
                                           largeTitles: true, glyphLeading: false, glassLeadingButton: false })

    function find(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        for (let i = 0; i < item.children.length; ++i) { const f = find(item.children[i], name); if (f) return f }
        return null
    }

    function test_collapseValues_data() {
        return [
            { tag: "0", at: 0, chrome: 0, title: 0, large: 1 },
            { tag: "4", at: 4, chrome: 0.5, title: 0, large: 0.9167 },
            { tag: "8", at: 8, chrome: 1, title: 0, large: 0.8333 },
            { tag: "30", at: 30, chrome: 1, title: 0.3, large: 0.375 },
            { tag: "44", at: 44, chrome: 1, title: 1, large: 0.0833 },
            { tag: "60", at: 60, chrome: 1, title: 1, large: 0 },
        ]
    }
    function test_collapseValues(data) {
        const c = createTemporaryObject(collapseC, tc)
        c.setOffset(data.at)
        fuzzyCompare(c.chromeT, data.chrome, 0.0001)
        fuzzyCompare(c.titleT, data.title, 0.0001)
        fuzzyCompare(c.largeT, data.large, 0.0001)
    }

    function test_collapseIgnoresSmallMovesAndOverscroll() {
        const c = createTemporaryObject(collapseC, tc)
        const spy = createTemporaryObject(spyC, tc, { target: c })
        c.setOffset(0.3)
        compare(c.offset, 0)
        compare(spy.count, 0)
        c.setOffset(20)
        c.setOffset(-15)                 // overscroll past the top
        compare(c.offset, 0)
        compare(spy.count, 2)
        c.reset()
        compare(spy.count, 2)            // already 0: nobody is told
    }
    Component { id: spyC; SignalSpy { signalName: "offsetChanged" } }

    function test_windowsMetricsKeepThePlainBar() {
        const pg = createTemporaryObject(pageC, tc)
        verify(!pg.bar.largeForm)
        verify(!find(pg.bar, "largeTitleBar").visible)
        compare(pg.bar.height, 56)
    }

    function test_largeFormFollowsTheScroll() {
        const pg = createTemporaryObject(pageC, tc, { metrics: tc.largeMetrics, closeStyle: true })
        verify(pg.bar.largeForm)
        const large = find(pg.bar, "largeTitleBar")
        verify(large.visible)
        // Only the round back control, even when a close control was asked for.
        verify(find(pg.bar, "largeBarBack").visible)
        compare(find(pg.bar, "largeBarTitle").opacity, 0)
        verify(!find(pg.bar, "largeTitleBackdrop").visible)
        compare(pg.largeTitle.fade, 1)

        pg.list.contentY = 30
        compare(pg.collapse.offset, 30)
        verify(find(pg.bar, "largeTitleBackdrop").visible)
        fuzzyCompare(find(pg.bar, "largeBarTitle").opacity, 0.3, 0.0001)
        fuzzyCompare(pg.largeTitle.fade, 0.375, 0.0001)

        pg.list.contentY = 60
        compare(find(pg.bar, "largeBarTitle").opacity, 1)
        compare(pg.largeTitle.height, 0)  // scrolled away: nothing left of it
    }
}
