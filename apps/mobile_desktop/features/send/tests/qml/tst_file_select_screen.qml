import QtQuick
import QtTest
import Corvane.Design
import Corvane.Context
import Corvane.Send

TestCase {
    id: tc
    name: "FileSelectScreen"
    width: 1280
    height: 800
    when: windowShown
    // Clicks reach only what is shown.
    visible: true

    Item { id: layer; width: 1280; height: 800; z: 10 }
    Component { id: screenC; FileSelectScreen { width: 1280; height: 800 } }

    function initTestCase() {
        // Sizes and ages that give each column its own order.
        sendTest.writeFile("alpha.txt", 3000, 3)
        sendTest.writeFile("beta.png", 50000, 1)
        sendTest.writeFile("gamma.md", 1000, 2)
    }
    function init() {
        QelOverlay.layer = layer
        failOnWarning(/TypeError|ReferenceError/)
    }
    function findByName(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) { const f = findByName(kids[i], name); if (f) return f }
        if (item.contentItem) { const f = findByName(item.contentItem, name); if (f) return f }
        return null
    }
    // The names the drawn rows show, top to bottom.
    function rowNames(list) {
        const out = []
        for (let i = 0; i < list.count; ++i) {
            const row = list.itemAtIndex(i)
            out.push(row ? row.modelData.name : "?")
        }
        return out
    }
    function openScreen(width) {
        const s = createTemporaryObject(screenC, tc, { width: width })
        tryVerify(function() { return s.controller.folderOpen && !s.controller.loading }, 5000)
        return s
    }

    function test_headingsSortAndSelectionKeepsTheOrder_data() {
        return [
            { tag: "date", key: 2, order: ["alpha.txt", "gamma.md", "beta.png"], flipped: ["beta.png", "gamma.md", "alpha.txt"] },
            { tag: "size", key: 1, order: ["gamma.md", "alpha.txt", "beta.png"], flipped: ["beta.png", "alpha.txt", "gamma.md"] },
            { tag: "name", key: 0, order: ["alpha.txt", "beta.png", "gamma.md"], flipped: ["gamma.md", "beta.png", "alpha.txt"] },
        ]
    }
    function test_headingsSortAndSelectionKeepsTheOrder(data) {
        const s = openScreen(1280)
        const ctl = s.controller
        const list = findByName(s, "entryList")
        const shows = function(names) {
            tryVerify(function() { return rowNames(list).join(",") === names.join(",") }, 2000,
                      "rows " + rowNames(list) + ", expected " + names)
        }
        shows(["alpha.txt", "beta.png", "gamma.md"])
        const heading = findByName(s, "sortHeader" + data.key)
        verify(heading !== null)
        // The name column starts sorted, so its first click flips it.
        if (data.key !== 0) {
            mouseClick(heading)
            compare(ctl.sortKey, data.key)
            compare(ctl.sortAsc, true)
            shows(data.order)
        }
        mouseClick(heading)
        compare(ctl.sortKey, data.key)
        compare(ctl.sortAsc, false)
        shows(data.flipped)
        // Selecting files (a double click toggles one) keeps the order and marks the rows.
        mouseDoubleClickSequence(list.itemAtIndex(1))
        compare(ctl.pickedCount, 1)
        shows(data.flipped)
        verify(list.itemAtIndex(1).modelData.selected)
        mouseDoubleClickSequence(list.itemAtIndex(2))
        compare(ctl.pickedCount, 2)
        shows(data.flipped)
        verify(!list.itemAtIndex(0).modelData.selected)
        compare(ctl.pickedList.map(p => p.name), [data.flipped[1], data.flipped[2]])
    }

    function test_narrowListSelectsByRow() {
        const s = openScreen(560)
        const list = findByName(s, "narrowList")
        verify(list !== null)
        // The "Files" heading row, then the three files as listed.
        tryCompare(list, "count", 4)
        const row = list.itemAtIndex(2)
        compare(row.modelData.kind, "file")
        compare(row.modelData.name, "beta.png")
        mouseClick(row.item)
        compare(s.controller.pickedCount, 1)
        verify(list.itemAtIndex(2).modelData.selected)
        verify(list.itemAtIndex(2).item.selected)
    }
}
