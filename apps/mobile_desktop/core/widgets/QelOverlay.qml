pragma Singleton
import QtQuick
// No import of Corvane.Design: see QelNative.

// The layer above every page where modals, toasts and menus go; set by the root.
QtObject {
    property Item layer: null
}
