pragma Singleton
import QtQuick
import Corvane.Design

// The English/Chinese text switch. Bindings that call t() depend on the
// active language and follow it.
QtObject {
    readonly property bool zh: L10n.zh
    function t(en, zh) { return L10n.zh ? zh : en }
}
