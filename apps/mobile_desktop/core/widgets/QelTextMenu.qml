import QtQuick
import Corvane.Design

// The right-click menu of a text input: cut, copy, paste and select all
// (cut and copy only while there is a selection, never on a hidden text).
QelContextMenu {
    id: root
    property TextInput input: null
    readonly property bool hidden: input !== null && input.echoMode !== TextInput.Normal
    readonly property bool hasSelection: input !== null && input.selectedText.length > 0 && !hidden
    anchors.fill: parent
    // A press in the field places the cursor and takes the focus; a handler
    // waiting for a long press over it would keep the press from the input.
    longPress: false
    actions: hasSelection ? [cutAction, copyAction, pasteAction, selectAllAction] : [pasteAction, selectAllAction]

    QelContextAction { id: cutAction; label: T.t("Cut", "剪切"); onSelected: root.run(function(i) { i.cut() }) }
    QelContextAction { id: copyAction; label: T.t("Copy", "复制"); onSelected: root.run(function(i) { i.copy() }) }
    QelContextAction { id: pasteAction; label: T.t("Paste", "粘贴"); onSelected: root.run(function(i) { i.paste() }) }
    QelContextAction { id: selectAllAction; label: T.t("Select all", "全选"); onSelected: root.run(function(i) { i.selectAll() }) }

    // The menu took the focus while open; the input gets it back first.
    function run(op) {
        if (!input) return
        input.forceActiveFocus()
        op(input)
    }
}
