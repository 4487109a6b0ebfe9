import QtQuick
import Corvane.Shell
import Corvane.Design

// A screen built by a later part of the UI; it keeps what its route handed it.
Rectangle {
    id: root
    property string screenName
    property var titleFn: null
    readonly property string title: titleFn ? titleFn() : screenName
    property var details: ({})
    property bool inShell: false
    color: Theme.qel.bg
    Column {
        anchors.fill: parent
        Loader { active: !root.inShell; width: root.width; sourceComponent: Component { QelAppBar { title: root.title } } }
        Item { width: 1; height: 16 }
        Column {
            x: Theme.pageGutter(root.width)
            width: root.width - 2 * x
            spacing: 8
            QelText { text: root.title; font.pixelSize: 20; font.weight: Font.DemiBold; visible: root.inShell }
            HintCard { width: parent.width; text: T.t("This screen is not built yet.", "此页面尚未完成。") }
        }
    }
}
