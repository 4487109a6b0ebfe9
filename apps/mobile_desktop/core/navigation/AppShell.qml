import QtQuick
import Corvane.Shell
import Corvane.Design

// The shell route "/": the desktop shell from 600 pixels, the phone layout below.
Rectangle {
    id: root
    property int tab: 0
    property var lastArgument: undefined
    property bool argumentTaken: false
    readonly property var page: QelNav.pageOf(root)
    readonly property real windowWidth: width
    readonly property bool desktop: windowWidth >= 600
    readonly property int phoneIndex: tab === 1 ? 1 : tab === 2 ? 2 : tab === 3 ? 3 : (tab === 4 || tab === 5) ? 4 : 0
    color: Theme.qel.bg

    // The route argument is taken once per shell page.
    function takeArgument() {
        const arg = page ? page.routeArgument : undefined
        if (arg === undefined || arg === null || argumentTaken) return
        argumentTaken = true
        lastArgument = arg
        const t = ShellTabs.tabOfArgument(arg)
        if (t >= 0) tab = t
    }
    Component.onCompleted: takeArgument()
    onPageChanged: takeArgument()
    function selectPhoneTab(i) { QelModals.clearToasts(); tab = (i >= 1 && i <= 4) ? i : 0 }

    Loader {
        anchors.fill: parent
        active: root.desktop
        sourceComponent: DesktopShell { initialTab: ShellTabs.clampTab(root.tab) }
    }
    Item {
        anchors.fill: parent
        visible: !root.desktop
        Loader {
            id: phone
            active: !root.desktop
            width: parent.width
            height: parent.height - bottomNav.height
            sourceComponent: Item {
                Repeater {
                    model: 5
                    Loader {
                        required property int index
                        anchors.fill: parent
                        visible: index === root.phoneIndex
                        readonly property var p: RouteTable.tabPage(index, false)
                        sourceComponent: p.screen
                        onLoaded: { for (const k in p.properties) item[k] = p.properties[k] }
                    }
                }
            }
        }
        QelBottomNav {
            id: bottomNav
            anchors.bottom: parent.bottom
            width: parent.width
            selectedIndex: root.phoneIndex
            select: function(i) { root.selectPhoneTab(i) }
            items: [{ icon: "devices", label: T.t("Devices", "设备") }, { icon: "transfer", label: T.t("Transfer", "传输") },
                    { icon: "history", label: T.t("History", "历史") }, { icon: "trusted", label: T.t("Trusted", "已信任") },
                    { icon: "settings", label: T.t("Settings", "设置") }]
        }
    }
}
