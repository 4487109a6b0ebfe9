import QtQuick
import Corvane.Design

Rectangle {
    property string text
    color: Theme.qelCard
    radius: Theme.card.radius
    border.width: Theme.qelCardHairline ? 1 : 0
    border.color: Theme.qel.hairline
    implicitHeight: t.implicitHeight + 24
    QelText { id: t; x: 14; y: 12; width: parent.width - 28; text: parent.text; font.pixelSize: 12; font.weight: Font.Medium; lineHeight: 1.5; color: Theme.qel.textSecondary; wrapMode: Text.Wrap; maximumLineCount: 8 }
}
