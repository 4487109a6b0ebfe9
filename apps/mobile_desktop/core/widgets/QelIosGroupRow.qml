import QtQuick
import Corvane.Design

// A large touch row of a grouped card: icon tile, title and subtitle, then
// value, trailing element and chevron. A row with an action takes clicks
// and, like every pressable area, the keyboard focus.
Item {
    id: root
    property string title
    property int titleMaxLines: 1
    property string subtitle
    property color subtitleColor: "transparent"
    property Component icon: null
    property string value
    property Component trailing: null
    property bool showChevron: false
    property bool destructive: false
    property var action: null
    property list<QelContextAction> contextActions
    readonly property bool hasIcon: icon !== null
    readonly property bool pressed: press.pressed
    width: parent ? parent.width : 300
    implicitHeight: Math.max(52, texts.implicitHeight + 16)

    Rectangle {
        anchors.fill: parent
        color: root.pressed ? (Theme.light ? "#0F000000" : "#1AFFFFFF") : "transparent"
        Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.OutCubic } }
    }
    QelContextMenu {
        anchors.fill: parent
        actions: root.contextActions
        Item {
            x: root.hasIcon ? 10 : 16
            width: root.width - x - 16
            height: root.height
            Rectangle {
                id: tile
                visible: root.hasIcon
                width: 29; height: 29; radius: 7
                anchors.verticalCenter: parent.verticalCenter
                color: Theme.light ? Theme.qel.surface : Theme.qel.surfaceRaised
                Loader { anchors.centerIn: parent; sourceComponent: root.icon }
            }
            Column {
                id: texts
                anchors.left: root.hasIcon ? tile.right : parent.left
                anchors.leftMargin: root.hasIcon ? 16 : 0
                anchors.right: ends.left
                anchors.rightMargin: ends.width > 0 ? 8 : 0
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                QelText {
                    width: parent.width
                    text: root.title
                    color: root.destructive ? Theme.qel.danger : Theme.qel.text
                    font.pixelSize: 17
                    wrapMode: Text.Wrap
                    maximumLineCount: root.titleMaxLines
                }
                QelText {
                    visible: root.subtitle.length > 0
                    width: parent.width
                    text: root.subtitle
                    color: root.subtitleColor.a > 0 ? root.subtitleColor : Theme.qel.textSecondary
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                }
            }
            Row {
                id: ends
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                QelText {
                    visible: root.value.length > 0
                    width: Math.min(implicitWidth, root.width / 3)
                    text: root.value
                    color: Theme.qel.textSecondary
                    font.pixelSize: 17
                    horizontalAlignment: Text.AlignRight
                    anchors.verticalCenter: parent.verticalCenter
                }
                Loader { sourceComponent: root.trailing; anchors.verticalCenter: parent.verticalCenter }
                QelUiIcon {
                    visible: root.showChevron
                    name: "chevron-right"; size: 17; color: Theme.qel.textSecondary
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
    // The line above every row of a card but its first, inset past the icon tile.
    Rectangle {
        objectName: "groupDivider"
        visible: root.parent !== null && root.parent.children.length > 0 && root.parent.children[0] !== root
        x: root.hasIcon ? 55 : 16
        width: root.width - x - 16
        height: 0.5
        color: Theme.qel.divider
    }
    QelFocusArea {
        id: press
        anchors.fill: parent
        visible: root.action !== null
        radius: 4
        ringWidth: 3
        accessibleName: root.title
        action: typeof root.action === "function" ? root.action : null
    }
}
