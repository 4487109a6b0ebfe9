import QtQuick
import Corvane.Design

// The in-shell page header, or a window-wide title row outside the shell.
Item {
    id: root
    property string title
    property string subtitle
    property Component leading: null
    property list<Item> actions
    readonly property bool inShell: QelNav.isActive(root)
    readonly property real windowWidth: Window.width > 0 ? Window.width : width
    readonly property bool wide: windowWidth >= 600

    implicitHeight: inShell ? 41 : Theme.appBar.height + (wide ? 0 : QelChrome.topInset)

    // The actions move to the row of the form in use. A binding of the rows'
    // children left them without a parent, so nothing showed.
    function placeActions() {
        for (let i = 0; i < actions.length; ++i)
            actions[i].parent = inShell ? shellActions : wideActions
    }
    onInShellChanged: placeActions()
    onActionsChanged: placeActions()
    Component.onCompleted: placeActions()
    width: parent ? parent.width : implicitWidth

    Item {
        visible: root.inShell
        anchors.left: parent.left; anchors.right: parent.right
        height: 40
        Row {
            anchors.fill: parent
            anchors.leftMargin: Theme.pageGutter(root.windowWidth)
            anchors.rightMargin: QelChrome.trailingInset(true)
            Loader {
                id: lead
                active: root.leading !== null
                sourceComponent: root.leading
                anchors.verticalCenter: parent.verticalCenter
            }
            QelWindowDragRegion {
                height: parent.height
                width: parent.width - (lead.active ? lead.width : 0) - shellActions.width
            }
            Row {
                id: shellActions
                spacing: 8
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Rectangle { anchors.bottom: parent.bottom; anchors.bottomMargin: -1; width: parent.width; height: 1; color: Theme.qel.hairline }
    }

    QelTopChrome {
        visible: !root.inShell
        anchors.fill: parent
        trailingPadding: QelChrome.trailingInset(root.wide)
        includeTopInset: !root.wide
        Row {
            anchors.fill: parent
            QelWindowDragRegion {
                height: parent.height
                width: parent.width - wideActions.width
                QelText {
                    anchors.fill: parent
                    text: root.title
                    font.pixelSize: 20
                    font.weight: Font.Bold
                }
            }
            Row {
                id: wideActions
                spacing: 8
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
