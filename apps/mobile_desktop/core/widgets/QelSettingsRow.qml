import QtQuick
import Corvane.Design

// A compact keyboard-operable row: title, value, trailing control.
FocusScope {
    id: root
    property string title
    property int titleMaxLines: 1
    property string subtitle
    property string value
    property Component trailing: null
    property bool tall: true
    property bool showChevron: false
    property var action: null
    property list<QelContextAction> contextActions
    readonly property bool tappable: typeof action === "function"
    width: parent ? parent.width : 300
    implicitHeight: Math.max(tall ? 38 : 36, texts.implicitHeight + 12)
    activeFocusOnTab: tappable
    Rectangle { anchors.fill: parent; color: mouse.containsMouse && root.tappable ? Theme.hover : "transparent" }
    QelContextMenu {
        anchors.fill: parent
        actions: root.contextActions
        Row {
            x: 13; width: root.width - 26; height: root.height
            spacing: 8
            Column {
                id: texts
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - (valueText.visible ? valueText.width + 8 : 0) - (trail.item ? trail.width + 8 : 0) - (chev.visible ? chev.width + 8 : 0)
                spacing: 2
                QelText { width: parent.width; text: root.title; font.pixelSize: 13; maximumLineCount: root.titleMaxLines; wrapMode: Text.Wrap }
                QelText { visible: root.subtitle.length > 0; width: parent.width; text: root.subtitle; font.pixelSize: 12; color: Theme.qel.textSecondary; maximumLineCount: 2; wrapMode: Text.Wrap }
            }
            QelText { id: valueText; visible: root.value.length > 0; text: root.value; font.pixelSize: 13; color: Theme.qel.textSecondary; anchors.verticalCenter: parent.verticalCenter; horizontalAlignment: Text.AlignRight; width: Math.min(implicitWidth, root.width / 3) }
            Loader { id: trail; sourceComponent: root.trailing; anchors.verticalCenter: parent.verticalCenter }
            QelChevron { id: chev; visible: root.showChevron; anchors.verticalCenter: parent.verticalCenter }
        }
    }
    QelFocusRing { target: root; ringWidth: 3; radius: 4 }
    MouseArea { id: mouse; anchors.fill: parent; enabled: root.tappable; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: root.action() }
    Keys.onPressed: (e) => { if (root.tappable && (e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space)) { root.action(); e.accepted = true } }
}
