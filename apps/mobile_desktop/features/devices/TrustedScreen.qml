import QtQuick
import QtQuick.Controls
import Corvane.Design
import Corvane.Devices

// Tab 3: the trusted devices, which are online now, send, revoke, forget.
Rectangle {
    id: root
    readonly property string screenName: "/trusted"
    property bool inShell: false
    readonly property alias controller: ctl
    color: Theme.qel.bg

    TrustedController {
        id: ctl
        onFinished: (action, outcome, name) => {
            if (outcome === "unsaved")
                QelModals.toast(action === "revoke" ? T.t("Could not revoke trust for %1: the change could not be saved to disk", "无法撤销对 %1 的信任：更改未能保存到磁盘").arg(name)
                                                    : T.t("Could not forget %1: the change could not be saved to disk", "无法遗忘 %1：更改未能保存到磁盘").arg(name))
            else if (outcome === "failed")
                QelModals.toast(action === "revoke" ? T.t("Could not revoke trust for %1", "无法撤销对 %1 的信任").arg(name)
                                                    : T.t("Could not forget %1", "无法遗忘 %1").arg(name))
            else if (outcome === "unknown")
                QelModals.toast(T.t("%1 was not in the trusted list", "%1 不在已信任列表中").arg(name))
            else
                QelModals.toast(action === "revoke" ? T.t("Revoked trust for %1", "已撤销对 %1 的信任").arg(name)
                                                    : T.t("Forgot %1", "已遗忘 %1").arg(name))
        }
    }
    Component.onCompleted: ctl.start()

    function push(name, arg) { const p = QelNav.pageOf(root); if (p && p.navigator) p.navigator.push(name, arg) }
    function tap(row) {
        if (row.online) push("/files", row.id)
        else QelModals.toast(T.t("This device is currently offline", "设备当前不在线"))
    }
    function goPair() {
        const sel = QelNav.maybeSelect(root)
        if (sel) { sel(0); return }
        const p = QelNav.pageOf(root); if (p && p.navigator) p.navigator.pushRemovingAll("/", 0)
    }
    function revoke(row) {
        QelModals.confirm(T.t("They will no longer be able to send you files. The device stays in the list and can be restored later. Unlike Forget, revoke does not delete the pairing record.",
                              "撤销后对方无法再向你发送文件，设备仍留在列表中，可稍后恢复。与「遗忘」不同：遗忘会删除配对记录。"),
                          T.t("Close", "关闭"), Theme.qel.warning, T.t("Revoke trust", "撤销信任"), T.t("Revoke trust", "撤销信任"), { phoneAsSheet: true })
            .then(function(ok) { if (ok) ctl.revoke(row.id, row.name) })
    }
    function forget(row) {
        QelModals.confirm(T.t("Forget this device? You'll need to pair again next time.", "遗忘此设备？下次需要重新配对。"),
                          T.t("Close", "关闭"), Theme.qel.danger, T.t("Forget", "遗忘"), T.t("Forget", "遗忘"), { phoneAsSheet: true })
            .then(function(ok) { if (ok) ctl.forget(row.id, row.name) })
    }

    QelAppBar { id: bar; visible: !root.inShell; height: visible ? implicitHeight : 0; title: T.t("Trusted", "已信任") }

    Column {
        visible: ctl.rows.length === 0
        anchors.centerIn: parent
        width: Math.min(360, root.width - 48); spacing: 12
        QelUiIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "shield"; size: 48; color: Theme.qel.accent }
        QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: T.t("No trusted devices yet", "还没有已信任的设备"); font.pixelSize: 17; font.weight: Font.DemiBold }
        QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 3; color: Theme.qel.textSecondary
                  text: T.t("Pair a nearby device first, then you can send files directly.", "先在附近设备里完成配对，之后即可直接发送文件。") }
        QelPrimaryButton { objectName: "goPair"; width: parent.width; height: 44; label: T.t("Go pair a device", "去配对设备"); action: root.goPair }
    }

    ListView {
        id: list
        visible: ctl.rows.length > 0
        anchors.top: bar.bottom; anchors.bottom: parent.bottom
        x: Theme.pageGutter(root.width); width: root.width - 2 * x
        topMargin: 12
        model: ctl.rows
        clip: true
        delegate: Item {
            id: tile
            required property var modelData
            required property int index
            objectName: "trusted-" + modelData.id
            width: list.width; height: 64
            opacity: modelData.online ? 1 : 0.55
            QelPlatformGlyph { id: g; x: 8; anchors.verticalCenter: parent.verticalCenter; size: 24; os: tile.modelData.os; hintName: tile.modelData.name
                               color: tile.modelData.online ? Theme.qel.text : Theme.qel.textSecondary }
            Column { anchors.left: g.right; anchors.leftMargin: 12; anchors.right: more.left; anchors.rightMargin: 8; anchors.verticalCenter: parent.verticalCenter; spacing: 2
                QelText { width: parent.width; text: tile.modelData.name; font.pixelSize: 15; font.weight: Font.DemiBold }
                QelText { text: tile.modelData.online ? T.t("Online", "在线") : T.t("Offline", "离线"); font.pixelSize: 12
                          color: tile.modelData.online ? Theme.qel.success : Theme.qel.textSecondary } }
            QelFocusArea { objectName: "press"; anchors.fill: parent; radius: 4; accessibleName: tile.modelData.name
                           action: function() { root.tap(tile.modelData) } }
            QelHeaderIconButton {
                id: more
                anchors.right: parent.right; anchors.rightMargin: 8; anchors.verticalCenter: parent.verticalCenter
                icon: "assets/icons/ui/view-list.svg"; semanticLabel: T.t("More", "更多"); tooltip: semanticLabel
                action: function() { menu.popup() }
            }
            Menu {
                id: menu
                MenuItem { visible: tile.modelData.online; height: visible ? implicitHeight : 0; text: T.t("Send files", "发送文件"); onTriggered: root.push("/files", tile.modelData.id) }
                MenuItem { text: T.t("Revoke trust", "撤销信任"); onTriggered: root.revoke(tile.modelData) }
                MenuItem { text: T.t("Forget", "遗忘"); onTriggered: root.forget(tile.modelData)
                           contentItem: QelText { text: parent.text; color: Theme.qel.danger } }
            }
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.withAlpha(Theme.qel.hairline, 0.5)
                        visible: tile.index < list.count - 1 }
        }
    }
}
