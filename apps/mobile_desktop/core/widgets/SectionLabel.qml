import QtQuick
import Corvane.Design

QelText {
    property real size: 12
    property bool strong: false
    font.pixelSize: size
    font.weight: strong ? Font.Bold : Font.Medium
    color: strong ? Theme.qel.text : Theme.qel.textSecondary
}
