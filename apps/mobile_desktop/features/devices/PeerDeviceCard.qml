import QtQuick
import Corvane.Design

// One device on the home screen, narrow (72) or wide (88).
Rectangle {
    id: card
    property var device: ({})
    property string subtitle
    property string badge
    property bool trusted: false
    property bool selected: false
    property bool wide: false
    property bool offline: false
    property var tapAction: null
    readonly property bool live: trusted && !offline
    height: wide ? 88 : 72
    radius: wide ? 12 : 8
    color: selected && wide ? Theme.qel.fillSubtle
         : press.hovered ? Theme.blend(Theme.qelCard, Theme.hover) : Theme.qelCard
    border.width: selected && !wide ? 2 : (Theme.qelCardHairline ? 1 : 0)
    border.color: selected && !wide ? Theme.qel.accent : Theme.qel.hairline

    Rectangle {
        id: tile
        anchors.left: parent.left; anchors.leftMargin: 16; anchors.verticalCenter: parent.verticalCenter
        width: card.wide ? 48 : 40; height: width; radius: 10
        color: Theme.light ? Theme.qel.surface : Theme.qel.surfaceRaised
        QelPlatformGlyph {
            anchors.centerIn: parent; size: card.wide ? 28 : 22
            os: card.device.os || ""; hintName: card.device.name || ""
            color: card.offline ? Theme.qel.textSecondary : Theme.qel.text
        }
    }
    Column {
        anchors.left: tile.right; anchors.leftMargin: 12
        anchors.right: badgeRow.visible ? badgeRow.left : parent.right; anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        QelText { width: parent.width; text: card.device.name || ""; font.pixelSize: 15; font.weight: Font.DemiBold
                  color: card.offline ? Theme.qel.textSecondary : Theme.qel.text }
        QelText { width: parent.width; text: card.subtitle; font.pixelSize: 12; color: Theme.qel.textSecondary }
    }
    Row {
        id: badgeRow
        visible: !card.wide
        anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Rectangle { width: 8; height: 8; radius: 4; anchors.verticalCenter: parent.verticalCenter
                    color: card.live ? Theme.qel.accent : Theme.qel.textSecondary }
        QelText { text: card.badge; font.pixelSize: 12; font.weight: Font.Medium
                  color: card.live ? Theme.qel.accent : Theme.qel.textSecondary }
    }
    QelFocusArea {
        id: press
        objectName: "press"
        anchors.fill: parent
        radius: card.radius
        accessibleName: card.device.name || ""
        action: !card.offline && typeof card.tapAction === "function" ? card.tapAction : null
    }
}
