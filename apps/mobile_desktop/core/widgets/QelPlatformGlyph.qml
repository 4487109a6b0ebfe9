import QtQuick
import Corvane.Design

QelAssetIcon {
    property string os
    property string hintName
    path: Qel.platformAsset(os, Theme.light, hintName)
    Accessible.name: Qel.platformLabel(os, hintName)
}
