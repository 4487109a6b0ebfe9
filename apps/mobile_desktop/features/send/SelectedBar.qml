import QtQuick
import Corvane.Design

// The narrow form's selection bar: count and size, a warning line, Clear and Next.
Rectangle {
    id: root
    property string title
    property string subtitle
    property bool warning: false
    property string clearLabel
    property var clearAction: null
    property string buttonLabel
    property var buttonAction: null
    height: 64
    radius: 12
    color: Theme.qelCard
    border.color: Theme.qelCardHairline ? Theme.qel.hairline : "transparent"
    Column {
        x: 16; anchors.verticalCenter: parent.verticalCenter
        width: parent.width - 32 - buttons.width - 12
        spacing: 2
        QelText { width: parent.width; text: root.title; font.weight: Font.DemiBold }
        QelText { width: parent.width; visible: text.length > 0; text: root.subtitle; font.pixelSize: 11; color: root.warning ? Theme.qel.warning : Theme.qel.textSecondary }
    }
    Row {
        id: buttons
        anchors.right: parent.right; anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        QelAppBarTextAction { anchors.verticalCenter: parent.verticalCenter; label: root.clearLabel; action: root.clearAction }
        QelPrimaryButton { anchors.verticalCenter: parent.verticalCenter; label: root.buttonLabel; action: root.buttonAction; height: 36 }
    }
}
