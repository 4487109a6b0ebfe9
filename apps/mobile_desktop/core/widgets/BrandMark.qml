import QtQuick
import Corvane.Design

QelAssetIcon {
    path: "assets/icons/brand/logomark-dark.svg"
    lightPath: "assets/icons/brand/logomark-light.svg"
    Accessible.name: T.t("Corvane", "鸦帆")
}
