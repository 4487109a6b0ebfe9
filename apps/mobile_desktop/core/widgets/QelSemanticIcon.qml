import QtQuick
import Corvane.Design

QelAssetIcon {
    property string name
    path: "assets/icons/semantic/status-" + name + ".svg"
}
