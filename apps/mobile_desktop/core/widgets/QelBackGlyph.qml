import QtQuick
import Corvane.Design

QelText {
    text: "‹"
    font.pixelSize: 22
    font.weight: Font.Medium
    horizontalAlignment: Text.AlignHCenter
}
