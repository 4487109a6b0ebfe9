import QtQuick
import Corvane.Design

// A tappable settings card: title, optional subtitle, trailing text, chevron,
// and a right-click / long-press menu where one is given.
QelContextMenu {
    id: root
    property string title
    property string subtitle
    property color subtitleColor: Theme.qel.textSecondary
    property string trailingText
    property color trailingColor: Theme.qel.textSecondary
    property var trailingAction: null
    property bool chevron: false
    property var action: null
    width: parent ? parent.width : 300
    height: Math.max(56, texts.height + 24)
    overlay: QelOverlay.layer
    QelCardRow {
        anchors.fill: parent
        action: root.action
        Column {
            id: texts
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - side.width - 12
            spacing: 2
            QelText { width: parent.width; text: root.title; font.pixelSize: 14; font.weight: Font.Medium }
            QelText {
                visible: root.subtitle.length > 0
                width: parent.width; text: root.subtitle; font.pixelSize: 12
                color: root.subtitleColor; wrapMode: Text.Wrap; maximumLineCount: 3
            }
        }
        Row {
            id: side
            anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            QelAppBarTextAction {
                objectName: "navCardTrailing"
                visible: root.trailingText.length > 0 && root.trailingAction !== null
                anchors.verticalCenter: parent.verticalCenter
                label: root.trailingText; color: root.trailingColor
                action: root.trailingAction
            }
            QelText {
                visible: root.trailingText.length > 0 && root.trailingAction === null
                anchors.verticalCenter: parent.verticalCenter
                text: root.trailingText; color: root.trailingColor; font.pixelSize: 13
            }
            QelChevron { visible: root.chevron; size: 18; anchors.verticalCenter: parent.verticalCenter }
        }
    }
    Rectangle {
        anchors.fill: parent; radius: 12; color: "transparent"
        border.width: Theme.light ? 1 : 0; border.color: Theme.qel.hairline
    }
}
