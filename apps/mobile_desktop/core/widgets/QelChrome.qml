pragma Singleton
import QtQuick
// No import of Corvane.Design: see QelNative.

QtObject {
    readonly property real topInset: 0
    readonly property real appBarHeight: QelNative.theme.appBar.height
    readonly property real appBarTopInset: topInset + appBarHeight
    readonly property real leadingInset: 16
    readonly property real iosGlassNavClearance: 68
    function trailingInset(captionButtonsShareRow) { return captionButtonsShareRow ? 140 : 16 }
    function winCtlContentInset(width) { return QelNative.theme.winCtlContentInset(width) }
}
