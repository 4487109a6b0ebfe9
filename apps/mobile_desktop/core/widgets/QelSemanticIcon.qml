import QtQuick

QelAssetIcon {
    property string name
    path: "assets/icons/semantic/status-" + name + ".svg"
}
