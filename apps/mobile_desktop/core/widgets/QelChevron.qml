import QtQuick
import Corvane.Design

QelText {
    property real size: 15
    text: "›"
    font.pixelSize: size
    color: Theme.qel.textSecondary
}
