import QtQuick
import Corvane.Design

// An action that is not available: always the disabled look.
QelButton {
    background: Theme.qel.surface
    foreground: Theme.qel.textSecondary
    borderColor: Theme.qel.hairline
    radius: Theme.control.primaryRadius
    action: null
    expand: false
}
