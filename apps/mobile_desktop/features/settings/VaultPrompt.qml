import QtQuick
import Corvane.Design

// One modal text prompt of the trust vault: closes with the text for the
// filled button, with false for "Close"; Enter does not close it.
Rectangle {
    id: root
    property var modal: null
    property string title
    property string label
    property bool obscure: true
    color: Theme.qelCard
    radius: Theme.dialog.radius
    border.width: 1; border.color: Theme.qel.hairline
    implicitHeight: body.implicitHeight + 48
    Column {
        id: body
        x: 24; y: 24; width: parent.width - 48
        spacing: 16
        QelText { width: parent.width; text: root.title; font.pixelSize: 18; font.weight: Font.Bold }
        QelTextField {
            id: field
            objectName: "vaultField"
            width: parent.width
            placeholder: root.label
            obscureText: root.obscure
            Component.onCompleted: field.input.forceActiveFocus()
        }
        Row {
            anchors.right: parent.right
            spacing: 12
            QelSecondaryButton {
                objectName: "vaultClose"
                label: T.t("Close", "关闭")
                action: function() { if (root.modal) root.modal.close(false) }
            }
            QelPrimaryButton {
                objectName: "vaultConfirm"
                label: root.title
                action: function() { if (root.modal) root.modal.close({ text: field.text.trim() }) }
            }
        }
    }
}
