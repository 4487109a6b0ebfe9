import QtQuick
import Corvane.Design

QelCardRow {
    id: root
    property string name
    property string countText
    height: 56
    Accessible.role: Accessible.Button
    Accessible.name: name + "，" + countText
    Row {
        anchors.fill: parent
        spacing: 12
        QelIconChip { anchors.verticalCenter: parent.verticalCenter
            QelAssetIcon { path: "assets/icons/filetype/folder.svg"; size: 18; color: Theme.qel.textSecondary } }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 32 - 24 - chev.width
            spacing: 2
            QelText { width: parent.width; text: root.name; font.weight: Font.Medium }
            QelText { width: parent.width; text: root.countText; font.pixelSize: 11; color: Theme.qel.textSecondary }
        }
        QelChevron { id: chev; size: 18; anchors.verticalCenter: parent.verticalCenter }
    }
}
