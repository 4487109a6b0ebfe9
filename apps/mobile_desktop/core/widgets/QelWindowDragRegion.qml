import QtQuick
import Corvane.Design

// Every pointer-down inside starts a window move; the pointer still reaches
// the children and what lies behind.
Item {
    PointHandler {
        acceptedButtons: Qt.AllButtons
        grabPermissions: PointerHandler.ApprovesTakeOverByAnything
        onActiveChanged: if (active) WindowChannel.call("drag")
    }
}
