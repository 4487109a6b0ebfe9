import QtQuick

QelText {
    text: "×"
    font.pixelSize: 22
    horizontalAlignment: Text.AlignHCenter
}
