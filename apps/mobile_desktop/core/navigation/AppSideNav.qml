import QtQuick
import Corvane.Shell
import QtQuick.Controls
import Corvane.Design

Rectangle {
    id: root
    property int selectedIndex: 0
    property var select: null
    property bool collapsed: false
    property var toggle: null
    readonly property var labels: [T.t("Devices", "设备"), T.t("Transfer", "传输"), T.t("History", "历史"),
                                   T.t("Trusted", "已信任"), T.t("Settings", "设置"), T.t("About", "关于")]
    readonly property var icons: ["devices", "transfer", "history", "trusted", "settings", "about"]
    color: Theme.qel.surface
    QelWindowDragRegion { width: parent.width; height: 40 }
    Column {
        id: items
        x: root.collapsed ? 8 : 16
        y: 48
        width: root.width - 2 * x
        spacing: root.collapsed ? 2 : 8
        Repeater {
            model: 6
            delegate: FocusScope {
                id: item
                required property int index
                readonly property bool selected: index === root.selectedIndex
                width: root.collapsed ? 40 : items.width
                anchors.horizontalCenter: root.collapsed ? parent.horizontalCenter : undefined
                height: 36
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: root.labels[index]
                Rectangle { anchors.fill: parent; radius: 4; color: item.selected ? Theme.qel.fillSubtle : mouse.containsMouse ? Theme.hover : "transparent" }
                Rectangle { visible: item.selected; x: 0; y: 8; width: 3; height: 20; radius: 3; color: Theme.qel.accent }
                Row {
                    x: root.collapsed ? (parent.width - 24) / 2 : 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    QelNavIconView { icon: root.icons[item.index]; size: 24; color: item.selected ? Theme.qel.text : Theme.qel.textSecondary }
                    QelText { visible: !root.collapsed; width: item.width - 58; text: root.labels[item.index]; color: item.selected ? Theme.qel.text : Theme.qel.textSecondary; anchors.verticalCenter: parent.verticalCenter }
                }
                QelFocusRing { target: item; radius: 4; ringWidth: 2 }
                MouseArea { id: mouse; anchors.fill: parent; hoverEnabled: true; onClicked: if (root.select) root.select(item.index) }
                ToolTip.visible: root.collapsed && mouse.containsMouse
                ToolTip.text: root.labels[index]
                Keys.onPressed: (e) => { if ((e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) && root.select) { root.select(item.index); e.accepted = true } }
            }
        }
    }
    FocusScope {
        id: toggleButton
        x: items.x; width: items.width; height: 40
        y: root.height - 24 - height
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: root.collapsed ? T.t("Expand navigation", "展开导航") : T.t("Collapse sidebar", "收起侧栏")
        Rectangle { anchors.fill: parent; radius: 8; color: tmouse.containsMouse ? Theme.hover : "transparent" }
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: root.collapsed ? (parent.width - 16) / 2 : 12
            spacing: 10
            QelUiIcon { name: root.collapsed ? "chevron-right" : "chevron-left"; size: 16; color: Theme.qel.textSecondary; anchors.verticalCenter: parent.verticalCenter }
            QelText { visible: !root.collapsed; text: T.t("Collapse sidebar", "收起侧栏"); font.pixelSize: 13; color: Theme.qel.textSecondary; width: toggleButton.width - 50 }
        }
        QelFocusRing { target: toggleButton; radius: 8 }
        MouseArea { id: tmouse; anchors.fill: parent; hoverEnabled: true; onClicked: if (root.toggle) root.toggle() }
        ToolTip.visible: root.collapsed && tmouse.containsMouse
        ToolTip.text: T.t("Expand navigation", "展开导航")
        Keys.onPressed: (e) => { if ((e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) && root.toggle) { root.toggle(); e.accepted = true } }
    }
}
