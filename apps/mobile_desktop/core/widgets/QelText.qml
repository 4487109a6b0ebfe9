import QtQuick
import Corvane.Design

// Every text of the UI: plain text always, so names and file names that come
// from a peer are never read as markup.
Text {
    textFormat: Text.PlainText
    color: Theme.qel.text
    font.family: Theme.fontFamily
    font.pixelSize: 14
    elide: Text.ElideRight
    maximumLineCount: 1
    verticalAlignment: Text.AlignVCenter
}
