import QtQuick
import Corvane.Design

// Without an action the fill turns to the surface colour with secondary
// text: a faded accent fill would still read as a live button on a dark page.
QelButton {
    background: enabledAction ? Theme.qel.accent : Theme.qel.surface
    foreground: enabledAction ? Theme.qel.onAccent : Theme.qel.textSecondary
    borderColor: enabledAction ? "transparent" : Theme.qel.hairline
    radius: Theme.control.primaryRadius
}
