import QtQuick
import Corvane.Design

// A side-navigation icon: devices, transfer, history, trusted, settings or about.
QelAssetIcon {
    property string icon: "devices"
    readonly property string darkPath: icon === "trusted" ? "assets/icons/ui/shield.svg" : "assets/icons/nav/" + icon + ".svg"
    path: darkPath
    lightPath: darkPath.replace(".svg", "-light.svg")
}
