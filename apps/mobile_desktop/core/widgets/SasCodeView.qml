import QtQuick
import Corvane.Design

// The six-character pairing code, spaced, with a copy action.
Item {
    id: root
    property string code
    readonly property string chars: code.replace(/\s/g, "")
    readonly property string spaced: chars.split("").join(" ")
    implicitWidth: chars.length > 0 ? label.implicitWidth : 0
    implicitHeight: chars.length > 0 ? label.implicitHeight : 0
    visible: chars.length > 0
    Accessible.name: spaced
    QelContextMenu {
        anchors.fill: parent
        actions: root.chars.length > 0 ? [copyAction] : []
        QelText {
            id: label
            text: root.spaced
            font.family: Theme.monoFamily
            font.pixelSize: 32
            font.weight: Font.DemiBold
            font.letterSpacing: 2
            lineHeight: 1.2
            horizontalAlignment: Text.AlignHCenter
        }
    }
    QelContextAction { id: copyAction; label: T.t("Copy", "复制"); onSelected: Qel.copyText(root.chars) }
}
