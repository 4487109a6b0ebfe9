import QtQuick
import Corvane.Design

// A notice banner: the semantic icon and the message in the tone.
Rectangle {
    id: root
    property string message
    property string iconName: "error"
    property color tone: Theme.qel.danger
    color: Theme.qelCard
    radius: 10
    border.width: Theme.qelCardHairline ? 1 : 0
    border.color: Theme.qel.hairline
    implicitHeight: Math.max(16, t.implicitHeight) + 20
    QelSemanticIcon { x: 12; y: 10; name: root.iconName; size: 16; color: root.tone }
    QelText { id: t; x: 36; y: 10; width: parent.width - 48; text: root.message; font.pixelSize: 12; color: root.tone; wrapMode: Text.Wrap; maximumLineCount: 4 }
}
