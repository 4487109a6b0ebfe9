import QtQuick
import Corvane.Design

// The phone shell's bottom bar.
Rectangle {
    id: root
    property int selectedIndex: 0
    property var select: null
    // [{ icon: "devices", label: "..." }, ...]
    property var items: []
    readonly property real barHeight: 56
    color: Theme.qel.bg
    implicitHeight: 1 + barHeight
    Rectangle { width: parent.width; height: 1; color: Theme.qel.hairline }
    Row {
        y: 1
        width: parent.width
        height: root.barHeight
        Repeater {
            model: root.items
            delegate: FocusScope {
                id: item
                required property var modelData
                required property int index
                readonly property bool selected: index === root.selectedIndex
                width: root.width / Math.max(1, root.items.length)
                height: root.barHeight
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: modelData.label
                Accessible.checked: selected
                Column {
                    anchors.centerIn: parent
                    spacing: 4
                    QelNavIconView {
                        anchors.horizontalCenter: parent.horizontalCenter
                        icon: item.modelData.icon
                        size: 22
                        color: item.selected ? Theme.qel.accent : Theme.qel.textSecondary
                    }
                    QelText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: item.modelData.label
                        font.pixelSize: 11
                        font.weight: item.selected ? Font.DemiBold : Font.Normal
                        color: item.selected ? Theme.qel.accent : Theme.qel.textSecondary
                    }
                }
                QelFocusRing { target: item; radius: 4 }
                MouseArea { anchors.fill: parent; onClicked: if (root.select) root.select(item.index) }
                Keys.onPressed: (e) => { if ((e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) && root.select) { root.select(item.index); e.accepted = true } }
            }
        }
    }
}
