pragma Singleton
import QtQuick
import Corvane.Design

// The module's C++ singletons for its other singletons. A file importing
// Corvane.Design depends on every singleton of the module, so only this one
// imports it; it names no type of the module, and the others reach the C++
// objects through it.
QtObject {
    readonly property QtObject theme: Theme
    readonly property QtObject l10n: L10n
}
