import QtQuick
import Corvane.Design

QelButton {
    background: Theme.qel.surface
    foreground: Theme.qel.text
    fontWeight: Font.Medium
    borderColor: Theme.qel.hairline
    radius: Theme.control.primaryRadius
}
