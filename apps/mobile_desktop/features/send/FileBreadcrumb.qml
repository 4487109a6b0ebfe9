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
                    QelFocusArea {
                        anchors.fill: parent
                        anchors.margins: -2
                        radius: 4
                        accessibleName: modelData.label
                        action: modelData.enabled && root.tapAction ? function() { root.tapAction(index) } : null
                        // A segment reached by Tab is scrolled into the bar.
                        onActiveFocusChanged: {
                            if (!activeFocus) return
                            const r = mapToItem(root.contentItem, 0, 0)
                            if (r.x < root.contentX) root.contentX = Math.max(0, r.x)
                            else if (r.x + width > root.contentX + root.width)
                                root.contentX = Math.min(Math.max(0, root.contentWidth - root.width), r.x + width - root.width)
                        }
                    }
                }
            }
        }
    }
}
