import QtQuick
import Corvane.Design

// An interface icon by name from assets/icons/ui.
QelAssetIcon {
    property string name
    property bool hasLight: false
    path: "assets/icons/ui/" + name + ".svg"
    lightPath: hasLight ? "assets/icons/ui/" + name + "-light.svg" : ""
}
