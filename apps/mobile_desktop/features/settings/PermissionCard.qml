import QtQuick
import Corvane.Design

// One permission of the first-run screen with its "Allow" button or pill.
Rectangle {
    id: root
    property string icon
    property string title
    property string description
    property bool granted: false
    property var allow: null
    width: parent ? parent.width : 300
    height: visible ? Math.max(72, texts.height + 24) : 0
    radius: 12
    color: Theme.qelCard
    border.width: Theme.qelCardHairline ? 1 : 0
    border.color: Theme.qel.hairline
    Rectangle {
        id: tile
        x: 16; anchors.verticalCenter: parent.verticalCenter
        width: 40; height: 40; radius: 10
        color: "transparent"; border.width: 1; border.color: Theme.qel.accent
        QelUiIcon { anchors.centerIn: parent; name: root.icon; size: 20; color: Theme.qel.accent }
    }
    Column {
        id: texts
        x: tile.x + tile.width + 12
        width: parent.width - x - side.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        QelText { width: parent.width; text: root.title; font.pixelSize: 15; font.weight: Font.DemiBold }
        QelText { width: parent.width; text: root.description; font.pixelSize: 11; color: Theme.qel.textSecondary; wrapMode: Text.Wrap; maximumLineCount: 2 }
    }
    Item {
        id: side
        anchors.right: parent.right; anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: root.granted ? pill.width : allowButton.width
        height: 32
        StatusPill { id: pill; visible: root.granted; anchors.verticalCenter: parent.verticalCenter; label: T.t("Allowed", "已允许"); tone: "success" }
        QelPrimaryButton { id: allowButton; visible: !root.granted; height: 32; label: T.t("Allow", "允许"); action: function() { if (root.allow) root.allow() } }
    }
}
