import QtQuick
import Corvane.Design

// A top-level location row: icon chip, title over subtitle, chevron.
Item {
    id: root
    property string title
    property string subtitle
    property string icon
    property var action: null
    height: 40
    Row {
        x: 16; width: parent.width - 32; height: parent.height
        spacing: 10
        QelIconChip { anchors.verticalCenter: parent.verticalCenter
            QelAssetIcon { anchors.centerIn: parent; path: root.icon; size: 16; color: Theme.qel.accent } }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 70
            QelText { width: parent.width; text: root.title; font.pixelSize: 13 }
            QelText { width: parent.width; text: root.subtitle; font.pixelSize: 11; color: Theme.qel.textSecondary }
        }
        QelChevron { anchors.verticalCenter: parent.verticalCenter }
    }
    QelFocusArea { anchors.fill: parent; radius: 6; accessibleName: root.title + "，" + root.subtitle
        action: root.action ? function() { root.action() } : null }
}
