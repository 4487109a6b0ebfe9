pragma Singleton
import QtQuick
import Corvane.Design

QtObject {
    readonly property real topInset: 0
    readonly property real appBarHeight: Theme.appBar.height
    readonly property real appBarTopInset: topInset + appBarHeight
    readonly property real leadingInset: 16
    readonly property real iosGlassNavClearance: 68
    function trailingInset(captionButtonsShareRow) { return captionButtonsShareRow ? 140 : 16 }
    function winCtlContentInset(width) { return Theme.winCtlContentInset(width) }
}
