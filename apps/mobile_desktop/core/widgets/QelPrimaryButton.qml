import QtQuick
import Corvane.Design

QelButton {
    background: Theme.qel.accent
    foreground: Theme.qel.onAccent
    radius: Theme.control.primaryRadius
}
