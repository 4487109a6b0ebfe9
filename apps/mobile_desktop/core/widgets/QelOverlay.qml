pragma Singleton
import QtQuick
// No import of Corvane.Design: see QelNative.

// The layer above every page where modals, toasts and menus go; set by the root.
QtObject {
    property Item layer: null
    // The side navigation at the layer's left edge, which toasts keep clear
    // of; the desktop shell names its own while it lives.
    property Item navigation: null
    readonly property real navigationInset: navigation && navigation.visible ? navigation.width : 0
}
