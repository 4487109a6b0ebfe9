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
    // Scroll state of the large-title form; without one the bar stays open.
    property QtObject collapse: null
    // The profile's app-bar metrics (a profile with large titles may be given).
    property var metrics: Theme.appBar
    readonly property bool largeForm: large && metrics.largeTitles === true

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
    // Outside the desktop shell the window's caption buttons sit over this
    // bar's right end; a close control of the bar's own then moves to the
    // leading end, so two × never stand side by side.
    property bool captionButtonsShareRow: !inShell
    readonly property bool closeLeading: closeStyle && captionButtonsShareRow
    readonly property bool showBack: backAction !== null && (!closeStyle || closeLeading)
    readonly property bool showClose: backAction !== null && closeStyle && !closeLeading
    readonly property bool centred: centerTitle !== undefined ? centerTitle
                                  : (showBack ? metrics.centerTitleWithBack : true)

    implicitHeight: largeForm ? metrics.height + QelChrome.topInset
                  : inShell ? header.implicitHeight : metrics.height + QelChrome.topInset

    // Outside the shell the actions sit in this bar's row; inside it the page
    // header places them. A binding of the row's children left them without
    // a parent, so nothing showed.
    function placeActions() {
        if (inShell || largeForm)
            return
        for (let i = 0; i < actions.length; ++i)
            actions[i].parent = actionRow
    }
    onInShellChanged: placeActions()
    onActionsChanged: placeActions()
    onLargeFormChanged: placeActions()
    Component.onCompleted: placeActions()
    width: parent ? parent.width : implicitWidth

    QelPageHeader {
        id: header
        visible: root.inShell && !root.largeForm
        anchors.left: parent.left; anchors.right: parent.right
        title: root.title
        leading: root.showBack || root.showClose ? leadingComponent : null
        actions: root.inShell && !root.largeForm ? root.actions : []
    }
    Component {
        id: leadingComponent
        QelLeadingButton { close: root.showClose; action: root.backAction }
    }

    QelTopChrome {
        visible: !root.inShell && !root.largeForm
        anchors.fill: parent
        color: root.metrics.translucent ? "transparent" : Theme.qel.bg
        barHeight: root.metrics.height
        includeTopInset: true
        trailingPadding: QelChrome.trailingInset(root.captionButtonsShareRow)
        Row {
            id: bar
            anchors.fill: parent
            spacing: 0
            QelLeadingButton {
                id: back
                objectName: "appBarLeading"
                visible: root.showBack
                close: root.closeLeading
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
                    font.pixelSize: root.metrics.titleSize
                    font.weight: root.metrics.titleWeight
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

    // The collapsing large-title form: the small centred title fades in as
    // the page scrolls, over a backdrop of the page colour; only a round back
    // control, never a close control. The page shows `QelLargeTitle` below.
    Item {
        id: largeBar
        objectName: "largeTitleBar"
        visible: root.largeForm
        anchors.fill: parent
        readonly property real chromeT: root.collapse ? root.collapse.chromeT : 0
        readonly property real titleT: root.collapse ? root.collapse.titleT : 0
        Rectangle {
            objectName: "largeTitleBackdrop"
            anchors.fill: parent
            visible: largeBar.chromeT > 0
            gradient: Gradient {
                GradientStop { position: 0.0; color: Theme.withAlpha(Theme.qel.bg, 0.85 * largeBar.chromeT) }
                GradientStop { position: 0.55; color: Theme.withAlpha(Theme.qel.bg, 0.55 * largeBar.chromeT) }
                GradientStop { position: 1.0; color: Theme.withAlpha(Theme.qel.bg, 0) }
            }
        }
        Item {
            y: QelChrome.topInset
            width: parent.width; height: root.metrics.height
            QelWindowDragRegion {
                anchors.fill: parent
                anchors.leftMargin: 56; anchors.rightMargin: 56
                QelText {
                    objectName: "largeBarTitle"
                    anchors.fill: parent
                    text: root.title
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    horizontalAlignment: Text.AlignHCenter
                    opacity: largeBar.titleT
                }
            }
            QelRoundChevronButton {
                objectName: "largeBarBack"
                visible: root.backAction !== null
                x: 8; anchors.verticalCenter: parent.verticalCenter
                action: root.backAction
            }
            Row {
                anchors.right: parent.right; anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                children: root.largeForm ? root.actions : []
            }
        }
    }
}
