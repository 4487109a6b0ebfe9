import QtQuick
import Corvane.Design

// A right-click or long-press menu over its content. Without actions it is
// just the content.
Item {
    id: root
    default property alias content: holder.data
    property list<QelContextAction> actions
    property Item overlay: null
    property Item panel: null
    // Where the keyboard focus was when the menu opened; it returns there.
    property Item opener: null
    readonly property bool open: panel !== null
    // A long press opens the menu too, where a press means nothing else.
    property bool longPress: true
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item { id: holder; anchors.fill: parent }

    TapHandler {
        enabled: root.actions.length > 0
        acceptedButtons: Qt.RightButton
        onPressedChanged: if (pressed) root.openAt(point.scenePosition.x, point.scenePosition.y)
    }
    TapHandler {
        enabled: root.longPress && root.actions.length > 0
        acceptedButtons: Qt.LeftButton
        onLongPressed: root.openAt(point.scenePosition.x, point.scenePosition.y)
    }
    TextMetrics { id: metrics; font.family: Theme.fontFamily; font.pixelSize: 14 }

    // Panel size as placement estimates it, before it is laid out.
    function estimate(W, H) {
        let longest = ""
        for (let i = 0; i < actions.length; ++i)
            if (actions[i].label.length > longest.length) longest = actions[i].label
        metrics.text = longest
        const w = Math.min(Math.max(metrics.advanceWidth + 24 + 16, 120), W)
        const h = Math.min(actions.length * 40 + 16 + 2, H)
        return { width: w, height: h }
    }
    function placement(x, y, W, H) {
        const est = estimate(W, H)
        if (x + est.width > W) x = Math.max(0, W - est.width)
        if (y + est.height > H) y = Math.max(0, H - est.height)
        return Qt.point(x, y)
    }
    function openAt(sceneX, sceneY) {
        if (panel !== null || actions.length === 0) return
        const layer = overlay || QelOverlay.layer
        if (!layer || layer.width <= 0 || layer.height <= 0) return
        const local = layer.mapFromItem(null, sceneX, sceneY)
        const at = placement(local.x, local.y, layer.width, layer.height)
        opener = layer.Window.activeFocusItem
        // Shown in the layer, owned by the menu: a menu that goes while open
        // takes its panel along, with no script run as it is destroyed.
        panel = panelComponent.createObject(root, { parent: layer, px: at.x, py: at.y })
    }
    function close() {
        if (panel === null) return
        const p = panel
        panel = null
        p.visible = false
        p.destroy()
        const o = opener
        opener = null
        if (o && o.visible && o.enabled) o.forceActiveFocus(Qt.OtherFocusReason)
    }
    function activate(i) {
        if (i < 0 || i >= actions.length) return
        const a = actions[i]
        close()
        a.selected()
    }

    Component {
        id: panelComponent
        FocusScope {
            id: layerItem
            property real px: 0
            property real py: 0
            property int highlight: -1
            readonly property Item panelItem: box
            anchors.fill: parent
            z: 300
            focus: true
            Component.onCompleted: forceActiveFocus()
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.AllButtons
                onPressed: (m) => { if (m.button === Qt.RightButton) root.close() }
                onClicked: root.close()
            }
            Rectangle {
                id: shadow
                x: box.x; y: box.y + 4; width: box.width; height: box.height
                radius: 8
                color: "#26000000"
                opacity: 0.6
            }
            Rectangle {
                id: box
                x: layerItem.px
                y: layerItem.py
                width: Math.min(Math.max(widest.implicitWidth + 24, 120), 360)
                height: column.height + 2
                color: Theme.qel.menuSurface
                border.width: 1
                border.color: Theme.qel.hairline
                radius: 8
                clip: true
                QelText { id: widest; visible: false; font.pixelSize: 14; elide: Text.ElideNone
                          text: { let l = ""; for (let i = 0; i < root.actions.length; ++i) if (root.actions[i].label.length > l.length) l = root.actions[i].label; return l } }
                MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons }
                Column {
                    id: column
                    x: 1; y: 1
                    width: parent.width - 2
                    Repeater {
                        model: root.actions.length
                        delegate: Rectangle {
                            required property int index
                            width: column.width
                            height: 40
                            color: index === layerItem.highlight ? Theme.hover : "transparent"
                            QelText {
                                anchors.fill: parent
                                anchors.leftMargin: 12
                                anchors.rightMargin: 12
                                text: root.actions[parent.index].label
                                color: root.actions[parent.index].destructive ? Theme.qel.danger : Theme.qel.text
                            }
                            MouseArea {
                                anchors.fill: parent
                                hoverEnabled: true
                                onEntered: layerItem.highlight = parent.index
                                onExited: layerItem.highlight = parent.index
                                onClicked: root.activate(parent.index)
                            }
                        }
                    }
                }
            }
            Keys.onPressed: (e) => {
                if (e.isAutoRepeat) return
                const n = root.actions.length
                // The menu keeps the keyboard while it is open: Tab walks its
                // entries as the arrows do, never the page behind it.
                const back = e.key === Qt.Key_Backtab || (e.key === Qt.Key_Tab && (e.modifiers & Qt.ShiftModifier))
                if (e.key === Qt.Key_Tab && !back) { highlight = ((highlight + 1) % n + n) % n; e.accepted = true }
                else if (back) { highlight = ((highlight - 1 + n) % n + n) % n; e.accepted = true }
                else if (e.key === Qt.Key_Down) { highlight = ((highlight + 1) % n + n) % n; e.accepted = true }
                else if (e.key === Qt.Key_Up) { highlight = ((highlight - 1 + n) % n + n) % n; e.accepted = true }
                else if (e.key === Qt.Key_Return || e.key === Qt.Key_Enter) { root.activate(highlight); e.accepted = true }
                else if (e.key === Qt.Key_Escape) { root.close(); e.accepted = true }
            }
        }
    }
}
