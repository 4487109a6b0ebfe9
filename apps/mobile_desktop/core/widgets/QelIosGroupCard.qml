import QtQuick
import Corvane.Design

// Grouped rows in one rounded card, divided by inset lines (inset past the
// icon tile above a row that has one), with an optional footer below.
Item {
    id: root
    default property alias rows: column.data
    property string footer
    width: parent ? parent.width : 300
    implicitHeight: card.height + (footer.length > 0 ? 8 + footerText.implicitHeight : 0)

    // The light theme's one soft shadow; a dark theme has none.
    Rectangle {
        visible: Theme.light
        x: card.x; y: card.y + 2; width: card.width; height: card.height
        radius: 20
        color: "#0F000000"
        opacity: 0.8
    }
    Rectangle {
        id: card
        width: root.width
        height: column.implicitHeight
        radius: 20
        color: Theme.qelCard
        clip: true
        // Each row but the first draws the line above itself.
        Column {
            id: column
            width: card.width
        }
    }
    QelText {
        id: footerText
        visible: root.footer.length > 0
        x: 16; y: card.height + 8
        width: root.width - 32
        text: root.footer
        color: Theme.qel.textSecondary
        font.pixelSize: 13
        wrapMode: Text.Wrap
        maximumLineCount: 4
    }
}
