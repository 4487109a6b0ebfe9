pragma Singleton
import QtQuick
import Corvane.Design

// What the module's other singletons need of its C++ singletons. A file
// importing Corvane.Design depends on every singleton of the module, so only
// this one imports it and it names no type of the module; the others read
// these values through it.
QtObject {
    readonly property bool zh: L10n.zh
    readonly property real appBarHeight: Theme.appBar.height
    readonly property real dialogMaxWidth: Theme.dialog.maxWidth
    function winCtlContentInset(width) { return Theme.winCtlContentInset(width) }
}
