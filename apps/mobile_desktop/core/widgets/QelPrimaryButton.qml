import QtQuick

QelButton {
    background: Theme.qel.accent
    foreground: Theme.qel.onAccent
    radius: Theme.control.primaryRadius
}
