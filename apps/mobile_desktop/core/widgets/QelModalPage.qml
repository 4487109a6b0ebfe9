import QtQuick
import Corvane.Design

// One modal over the whole overlay: a centred dialog on a dimmed band, or a
// bottom sheet in narrow windows when the caller asks for one.
FocusScope {
    id: page
    property Component content
    property var contentProperties: ({})
    property real contentWidth: 448
    property bool barrierDismissible: true
    property bool sheet: false
    property var resolve: null
    property bool closed: false
    property real t: 0
    readonly property real c: Math.max(0, Math.min(1, t))
    readonly property Item contentItem: loader.item
    // The control that held the keyboard focus when the modal opened; it gets
    // the focus back when the modal closes.
    property Item opener: null
    anchors.fill: parent
    focus: true
    z: 100

    function close(value) {
        if (closed) return
        closed = true
        const r = resolve
        if (opener && opener.visible && opener.enabled) opener.forceActiveFocus(Qt.OtherFocusReason)
        if (page.sheet) {
            // The sheet slides back down before it goes; the caller hears at once.
            rise.stop()
            exit.start()
        } else {
            page.visible = false
            page.destroy()
        }
        if (r) r(value)
    }

    // Every way of closing without a result (Escape, Back, a tap outside, a
    // closing drag) goes here. Content with a close rule of its own
    // (`dismissRequested()`, say cancelling what it started) decides and
    // closes itself with its own result; other content closes with none.
    function dismiss() {
        if (closed) return
        const item = loader.item
        if (item && typeof item.dismissRequested === "function") item.dismissRequested()
        else close(undefined)
    }
    function tapBarrier() { if (barrierDismissible) dismiss() }
    // The mouse's Back button closes the modal as the Back key does, wherever
    // it is pressed.
    function pointerClosed(m) {
        if (m.button !== Qt.BackButton) return false
        dismiss()
        return true
    }
    function inside(item) {
        for (let p = item; p; p = p.parent) if (p === page) return true
        return false
    }
    // The keyboard focus on the modal's first control, or on its last one.
    function focusEdge(first) {
        if (closed) return
        const to = first ? headGuard.nextItemInFocusChain(true) : tailGuard.nextItemInFocusChain(false)
        if (to && to !== headGuard && to !== tailGuard && inside(to))
            to.forceActiveFocus(first ? Qt.TabFocusReason : Qt.BacktabFocusReason)
        else
            page.forceActiveFocus()
    }
    // The content rarely holds the focus itself: the keys come here.
    Keys.onEscapePressed: (e) => { e.accepted = true; page.dismiss() }
    Keys.onBackPressed: (e) => { e.accepted = true; page.dismiss() }
    // Tab with the focus on no control of the modal starts at one of its ends,
    // never at the page behind.
    Keys.onPressed: (e) => {
        if (e.key !== Qt.Key_Tab && e.key !== Qt.Key_Backtab) return
        e.accepted = true
        page.focusEdge(e.key === Qt.Key_Tab && !(e.modifiers & Qt.ShiftModifier))
    }

    // Tab and Shift+Tab stay inside the modal: past its last control the
    // chain meets the guard at the end and wraps to the first, and the other
    // way round; the screen behind never takes the focus.
    Item { id: headGuard; objectName: "focusHead"; activeFocusOnTab: !page.closed; onActiveFocusChanged: if (activeFocus) page.focusEdge(false) }

    // Swallows pointer input so nothing under the modal reacts.
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true; onWheel: (w) => w.accepted = true
                onClicked: (m) => page.pointerClosed(m) }

    Rectangle {
        id: dim
        x: 0
        y: page.sheet ? 0 : 40
        width: parent.width
        height: page.sheet ? parent.height : parent.height - 80
        color: Theme.withAlpha(Theme.qel.scrim, Theme.dialog.barrierOpacity)
        opacity: page.sheet ? page.c : 1
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            enabled: !page.closed
            onClicked: (m) => { if (!page.pointerClosed(m)) page.tapBarrier() }
        }
    }

    // Content without a surface of its own in the sheet form (it says so
    // with an `inSheet` property) gets the sheet's surface: full width, the
    // top corners rounded, a grip when a drag may close it. Cards keep their
    // own look and float a little above the bottom edge.
    readonly property bool framed: sheet && loader.item !== null && loader.item.inSheet !== undefined
    readonly property real sheetMargin: sheet && !framed ? 8 : 0
    readonly property real gripSpace: framed ? 20 : 0
    readonly property bool draggable: sheet && barrierDismissible
    property real dragOffset: 0

    Item {
        id: holder
        // A closing sheet's controls leave the Tab chain at once.
        enabled: !page.closed
        width: page.sheet ? page.width - 2 * page.sheetMargin : page.contentWidth
        readonly property real naturalHeight: (loader.item ? loader.item.implicitHeight : 0) + page.gripSpace
        height: page.sheet ? Math.min(naturalHeight, page.height - 24) : naturalHeight
        x: (page.width - width) / 2
        y: page.sheet ? page.height - page.sheetMargin - height + (1 - page.c) * (height + page.sheetMargin) + page.dragOffset
                      : dim.y + (dim.height - height) / 2
        opacity: page.sheet ? 1 : page.c
        scale: page.sheet ? 1 : 1.05 + (1 - 1.05) * page.c
        // Taps on the content never reach the dimmed area.
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; onClicked: (m) => page.pointerClosed(m) }
        Rectangle {
            id: sheetSurface
            objectName: "sheetSurface"
            visible: page.framed
            // Drawn past the bottom edge so that only the top corners show round.
            width: parent.width; height: parent.height + radius
            radius: 16
            color: Theme.qelCard
            border.width: Theme.qelCardHairline ? 1 : 0
            border.color: Theme.qel.hairline
            Rectangle {
                objectName: "sheetGrip"
                visible: page.draggable
                anchors.horizontalCenter: parent.horizontalCenter
                y: 8; width: 36; height: 4; radius: 2
                color: Theme.withAlpha(Theme.qel.textSecondary, 0.4)
            }
        }
        // A downward drag closes the sheet only where a tap outside would.
        DragHandler {
            id: drag
            enabled: page.draggable && !page.closed
            target: null
            xAxis.enabled: false
            onTranslationChanged: page.dragOffset = Math.max(0, translation.y)
            onActiveChanged: {
                if (active) return
                if (page.dragOffset > holder.height / 3 || centroid.velocity.y > 600) page.dismiss()
                // A close rule that keeps the sheet lets it settle back.
                if (!page.closed) settle.start()
            }
        }
        NumberAnimation { id: settle; target: page; property: "dragOffset"; to: 0; duration: 200; easing.type: Easing.OutCubic }
        Flickable {
            id: scroller
            y: page.gripSpace
            width: parent.width
            height: parent.height - page.gripSpace
            contentHeight: loader.item ? loader.item.implicitHeight : 0
            interactive: contentHeight > height
            clip: interactive
            boundsBehavior: Flickable.StopAtBounds
            Loader {
                id: loader
                width: scroller.width
                focus: true
                sourceComponent: page.content
                onLoaded: {
                    for (const k in page.contentProperties) item[k] = page.contentProperties[k]
                    if (item.modal !== undefined) item.modal = page
                    if (page.sheet && item.inSheet !== undefined) item.inSheet = true
                }
            }
        }
    }

    // A dialog settles in on the entrance spring; a sheet rises from the
    // bottom edge in 250 ms and sinks back in 200 ms.
    NumberAnimation {
        id: enter
        target: page; property: "t"; from: 0; to: 1; duration: 320
        easing: Theme.entranceCurve
        running: !page.sheet
    }
    NumberAnimation {
        id: rise
        target: page; property: "t"; from: 0; to: 1; duration: 250
        easing.type: Easing.OutCubic
        running: page.sheet
    }
    Item { id: tailGuard; objectName: "focusTail"; activeFocusOnTab: !page.closed; onActiveFocusChanged: if (activeFocus) page.focusEdge(true) }

    SequentialAnimation {
        id: exit
        NumberAnimation { target: page; property: "t"; to: 0; duration: 200; easing.type: Easing.InCubic }
        ScriptAction { script: page.destroy() }
    }
    Component.onCompleted: forceActiveFocus()
    // While open, the topmost modal keeps the keyboard: a page behind that
    // takes the focus as it loads (a Loader, a screen pushed beneath) would
    // otherwise leave Escape and Tab acting on what the modal covers.
    function topmost() {
        const kids = parent ? parent.children : []
        for (let i = kids.length - 1; i >= 0; --i) {
            const k = kids[i]
            if (k === page) return true
            if (k.resolve !== undefined && k.closed === false && typeof k.dismiss === "function") return false
        }
        return true
    }
    function reclaim() {
        if (closed || activeFocus || !visible || !topmost()) return
        const w = page.Window.window
        const f = w ? w.activeFocusItem : null
        // Menus and other popups on the same layer keep what they took.
        for (let p = f; p; p = p.parent) if (p.parent === page.parent && p !== page && p.z >= page.z) return
        forceActiveFocus(Qt.OtherFocusReason)
    }
    onActiveFocusChanged: if (!activeFocus && !closed) Qt.callLater(reclaim)
}
