import QtQuick
import Corvane.Design

// The page top bar: a slim header inside the desktop shell, a full bar elsewhere.
Item {
    id: root
    property string title
    property var backHandler: null
    property list<Item> actions
    property bool closeStyle: false
    property bool hideLeading: false
    property var centerTitle: undefined
    property bool large: false

    readonly property bool inShell: QelNav.isActive(root)
    readonly property var page: QelNav.pageOf(root)
    readonly property bool rootPage: page !== null && (page.routeName === "/" || page.pageIndex === 0)
    readonly property var backAction: {
        if (hideLeading) return null
        if (typeof backHandler === "function") return backHandler
        if (page !== null && !rootPage && page.navigator && page.navigator.depth > 1)
            return function() { page.navigator.maybePop() }
        return null
    }
    readonly property bool showBack: backAction !== null && !closeStyle
    readonly property bool showClose: backAction !== null && closeStyle
    readonly property bool centred: centerTitle !== undefined ? centerTitle
                                  : (showBack ? Theme.appBar.centerTitleWithBack : true)

    implicitHeight: inShell ? header.implicitHeight : Theme.appBar.height + QelChrome.topInset

    // Outside the shell the actions sit in this bar's row; inside it the page
    // header places them. A binding of the row's children left them without
    // a parent, so nothing showed.
    function placeActions() {
        if (inShell)
            return
        for (let i = 0; i < actions.length; ++i)
            actions[i].parent = actionRow
    }
    onInShellChanged: placeActions()
    onActionsChanged: placeActions()
    Component.onCompleted: placeActions()
    width: parent ? parent.width : implicitWidth

    QelPageHeader {
        id: header
        visible: root.inShell
        anchors.left: parent.left; anchors.right: parent.right
        title: root.title
        leading: root.showBack || root.showClose ? leadingComponent : null
        actions: root.inShell ? root.actions : []
    }
    Component {
        id: leadingComponent
        QelLeadingButton { close: root.showClose; action: root.backAction }
    }

    QelTopChrome {
        visible: !root.inShell
        anchors.fill: parent
        color: Theme.appBar.translucent ? "transparent" : Theme.qel.bg
        includeTopInset: true
        // Below 600 the window's caption buttons sit over this bar's right end.
        trailingPadding: Window.width > 0 && Window.width < 600 ? QelChrome.trailingInset(true) : 16
        Row {
            id: bar
            anchors.fill: parent
            spacing: 0
            QelLeadingButton {
                id: back
                visible: root.showBack
                action: root.backAction
                anchors.verticalCenter: parent.verticalCenter
            }
            Item { visible: root.showBack; width: 12; height: 1 }
            QelWindowDragRegion {
                id: titleArea
                height: parent.height
                width: bar.width - (root.showBack ? back.width + 12 : 0) - actionRow.width - (root.showClose ? closeBtn.width : 0)
                QelText {
                    anchors.fill: parent
                    anchors.leftMargin: root.centred ? 40 : 0
                    anchors.rightMargin: root.centred ? 40 : 0
                    text: root.title
                    font.pixelSize: Theme.appBar.titleSize
                    font.weight: Theme.appBar.titleWeight
                    horizontalAlignment: root.centred ? Text.AlignHCenter : Text.AlignLeft
                }
            }
            Row {
                id: actionRow
                spacing: 8
                anchors.verticalCenter: parent.verticalCenter
            }
            QelLeadingButton {
                id: closeBtn
                visible: root.showClose
                close: true
                action: root.backAction
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
