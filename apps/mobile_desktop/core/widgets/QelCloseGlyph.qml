import QtQuick
import Corvane.Design

QelText {
    text: "×"
    font.pixelSize: 22
    horizontalAlignment: Text.AlignHCenter
}
