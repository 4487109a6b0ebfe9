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

    // Without a file chooser portal "Add files" and "Add folder" open Qt
    // Quick's own dialogs: they open on the packages installed.
    function test_addFilesAndAddFolderOpenTheirDialogs_data() {
        return [ { tag: "files", folder: false, dialog: "filesDialog" },
                 { tag: "folder", folder: true, dialog: "folderDialog" } ]
    }
    function test_addFilesAndAddFolderOpenTheirDialogs(data) {
        const s = openScreen(1280)
        const dialog = findChild(s, data.dialog)
        verify(dialog)
        if (data.folder) s.controller.pickFolder(); else s.controller.pickFiles()
        tryCompare(dialog, "visible", true, 5000)
        verify(s.controller.picking)
        dialog.reject()
        tryCompare(s.controller, "picking", false)
        compare(s.controller.pickedCount, 0)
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

    // The keyboard alone: Tab reaches the rows in a few presses whatever
    // their number, the arrows move the focus ring within them, Space selects
    // a file, Enter opens a folder and the focus comes back to its rows, and
    // one Tab leaves the list.
    function test_keyboardSelectsAFileAndOpensAFolder() {
        const s = openScreen(1280)
        const ctl = s.controller
        const notes = sendTest.writeHomeFile("kbd/notes.txt", 10)
        sendTest.writeHomeFile("kbd/inner/deep.txt", 20)
        ctl.openDirPath(notes.substring(0, notes.lastIndexOf("/")))
        tryVerify(function() { return !ctl.loading && ctl.crumbs[ctl.crumbs.length - 1].label === "kbd" }, 5000)
        const list = findByName(s, "entryList")
        tryCompare(list, "count", 2)  // inner, notes.txt
        let presses = 0
        while (!list.activeFocus && presses < 30) { keyClick(Qt.Key_Tab); ++presses }
        verify(list.activeFocus, "Tab never reached the rows")
        compare(ctl.focusIdx, 0)
        const ringOn = function(row) {
            const r = list.itemAtIndex(row)
            for (let i = 0; i < r.children.length; ++i)
                if (r.children[i].ringWidth !== undefined) return r.children[i].visible
            return false
        }
        verify(ringOn(0))
        keyClick(Qt.Key_Down)
        compare(ctl.focusIdx, 1)
        verify(ringOn(1) && !ringOn(0))
        keyClick(Qt.Key_Space)
        compare(ctl.pickedList.map(p => p.name), ["notes.txt"])
        verify(list.activeFocus)
        // Up moves within the list instead of leaving the folder.
        keyClick(Qt.Key_Up)
        compare(ctl.focusIdx, 0)
        compare(ctl.crumbs[ctl.crumbs.length - 1].label, "kbd")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return !ctl.loading && ctl.crumbs[ctl.crumbs.length - 1].label === "inner" }, 5000)
        tryVerify(function() { return list.activeFocus && list.count === 1 }, 2000)
        compare(ctl.focusIdx, 0)
        keyClick(Qt.Key_Space)
        compare(ctl.pickedList.map(p => p.name), ["notes.txt", "deep.txt"])
        keyClick(Qt.Key_Tab)
        verify(!list.activeFocus, "one Tab leaves the list")
    }

    // The icon grid is one Tab stop as well: Right and Down move by a cell
    // and by a row, Space ticks the focused file.
    function test_gridByKeyboard() {
        const s = openScreen(1280)
        const ctl = s.controller
        keyClick(Qt.Key_1)
        compare(ctl.viewMode, 0)
        const grid = findByName(s, "entryGrid")
        tryCompare(grid, "count", 3)
        let presses = 0
        while (!grid.activeFocus && presses < 30) { keyClick(Qt.Key_Tab); ++presses }
        verify(grid.activeFocus, "Tab never reached the cells")
        compare(ctl.focusIdx, 0)
        keyClick(Qt.Key_Right)
        compare(ctl.focusIdx, 1)
        keyClick(Qt.Key_Down)  // one row of three: the last cell
        compare(ctl.focusIdx, 2)
        keyClick(Qt.Key_Space)
        compare(ctl.pickedList.map(p => p.name), [grid.itemAtIndex(2).modelData.name])
    }

    // Every control of the desktop form that a mouse can use is on the Tab
    // path, the sort headers and segments work with the keyboard, and the walk
    // comes back to where it began.
    function test_tabReachesEveryControl() {
        const s = openScreen(1280)
        const ctl = s.controller
        mouseDoubleClickSequence(findByName(s, "entryList").itemAtIndex(0))  // something to clear
        compare(ctl.pickedCount, 1)
        const names = []
        let first = null
        for (let i = 0; i < 60; ++i) {
            keyClick(Qt.Key_Tab)
            const f = s.Window.activeFocusItem
            if (f === first) break
            if (!first) first = f
            names.push(f.objectName === "entryList" ? "rows" : f.Accessible.name)
        }
        for (const want of ["Back", "Desktop", "This device", "Icon view", "Search", "Sort by Name",
                            "Sort by Date Modified", "Sort by Size", "rows", "Cancel", "Clear"]) {
            verify(names.some(n => n === want || (want === "Search" && n === "")), want + " not reached: " + names)
        }
        verify(names.length < 40, "the walk did not come round: " + names)
        // Space on a header sorts; Enter on a segment opens it.
        while (s.Window.activeFocusItem.Accessible.name !== "Sort by Size") keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Space)
        compare(ctl.sortKey, 1)
        while (s.Window.activeFocusItem.Accessible.name !== "This device") keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Return)
        tryVerify(function() { return !ctl.loading && ctl.folderOpen }, 5000)
    }

    // The narrow form's list is one Tab stop too: the arrows skip the
    // "Files" heading and Space and Enter tick the current file.
    function test_narrowListByKeyboard() {
        const s = openScreen(560)
        const ctl = s.controller
        const list = findByName(s, "narrowList")
        tryCompare(list, "count", 4)
        let presses = 0
        while (!list.activeFocus && presses < 30) { keyClick(Qt.Key_Tab); ++presses }
        verify(list.activeFocus, "Tab never reached the rows")
        compare(list.currentIndex, 1)
        keyClick(Qt.Key_Space)
        compare(ctl.pickedCount, 1)
        keyClick(Qt.Key_Up)
        compare(list.currentIndex, 1)
        keyClick(Qt.Key_End)
        compare(list.currentIndex, 3)
        keyClick(Qt.Key_Return)
        compare(ctl.pickedList.map(p => p.name), [list.itemAtIndex(1).modelData.name, list.itemAtIndex(3).modelData.name])
        // One Tab leaves the rows (for the rows above them, "Add folder" first).
        keyClick(Qt.Key_Tab)
        const f = s.Window.activeFocusItem
        verify(f !== list)
        for (let p = f; p; p = p.parent) verify(p !== list.currentItem, "Tab stayed on a row")
        compare(f.objectName, "addFolderRow")
    }
}
