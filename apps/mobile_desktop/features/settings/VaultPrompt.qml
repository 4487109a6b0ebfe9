import QtQuick
import Corvane.Design

// One modal text prompt of the trust vault: closes with the text for the
// filled button, with false for "Close". With `repeat` the text is asked
// twice and the button waits for both to match; Enter in the first field
// moves to the second, Enter in the second does what the button does.
// A single field's Enter does not close it.
Rectangle {
    id: root
    property var modal: null
    property string title
    property string label
    property bool obscure: true
    // A new pass phrase is typed twice: a slip in a hidden field would
    // otherwise make the exported vault unreadable.
    property bool repeat: false
    readonly property bool matches: !repeat || field.text.trim() === again.text.trim()
    readonly property bool ready: matches && (!repeat || again.text.trim().length > 0)
    function finish() { if (root.modal && root.ready) root.modal.close({ text: field.text.trim() }) }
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
            onSubmitted: if (root.repeat) again.input.forceActiveFocus(Qt.TabFocusReason)
        }
        QelTextField {
            id: again
            objectName: "vaultRepeatField"
            visible: root.repeat
            width: parent.width
            placeholder: T.t("Repeat the passphrase", "再次输入口令")
            obscureText: root.obscure
            onSubmitted: root.finish()
        }
        QelText {
            objectName: "vaultMismatch"
            visible: root.repeat && again.text.length > 0 && !root.matches
            width: parent.width; wrapMode: Text.Wrap; maximumLineCount: 2
            font.pixelSize: 12; color: Theme.qel.danger
            text: T.t("The passphrases do not match", "两次输入的口令不一致")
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
                action: root.ready ? function() { root.finish() } : null
            }
        }
    }
}
