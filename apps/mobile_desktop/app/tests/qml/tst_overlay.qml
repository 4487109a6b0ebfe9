import QtQuick
import QtTest
import Corvane.Design

TestCase {
    id: tc
    name: "Overlay"
    // Shown, so that what is drawn and dragged counts as a user would see it.
    visible: true
    width: 1000
    height: 600
    when: windowShown

    // A control before and one after the layer, standing for the screen
    // behind the modal, each reached by Tab.
    QelAppBarTextAction { id: before; objectName: "before"; label: "Before"; action: function() {} }
    Item { id: layer; width: 1000; height: 600 }
    QelAppBarTextAction { id: after; objectName: "after"; x: 100; label: "After"; action: function() {} }
    QelContextMenu {
        id: menu
        width: 100; height: 40
        overlay: layer
        property var ran: []
        actions: [a0, a1, a2, a3]
    }
    QelContextAction { id: a0; label: "Copy"; onSelected: menu.ran.push(0) }
    QelContextAction { id: a1; label: "Rename"; onSelected: menu.ran.push(1) }
    QelContextAction { id: a2; label: "Share"; onSelected: menu.ran.push(2) }
    QelContextAction { id: a3; label: "Delete"; destructive: true; onSelected: menu.ran.push(3) }
    QelContextMenu { id: empty; overlay: layer }

    function cleanup() { menu.close(); menu.ran = [] }
    function init() { layer.forceActiveFocus() }

    function test_menuPlacementEstimate() {
        // Right-click 50 px from the right edge with short labels: width 120.
        const p = menu.placement(950, 10, 1000, 600)
        compare(p.x, 880)
        compare(menu.placement(10, 590, 1000, 600).y, 600 - (4 * 40 + 18))
    }
    function test_menuKeyboardWrap() {
        menu.openAt(10, 10)
        verify(menu.open)
        keyClick(Qt.Key_Return)            // nothing highlighted yet
        verify(menu.open)
        compare(menu.ran.length, 0)
        keyClick(Qt.Key_Up)                // from -1: the entry before the last
        compare(menu.panel.highlight, 2)
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Down)              // wraps from the last to the first
        compare(menu.panel.highlight, 0)
        keyClick(Qt.Key_Return)
        verify(!menu.open)                 // closed before the action ran
        compare(menu.ran, [0])
    }
    function test_menuEscapeAndSecondOpen() {
        menu.openAt(10, 10)
        const first = menu.panel
        menu.openAt(20, 20)
        compare(menu.panel, first)
        keyClick(Qt.Key_Escape)
        verify(!menu.open)
        empty.openAt(10, 10)
        verify(!empty.open)
    }

    // A menu destroyed with what holds it, open or not, goes without a word
    // and takes an open panel out of the layer with it.
    Component {
        id: menuHolderC
        Item {
            property alias menu: menu
            width: 100; height: 40
            QelContextMenu { id: menu; anchors.fill: parent; actions: [QelContextAction { label: "Copy" }] }
        }
    }
    function test_menuGoesQuietlyWithItsPanel_data() {
        return [
            { tag: "closed", open: false },
            { tag: "open", open: true },
        ]
    }
    function test_menuGoesQuietlyWithItsPanel(data) {
        failOnWarning(/.?/)
        // A panel an earlier test closed is destroyed later, whenever the
        // event loop next gets to it: the layer is judged by which children
        // it holds, not by how many.
        wait(0)
        const earlier = []
        for (let i = 0; i < layer.children.length; ++i) earlier.push(layer.children[i])
        let holder = menuHolderC.createObject(tc)
        holder.menu.overlay = layer
        if (data.open) {
            holder.menu.openAt(10, 10)
            verify(holder.menu.open)
            const panel = holder.menu.panel
            let shown = false
            for (let i = 0; i < layer.children.length; ++i) shown = shown || layer.children[i] === panel
            verify(shown, "the open panel is in the layer")
        }
        holder.destroy()
        wait(0)
        for (let i = 0; i < layer.children.length; ++i)
            verify(earlier.indexOf(layer.children[i]) >= 0, "a panel stayed in the layer after its menu went")
    }

    function confirmWith(close) {
        let result = "pending"
        let page = null
        QelModals.confirm("m", "Cancel", "red", "OK", "t", { overlay: layer, onShown: p => page = p })
            .then(v => result = v)
        verify(page)
        close(page)
        tryVerify(() => result !== "pending")
        return result
    }
    function test_confirmResults_data() {
        return [
            { tag: "confirm", close: p => p.contentItem.finish(true), want: true },
            { tag: "cancel", close: p => p.contentItem.finish(false), want: false },
            { tag: "escape", close: p => keyClick(Qt.Key_Escape), want: false },
            { tag: "backdrop", close: p => p.tapBarrier(), want: false },
            // The dialog opens on its safe choice: Enter alone keeps things
            // as they are, and only Tab to the confirm half then Enter confirms.
            { tag: "enter cancels", close: p => keyClick(Qt.Key_Return), want: false },
            { tag: "space cancels", close: p => keyClick(Qt.Key_Space), want: false },
            { tag: "tab then enter confirms", close: p => { keyClick(Qt.Key_Backtab); keyClick(Qt.Key_Return) }, want: true },
        ]
    }
    function test_confirmResults(data) { compare(confirmWith(data.close), data.want) }

    function test_sheetBelow600() {
        let page = null
        layer.width = 599
        QelModals.showQelModal(Qt.createComponent("qrc:/qt/qml/Corvane/Design/HintCard.qml"), 400, { overlay: layer, phoneAsSheet: true, onShown: p => page = p })
        verify(page.sheet)
        page.close(undefined)
        layer.width = 600
        QelModals.showQelModal(Qt.createComponent("qrc:/qt/qml/Corvane/Design/HintCard.qml"), 400, { overlay: layer, phoneAsSheet: true, onShown: p => page = p })
        verify(!page.sheet)
        page.close(undefined)
        layer.width = 1000
    }

    Component { id: glassC; QelGlassSurface { property var modal: null; implicitHeight: 200 } }

    // In the sheet form a surface-less content gets the sheet's own surface:
    // full width, rounded top corners, risen from the bottom edge, and a grip
    // and a closing drag only where a tap outside closes it too.
    function test_sheetLook_data() {
        return [{ tag: "dismissible", dismiss: true }, { tag: "kept", dismiss: false }]
    }
    function test_sheetLook(data) {
        layer.width = 500
        let page = null
        let result = "pending"
        QelModals.showQelModal(glassC, 400, { overlay: layer, phoneAsSheet: true, barrierDismissible: data.dismiss,
                                              onShown: p => page = p }).then(v => result = v)
        verify(page.sheet && page.framed)
        verify(page.contentItem.inSheet)
        compare(page.contentItem.color, Qt.rgba(0, 0, 0, 0))
        const surface = findChild(page, "sheetSurface")
        verify(surface.visible)
        compare(surface.radius, 16)
        compare(surface.width, 500)
        compare(findChild(page, "sheetGrip").visible, data.dismiss)
        tryCompare(page, "t", 1)
        // Content and grip on the bottom edge (the rise may end a hair short of 1).
        fuzzyCompare(surface.mapToItem(layer, 0, 0).y, 600 - 220, 0.5)
        mouseDrag(surface, 250, 10, 0, 150)
        if (data.dismiss) {
            tryCompare(page, "closed", true)
            tryVerify(() => result === undefined)
        } else {
            compare(page.closed, false)
            compare(page.dragOffset, 0)
            page.close(undefined)
        }
        layer.width = 1000
    }
    // A tap outside the content, as a user's: on the dimmed area beside a
    // dialog, above a sheet (clear of the menu's item in the corner).
    function tapOutside(page) {
        if (page.sheet) mouseClick(layer, 250, 100)
        else mouseClick(layer, 150, 300)
    }
    function test_tapOutside_data() {
        return [
            { tag: "dialog, dismissible", sheet: false, dismiss: true },
            { tag: "dialog, kept", sheet: false, dismiss: false },
            { tag: "sheet, dismissible", sheet: true, dismiss: true },
            { tag: "sheet, kept", sheet: true, dismiss: false },
        ]
    }
    function test_tapOutside(data) {
        layer.width = data.sheet ? 500 : 1000
        let page = null
        let result = "pending"
        QelModals.showQelModal(glassC, 400, { overlay: layer, phoneAsSheet: true, barrierDismissible: data.dismiss,
                                              onShown: p => page = p }).then(v => result = v)
        compare(page.sheet, data.sheet)
        tryCompare(page, "t", 1)
        // A tap on the content never counts as outside.
        mouseClick(page.contentItem, 10, 10)
        compare(page.closed, false)
        tapOutside(page)
        if (data.dismiss) {
            tryVerify(() => result === undefined)
        } else {
            wait(0)
            compare(page.closed, false)
            compare(result, "pending")
            keyClick(Qt.Key_Escape)        // Escape still closes it, with no result
            tryVerify(() => result === undefined)
        }
        layer.width = 1000
    }

    // Content with a close rule of its own hears every way out and decides;
    // the modal stays until the content closes it.
    Component {
        id: ruledC
        QelGlassSurface {
            property var modal: null
            property var asked: []
            implicitHeight: 200
            function dismissRequested() { asked.push("dismiss") }
        }
    }
    function test_closeRuleHearsEveryWayOut_data() {
        return [
            { tag: "escape", sheet: false, out: () => keyClick(Qt.Key_Escape) },
            { tag: "back", sheet: false, out: () => keyClick(Qt.Key_Back) },
            { tag: "escape, focus in the content", sheet: false,
              out: p => { p.contentItem.forceActiveFocus(); keyClick(Qt.Key_Escape) } },
            { tag: "tap outside a dialog", sheet: false, out: p => tapOutside(p) },
            { tag: "tap outside a sheet", sheet: true, out: p => tapOutside(p) },
            { tag: "drag a sheet down", sheet: true,
              out: p => mouseDrag(findChild(p, "sheetSurface"), 250, 10, 0, 150) },
        ]
    }
    function test_closeRuleHearsEveryWayOut(data) {
        layer.width = data.sheet ? 500 : 1000
        let page = null
        let result = "pending"
        QelModals.showQelModal(ruledC, 400, { overlay: layer, phoneAsSheet: true,
                                              onShown: p => page = p }).then(v => result = v)
        tryCompare(page, "t", 1)
        data.out(page)
        compare(page.contentItem.asked, ["dismiss"])
        compare(page.closed, false)
        tryCompare(page, "dragOffset", 0)  // a kept sheet settles back
        page.close(true)                   // the rule's own answer
        tryVerify(() => result === true)
        layer.width = 1000
    }

    function test_cardsFloatAboveTheBottomInASheet() {
        layer.width = 500
        let page = null
        QelModals.confirm("m", "Cancel", "red", "OK", "t", { overlay: layer, phoneAsSheet: true, onShown: p => page = p })
        verify(page.sheet && !page.framed)
        verify(!findChild(page, "sheetSurface").visible)
        compare(page.contentItem.radius, Theme.dialog.radius)   // the same card as in the dialog
        tryCompare(page, "t", 1)
        compare(page.contentItem.width, 500 - 16)
        page.close(false)
        layer.width = 1000
    }

    // Tab and Shift+Tab cycle among the modal's own controls, the screen
    // behind never takes the focus, and closing the modal gives the focus
    // back to the control that opened it.
    Component {
        id: threeC
        QelGlassSurface {
            property var modal: null
            implicitHeight: 200
            Row {
                QelAppBarTextAction { objectName: "one"; label: "One"; action: function() {} }
                QelAppBarTextAction { objectName: "two"; label: "Two"; action: function() {} }
                QelAppBarTextAction { objectName: "three"; label: "Three"; action: function() {} }
            }
        }
    }
    function focusName(page) {
        const f = tc.Window.activeFocusItem
        for (let p = f; p; p = p.parent) if (p === page) return f.objectName.length > 0 ? f.objectName : String(f.label)
        return "outside: " + (f ? f.objectName : "none")
    }
    function test_tabStaysInTheModal_data() {
        return [
            { tag: "confirm dialog", w: 1000, open: o => QelModals.confirm("m", "Keep", "red", "Forget", "t", o),
              // The dialog's first focus is its safe choice.
              first: "Keep", forward: ["Forget", "Keep", "Forget"], back: ["Keep", "Forget", "Keep"],
              close: p => keyClick(Qt.Key_Escape) },
            { tag: "confirm sheet", w: 500, open: o => QelModals.confirm("m", "Keep", "red", "Forget", "t",
                                                                       Object.assign(o, { phoneAsSheet: true })),
              first: "Keep", forward: ["Forget", "Keep"], back: ["Forget", "Keep"],
              close: p => keyClick(Qt.Key_Return) },
            { tag: "sheet", w: 500, open: o => QelModals.showQelModal(threeC, 400, Object.assign(o, { phoneAsSheet: true })),
              // Nothing of its own in focus yet: Tab starts at its first control.
              first: "", forward: ["one", "two", "three", "one", "two"], back: ["one", "three", "two", "one", "three"],
              close: p => keyClick(Qt.Key_Escape) },
            { tag: "sheet kept", w: 500, open: o => QelModals.showQelModal(threeC, 400, Object.assign(o, { phoneAsSheet: true,
                                                                                                         barrierDismissible: false })),
              first: "", back: ["three", "two", "one", "three"], forward: ["one", "two"],
              close: p => p.close(undefined) },
        ]
    }
    function test_tabStaysInTheModal(data) {
        layer.width = data.w
        before.forceActiveFocus()
        let page = null
        let done = false
        data.open({ overlay: layer, onShown: p => page = p }).then(() => done = true)
        verify(page)
        if (data.first.length > 0) {
            compare(focusName(page), data.first)
        } else {
            verify(!focusName(page).startsWith("outside"))
            verify(!tc.Window.activeFocusItem.activeFocusOnTab)
        }
        const walk = (key, mods, want) => {
            const seen = []
            for (let i = 0; i < want.length; ++i) { keyClick(key, mods); seen.push(focusName(page)) }
            compare(seen, want)
        }
        if (data.tag === "sheet kept") {
            walk(Qt.Key_Tab, Qt.ShiftModifier, data.back)
            walk(Qt.Key_Tab, Qt.NoModifier, data.forward)
        } else {
            walk(Qt.Key_Tab, Qt.NoModifier, data.forward)
            walk(Qt.Key_Backtab, Qt.NoModifier, data.back)
        }
        data.close(page)
        tryVerify(() => done)
        compare(tc.Window.activeFocusItem, before)
        // Nor does the Tab chain run into a sheet still sinking away.
        keyClick(Qt.Key_Tab)
        compare(tc.Window.activeFocusItem, after)
        layer.width = 1000
    }
    // The mouse's Back button closes a modal as the Back key does, on the
    // content and outside it, also where a tap outside would not.
    function test_mouseBackRunsTheCloseRule_data() {
        return [
            { tag: "outside a dialog", sheet: false, dismiss: true, on: "outside" },
            { tag: "on a dialog", sheet: false, dismiss: true, on: "content" },
            { tag: "above a kept sheet", sheet: true, dismiss: false, on: "outside" },
            { tag: "on a kept sheet", sheet: true, dismiss: false, on: "content" },
        ]
    }
    function test_mouseBackRunsTheCloseRule(data) {
        layer.width = data.sheet ? 500 : 1000
        let page = null
        QelModals.showQelModal(ruledC, 400, { overlay: layer, phoneAsSheet: true, barrierDismissible: data.dismiss,
                                              onShown: p => page = p })
        tryCompare(page, "t", 1)
        if (data.on === "content") mouseClick(page.contentItem, 20, 20, Qt.BackButton)
        else if (page.sheet) mouseClick(layer, 250, 100, Qt.BackButton)
        else mouseClick(layer, 150, 300, Qt.BackButton)
        compare(page.contentItem.asked, ["dismiss"])
        // Other buttons on the content close nothing.
        mouseClick(page.contentItem, 20, 20, Qt.RightButton)
        compare(page.contentItem.asked, ["dismiss"])
        page.close(undefined)
        layer.width = 1000
    }
    // An open menu keeps the keyboard: Tab walks its entries, and closing it
    // gives the focus back.
    function test_menuKeepsTheTab() {
        before.forceActiveFocus()
        menu.openAt(10, 10)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Tab)
        compare(menu.panel.highlight, 1)
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        compare(menu.panel.highlight, 0)
        keyClick(Qt.Key_Escape)
        verify(!menu.open)
        compare(tc.Window.activeFocusItem, before)
    }

    function test_toastLifetime() {
        const t = QelModals.toast("hello", { overlay: layer })
        compare(t.lifetime, 3000)
        verify(t.autoTimer.running)
        t.autoTimer.triggered()            // the three seconds have passed
        verify(t.removed)                  // at once, without a fade-out
        compare(t.dismissing, false)
    }
    function test_toastTapFadesOut() {
        const t = QelModals.toast("hello", { overlay: layer })
        t.dismiss()
        verify(t.dismissing)
        verify(!t.autoTimer.running)
        verify(!t.removed)                 // fades out first
        tryVerify(() => t === null || t.removed === undefined || t.removed)
    }
    function test_toastFlickThreshold() {
        const t = QelModals.toast("hello", { overlay: layer })
        t.flick(-90)
        verify(!t.dismissing)
        t.flick(-150)
        verify(t.dismissing)
    }
}
