pragma Singleton
import QtQuick
import Corvane.Design

// The layer above every page where modals, toasts and menus go; set by the root.
QtObject {
    property Item layer: null
}
