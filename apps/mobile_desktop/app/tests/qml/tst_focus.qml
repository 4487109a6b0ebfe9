import QtQuick
import QtTest
import Corvane.Design

// Keyboard reach of the shared pressable area, the focus ring of filled
// buttons, the text fields' right-click menu and the grouped cards.
TestCase {
    id: tc
    name: "Focus"
    visible: true
    width: 600
    height: 600
    when: windowShown

    Item { id: layer; width: 600; height: 600 }
    property Item shownLayer: null
    function initTestCase() { shownLayer = QelOverlay.layer; QelOverlay.layer = layer }
    function cleanupTestCase() { QelOverlay.layer = shownLayer }

    Component {
        id: areasC
        Column {
            property int runs: 0
            property alias first: first
            property alias idle: idle
            property alias second: second
            Rectangle { width: 200; height: 40; QelFocusArea { id: first; anchors.fill: parent; accessibleName: "first"; action: function() { runs++ } } }
            Rectangle { width: 200; height: 40; QelFocusArea { id: idle; anchors.fill: parent; accessibleName: "idle" } }
            Rectangle { width: 200; height: 40; QelFocusArea { id: second; anchors.fill: parent; accessibleName: "second"; action: function() { runs += 10 } } }
        }
    }
    function ringOf(item) {
        for (let i = 0; i < item.children.length; ++i)
            if (item.children[i].ringWidth !== undefined && item.children[i].offset !== undefined) return item.children[i]
        return null
    }

    // Tab stops at the areas with an action, in order, skipping one without;
    // Enter and Space run the focused one and its ring shows only then.
    function test_focusAreaKeyboard() {
        const c = createTemporaryObject(areasC, layer)
        c.first.forceActiveFocus()
        verify(ringOf(c.first).visible)
        verify(!ringOf(c.second).visible)
        keyClick(Qt.Key_Return)
        compare(c.runs, 1)
        keyClick(Qt.Key_Tab)
        verify(c.second.activeFocus, "Tab skipped past the area without an action")
        verify(!c.idle.activeFocusOnTab)
        verify(ringOf(c.second).visible)
        verify(!ringOf(c.first).visible)
        keyClick(Qt.Key_Space)
        compare(c.runs, 11)
        mouseClick(c.first)
        compare(c.runs, 12)
        mouseClick(c.idle)
        compare(c.runs, 12)
    }

    // A focused control whose action goes (a button going busy) hands the
    // keyboard to the next one that still acts, the one before failing that,
    // or else to its scope, without a warning; with its action back, Tab
    // reaches it again.
    Component {
        id: busyC
        FocusScope {
            property bool busy: false
            property alias confirm: confirm
            property alias close: close
            property alias other: other
            width: 300; height: 200
            Column {
                QelAppBarTextAction { id: other; label: "Other"; action: function() {} }
                QelPrimaryButton { id: confirm; label: "Confirm"; action: parent.parent.busy ? null : function() {} }
                QelSecondaryButton { id: close; label: "Close"; action: function() {} }
            }
        }
    }
    function test_busyButtonHandsTheFocusOn() {
        failOnWarning(/activeFocusOnTab/)
        const c = createTemporaryObject(busyC, layer)
        c.confirm.forceActiveFocus()
        c.busy = true
        verify(c.close.activeFocus, "the next control that acts takes the focus")
        verify(!c.confirm.activeFocusOnTab)
        c.busy = false
        keyClick(Qt.Key_Backtab)
        verify(c.confirm.activeFocus)
        // Nothing after it acts: the one before.
        c.close.action = null
        c.busy = true
        verify(c.other.activeFocus)
        // Nothing acts at all: the scope keeps the keyboard.
        c.busy = false
        c.confirm.forceActiveFocus()
        c.other.action = null
        c.busy = true
        verify(c.activeFocus && !c.confirm.activeFocus)
        verify(!c.confirm.activeFocusOnTab)
    }

    Component { id: primaryC; QelPrimaryButton { x: 50; y: 50; label: "Continue"; action: function() {} } }
    Component { id: textC; QelSecondaryButton { x: 50; y: 50; label: "Later"; background: "transparent"; action: function() {} } }

    // A filled button's ring stands outside the fill, where it shows against
    // the page; a button without a fill keeps it on its own edge.
    function test_filledButtonRingStandsOff_data() {
        return [{ tag: "primary", c: primaryC, outside: true }, { tag: "unfilled", c: textC, outside: false }]
    }
    function test_filledButtonRingStandsOff(data) {
        const b = createTemporaryObject(data.c, layer)
        b.forceActiveFocus()
        const ring = ringOf(b)
        verify(ring && ring.visible)
        compare(ring.x < 0, data.outside)
        compare(ring.width > b.width, data.outside)
    }

    Component { id: fieldC; QelTextField { x: 20; y: 20; width: 300 } }
    function menuLabels(menu) { const out = []; for (let i = 0; i < menu.actions.length; ++i) out.push(menu.actions[i].label); return out }

    // Right-click offers cut and copy with a selection, paste and select all
    // always; a hidden text is never copied out.
    function test_textFieldMenu() {
        const f = createTemporaryObject(fieldC, layer)
        const menu = findChild(f, "textMenu")
        verify(menu)
        f.text = "CRVN1:abc"
        compare(menuLabels(menu), ["Paste", "Select all"])
        menu.actions[1].selected()                      // select all
        compare(f.input.selectedText, "CRVN1:abc")
        compare(menuLabels(menu), ["Cut", "Copy", "Paste", "Select all"])
        menu.actions[1].selected()                      // copy
        f.text = ""
        compare(menuLabels(menu), ["Paste", "Select all"])
        menu.actions[0].selected()                      // paste
        compare(f.text, "CRVN1:abc")

        mouseClick(f, 10, f.height / 2, Qt.RightButton)
        verify(menu.open)
        menu.close()

        f.obscureText = true
        f.input.selectAll()
        compare(menuLabels(menu), ["Paste", "Select all"])
    }

    Component {
        id: groupC
        QelIosGroupCard {
            width: 360
            footer: "Shown to nearby devices"
            QelIosGroupRow { title: "Name"; value: "Studio"; showChevron: true; action: function() {} }
            QelIosGroupRow { title: "Pixel"; icon: Component { Rectangle { width: 10; height: 10 } } }
            QelIosGroupRow { title: "Forget"; destructive: true; subtitle: "Needs pairing again" }
        }
    }
    // The line above a row with an icon starts past the icon tile; a
    // destructive title is in the danger colour, its subtitle is not.
    function test_groupedCard() {
        const g = createTemporaryObject(groupC, layer)
        waitForRendering(g)
        const lines = []
        const walk = function(it) { if (it.objectName === "groupDivider" && it.visible) lines.push(it.mapToItem(g, 0, 0)); for (let i = 0; i < it.children.length; ++i) walk(it.children[i]) }
        walk(g)
        lines.sort(function(a, b) { return a.y - b.y })
        compare(lines.length, 2)
        compare(lines[0].x, 55)
        compare(lines[1].x, 16)
        const texts = []
        const walkText = function(it) { if (it.text === "Forget" || it.text === "Needs pairing again") texts.push(it); for (let i = 0; i < it.children.length; ++i) walkText(it.children[i]) }
        walkText(g)
        compare(texts.length, 2)
        for (const t of texts)
            compare(Qt.colorEqual(t.color, Theme.qel.danger), t.text === "Forget")
        verify(g.implicitHeight > 3 * 52)
    }
}
