import QtQuick
import Corvane.Design

// Back, forward, the breadcrumb, the view switch and the search field.
Item {
    id: root
    property var crumbs: []
    property var crumbAction: null
    property bool canGoBack: false
    property bool canGoForward: false
    property var backAction: null
    property var forwardAction: null
    property int viewMode: 1
    property var viewModeAction: null
    property var searchAction: null
    property bool showNav: true
    // Room kept free at the right end for the window's own buttons.
    property int trailingSpace: 116
    readonly property bool wide: width >= 480
    readonly property alias searchField: search
    height: 44

    component NavButton: Rectangle {
        property string icon
        property string tip
        property bool on: false
        property var act: null
        width: 32; height: 32; radius: 16
        color: on ? Theme.qel.fillSubtle : "transparent"
        QelAssetIcon { anchors.centerIn: parent; path: parent.icon; size: 16; color: Theme.qel.text; opacity: parent.on ? 1 : 0.4 }
        QelFocusArea { anchors.fill: parent; radius: 16; accessibleName: parent.tip
            action: parent.on && parent.act ? parent.act : null }
    }
    component ModeCell: Rectangle {
        id: cell
        property int mode
        property string icon
        property string tip
        readonly property bool active: root.viewMode === mode
        width: 32; height: 28; radius: 4
        color: active ? Theme.qel.fillSubtle : "transparent"
        Accessible.name: tip
        QelAssetIcon { anchors.centerIn: parent; path: parent.icon; size: 16; color: parent.active ? Theme.qel.accent : Theme.qel.textSecondary }
        QelFocusArea { anchors.fill: parent; radius: 4; accessibleName: parent.tip
            action: !parent.active && root.viewModeAction ? function() { root.viewModeAction(cell.mode) } : null }
    }

    Row {
        id: navRow
        visible: root.showNav
        width: visible ? implicitWidth : 0
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        NavButton { icon: "assets/icons/ui/chevron-left.svg"; tip: T.t("Back", "返回"); on: root.canGoBack; act: root.backAction }
        NavButton { icon: "assets/icons/ui/chevron-right.svg"; tip: T.t("Forward", "前进"); on: root.canGoForward; act: root.forwardAction }
    }
    FileBreadcrumb {
        anchors.left: navRow.right
        anchors.leftMargin: 8
        anchors.right: tools.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        crumbs: root.crumbs
        tapAction: root.crumbAction
        // The current folder is what a long path must not hide; the start
        // is a flick away.
        scrollToEnd: true
    }
    Row {
        id: tools
        anchors.right: parent.right
        anchors.rightMargin: root.trailingSpace
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        visible: root.wide
        width: visible ? implicitWidth : 0
        Rectangle {
            width: modes.width + 4; height: 32; radius: 6
            color: "transparent"; border.color: Theme.qel.hairline
            Row {
                id: modes
                anchors.centerIn: parent
                ModeCell { mode: 0; icon: "assets/icons/ui/view-grid.svg"; tip: T.t("Icon view", "图标视图") }
                ModeCell { mode: 1; icon: "assets/icons/ui/view-list.svg"; tip: T.t("List view", "列表视图") }
            }
        }
        QelSearchBar {
            id: search
            objectName: "folderSearch"
            // Wide enough for its hint in both languages.
            width: 232
            hint: T.t("Search in current folder", "搜索当前文件夹")
            changed: function(t) { if (root.searchAction) root.searchAction(t) }
        }
    }
}
