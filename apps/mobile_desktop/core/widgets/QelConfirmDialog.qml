import QtQuick
import Corvane.Design

Rectangle {
    id: root
    property var modal: null
    property string title
    property string message
    property string cancelLabel
    property string confirmLabel
    property color confirmColor: Theme.qel.accent
    color: Theme.qelCard
    radius: Theme.dialog.radius
    border.width: 1
    border.color: Theme.qel.hairline
    clip: true
    implicitHeight: body.implicitHeight + 48 + 48
    function finish(v) { if (modal) modal.close(v) }

    Column {
        id: body
        x: 24; y: 24
        width: parent.width - 48
        spacing: 12
        Row {
            width: parent.width
            spacing: 8
            QelUiIcon { name: "warning"; hasLight: true; size: 20; color: Theme.qel.warning; anchors.top: parent.top; anchors.topMargin: 4 }
            QelText {
                width: parent.width - 28
                text: root.title
                font.pixelSize: 20
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                maximumLineCount: 3
            }
        }
        QelText {
            width: parent.width
            text: root.message
            color: Theme.qel.textSecondary
            lineHeight: 1.5
            wrapMode: Text.Wrap
            maximumLineCount: 12
        }
    }
    Rectangle { y: parent.height - 49; width: parent.width; height: 1; color: Theme.qel.hairline }
    Row {
        y: parent.height - 48
        width: parent.width
        height: 48
        QelDialogButton {
            id: confirmButton
            width: (parent.width - 1) / 2
            height: 48
            label: root.confirmLabel
            fill: root.confirmColor
            labelColor: "#FFFFFFFF"
            action: function() { root.finish(true) }
        }
        Rectangle { width: 1; height: 48; color: Theme.qel.hairline }
        QelDialogButton {
            id: cancelButton
            width: (parent.width - 1) / 2
            height: 48
            focus: true
            label: root.cancelLabel
            labelColor: Theme.qel.text
            action: function() { root.finish(false) }
        }
    }
    // The dialog opens on the safe choice: Enter alone never forgets a device
    // or cancels a transfer.
    Component.onCompleted: cancelButton.forceActiveFocus()
}
