pragma Singleton
import QtQuick
// No import of Corvane.Design: see QelNative.

// The English/Chinese text switch. Bindings that call t() depend on the
// active language and follow it.
QtObject {
    readonly property bool zh: QelNative.l10n.zh
    function t(en, zh) { return QelNative.l10n.zh ? zh : en }
}
