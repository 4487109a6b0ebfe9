import QtQuick
import Corvane.Design

FocusScope {
    id: root
    property string hint
    property var changed: null
    property alias text: input.text
    implicitHeight: Theme.control.searchHeight
    implicitWidth: 240
    Rectangle { anchors.fill: parent; radius: Theme.control.searchRadius; color: Theme.qel.surface
        border.width: input.activeFocus ? 1 : 0; border.color: Theme.qel.accent }
    Row {
        anchors.fill: parent
        anchors.leftMargin: 14; anchors.rightMargin: 14
        spacing: 10
        QelUiIcon { name: "search"; size: 18; color: Theme.qel.textSecondary; anchors.verticalCenter: parent.verticalCenter }
        TextInput {
            id: input
            width: parent.width - 28 - (clear.visible ? clear.width : 0)
            height: parent.height
            verticalAlignment: TextInput.AlignVCenter
            color: Theme.qel.text
            font.family: Theme.fontFamily
            font.pixelSize: Theme.control.searchTextSize
            focus: true
            activeFocusOnTab: true
            clip: true
            selectByMouse: true
            persistentSelection: true
            onTextEdited: if (root.changed) root.changed(text)
            QelText { anchors.fill: parent; visible: input.text.length === 0; text: root.hint; color: Theme.qel.textSecondary }
            QelTextMenu { objectName: "textMenu"; input: input }
        }
        Item {
            id: clear
            visible: input.text.length > 0
            width: 22; height: parent.height
            QelUiIcon { name: "close"; size: 14; color: Theme.qel.textSecondary; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter }
            QelFocusArea { anchors.fill: parent; radius: 4; accessibleName: T.t("Clear", "清除")
                           action: function() { input.text = ""; if (root.changed) root.changed(""); input.forceActiveFocus() } }
        }
    }
}
