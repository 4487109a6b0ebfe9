pragma Singleton
import QtQuick
// No import of Corvane.Design: see QelNative.

// The host's window-controls object, set by the root.
QtObject {
    property QtObject controls: null
    function call(name) {
        if (!controls || typeof controls[name] !== "function")
            return undefined
        return controls[name]()
    }
}
