import QtQuick
import Corvane.Design

// Minimise, maximise or restore, and close, over the window-controls channel.
Row {
    id: root
    property bool maximised: false
    function refresh() {
        const answer = WindowChannel.call("isMaximized")
        if (answer !== undefined)
            maximised = answer === true || answer === 1
    }
    Component.onCompleted: refresh()
    QelCaptionButton { glyph: "minimize"; action: function() { WindowChannel.call("minimize") } }
    QelCaptionButton {
        glyph: root.maximised ? "restore" : "maximize"
        action: function() {
            if (WindowChannel.controls && typeof WindowChannel.controls.maximizeOrRestore === "function") {
                WindowChannel.call("maximizeOrRestore")
                root.refresh()
            }
        }
    }
    QelCaptionButton { glyph: "close"; action: function() { WindowChannel.call("close") } }
}
