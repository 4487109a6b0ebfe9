import QtQuick
import Corvane.Design

// One selectable file; the screen rebuilds it with the new selection.
QelCardRow {
    id: root
    property string name
    property string details
    property string sizeText
    property string glyph: "sheet"
    property bool selected: false
    property var changed: null
    height: 60
    action: function() { if (root.changed) root.changed(!root.selected) }
    Accessible.role: Accessible.CheckBox
    Accessible.checked: selected
    Accessible.name: [name, details, sizeText].filter(s => s.length > 0).join("，")
    Row {
        anchors.fill: parent
        spacing: 12
        QelCheck { checked: root.selected; anchors.verticalCenter: parent.verticalCenter }
        QelIconChip { anchors.verticalCenter: parent.verticalCenter
            QelFileTypeGlyphView { glyph: root.glyph; size: 18; color: Theme.qel.textSecondary } }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 20 - 32 - 36 - sizeLabel.width
            spacing: 2
            QelText { width: parent.width; text: root.name; font.weight: Font.Medium }
            QelText { width: parent.width; text: root.details; font.pixelSize: 11; color: Theme.qel.textSecondary }
        }
        QelText { id: sizeLabel; text: root.sizeText; font.pixelSize: 12; color: Theme.qel.textSecondary; anchors.verticalCenter: parent.verticalCenter }
    }
}
