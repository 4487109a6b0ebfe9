import QtQuick
import Corvane.Design

// A dense table: header of column titles, zebra rows, selection, tap and double tap.
// columns: [{ title, flex, alignEnd }]; rows: [{ cells: [{ label, color, secondary }],
// leading: Component, selected, tap, doubleTap }]
FocusScope {
    id: root
    property var columns: []
    property var rows: []
    property bool showHeader: true
    property real leadingWidth: 0
    implicitHeight: col.implicitHeight
    function totalFlex(n) { let f = 0; for (let k = 0; k < n && k < columns.length; ++k) f += columns[k].flex; return Math.max(1, f) }
    Column {
        id: col
        width: root.width
        Item {
            visible: root.showHeader
            width: parent.width
            height: visible ? 21 : 0
            Row {
                x: 13; width: parent.width - 26; height: 20
                Item { width: root.leadingWidth; height: 1; visible: root.leadingWidth > 0 }
                Repeater {
                    model: root.columns
                    QelText {
                        required property var modelData
                        width: (parent.width - root.leadingWidth) * modelData.flex / root.totalFlex(root.columns.length)
                        height: 20
                        text: modelData.title
                        font.pixelSize: 13
                        color: Theme.qel.textSecondary
                        horizontalAlignment: modelData.alignEnd ? Text.AlignRight : Text.AlignLeft
                    }
                }
            }
            Rectangle { y: 20; width: parent.width; height: 1; color: Theme.qel.divider }
        }
        Repeater {
            model: root.rows
            delegate: FocusScope {
                id: rowItem
                required property var modelData
                required property int index
                readonly property int n: Math.min(root.columns.length, modelData.cells.length)
                readonly property bool tappable: typeof modelData.tap === "function"
                width: col.width
                height: 28
                activeFocusOnTab: tappable
                Rectangle { anchors.fill: parent; color: Theme.qel.accent; opacity: 0.55; visible: rowItem.modelData.selected === true }
                Rectangle { anchors.fill: parent; color: Theme.qel.zebra; visible: rowItem.index % 2 === 1 }
                Row {
                    id: cellRow
                    x: 13; width: parent.width - 26; height: parent.height
                    Item {
                        width: root.leadingWidth; height: parent.height
                        Loader { sourceComponent: rowItem.modelData.leading || null; anchors.verticalCenter: parent.verticalCenter }
                    }
                    Repeater {
                        model: rowItem.n
                        QelText {
                            required property int index
                            readonly property var cell: rowItem.modelData.cells[index]
                            width: (cellRow.width - root.leadingWidth) * root.columns[index].flex / root.totalFlex(rowItem.n)
                            height: parent.height
                            text: cell.label || ""
                            font.pixelSize: 13
                            color: cell.color ? cell.color : cell.secondary ? Theme.qel.textSecondary : Theme.qel.text
                            horizontalAlignment: root.columns[index].alignEnd ? Text.AlignRight : Text.AlignLeft
                        }
                    }
                }
                QelFocusRing { target: rowItem; ringWidth: 3; radius: 4 }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: if (rowItem.tappable) rowItem.modelData.tap()
                    onDoubleClicked: if (typeof rowItem.modelData.doubleTap === "function") rowItem.modelData.doubleTap()
                }
                Keys.onPressed: (e) => { if (rowItem.tappable && (e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space)) { rowItem.modelData.tap(); e.accepted = true } }
            }
        }
    }
}
