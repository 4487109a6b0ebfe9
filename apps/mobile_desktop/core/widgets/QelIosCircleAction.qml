import QtQuick
import Corvane.Design

// A round action for the large-title bar: the circle of its back control
// holding `icon`, announced with `label`; a tap runs `action`.
QelRoundChevronButton {
}
