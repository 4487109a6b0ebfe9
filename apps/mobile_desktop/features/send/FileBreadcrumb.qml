import QtQuick
import Corvane.Design

// The path as segments; a segment without action is the current place.
Flickable {
    id: root
    property var crumbs: []
    property var tapAction: null
    property bool scrollToEnd: true
    height: 32
    contentWidth: row.width
    clip: true
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    onContentWidthChanged: if (scrollToEnd) contentX = Math.max(0, contentWidth - width)
    Row {
        id: row
        height: root.height
        spacing: 4
        Repeater {
            model: root.crumbs
            Row {
                required property var modelData
                required property int index
                height: row.height
                spacing: 4
                QelChevron { visible: index > 0; anchors.verticalCenter: parent.verticalCenter }
                QelText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.label
                    color: modelData.enabled ? Theme.qel.textSecondary : Theme.qel.text
                    font.weight: modelData.enabled ? Font.Normal : Font.Medium
                    MouseArea {
                        anchors.fill: parent
                        enabled: modelData.enabled
                        cursorShape: modelData.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                        onClicked: if (root.tapAction) root.tapAction(index)
                    }
                }
            }
        }
    }
}
