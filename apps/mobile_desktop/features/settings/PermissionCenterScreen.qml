import QtQuick
import Corvane.Design
import Corvane.Settings

// The platform's permissions, their state and the way to grant each.
Rectangle {
    id: root
    objectName: "permissionCenterScreen"
    readonly property alias controller: ctl
    property bool alive: true
    color: Theme.qel.bg
    Component.onDestruction: alive = false
    PermissionCenterController { id: ctl }
    Component.onCompleted: ctl.refresh()
    Component { id: sheetComponent; PermissionSheet {} }

    function sheet(form, key) {
        return QelModals.showQelModal(sheetComponent, 520, { phoneAsSheet: true, properties: { form: form, key: key } })
    }
    function granted(key) {
        QelModals.toast(T.zh ? PermissionTexts.name(key) + "权限已开启 · 现在可以" + capability(key) + "了"
                             : PermissionTexts.name(key) + " enabled · you can now " + capability(key))
    }
    function capability(key) { return key === "camera" ? T.t("Scan QR", "扫码连接") : T.t("Send files", "发送文件") }
    function deniedForGood(key) {
        return sheet("denied", key).then(function(v) { if (v === "settings" && root.alive) ctl.openSettings() })
    }
    function onRow(key) {
        ctl.select(key)
        if (ctl.isGranted(key)) {
            QelModals.toast(T.zh ? "请在系统设置中关闭「" + PermissionTexts.name(key) + "」授权" : "Turn off “" + PermissionTexts.name(key) + "” in system settings")
            ctl.openSettings()
            return
        }
        if (ctl.isPermanentlyDenied(key)) { deniedForGood(key); return }
        sheet("first", key).then(function(answer) {
            if (!root.alive) return
            if (answer === "allow") {
                if (ctl.request(key)) { granted(key); ctl.refresh(); return }
                return sheet("reprompt", key).then(function(again) {
                    if (!root.alive || again !== true) return
                    if (ctl.request(key)) { granted(key); ctl.refresh() }
                    else return deniedForGood(key)
                })
            }
            if (answer === "deny") {
                return sheet("reprompt", key).then(function(again) {
                    if (root.alive && again === true) { ctl.request(key); ctl.refresh() }
                })
            }
        })
    }

    QelAppBar { id: bar; title: T.t("Permissions", "权限"); centerTitle: true }
    ProgressInline { visible: ctl.loading; anchors.centerIn: parent }
    Flickable {
        visible: !ctl.loading
        x: 16; y: bar.height + 16
        width: parent.width - 32; height: parent.height - y - footer.height - 8
        contentHeight: list.height
        clip: true
        Column {
            id: list
            width: parent.width
            spacing: 12
            HintCard {
                objectName: "permissionHint"
                width: parent.width
                text: ctl.keys.length > 0
                      ? T.t("All permissions stay on this device: no upload, no sharing, no ads. You can change your mind here anytime.", "所有权限只在本机使用：不上传、不共享、不用于广告。你可以随时在这里改变主意。")
                      : T.t("No system permissions are needed on this platform: file access is granted by the system file picker when you choose files to send.", "此平台无需授予系统权限：文件访问在你选择要发送的文件时由系统选择器按次授予。")
            }
            SectionLabel { visible: ctl.rows.some(r => r.required); text: T.t("Required", "必需") }
            Repeater {
                model: ctl.rows.filter(r => r.required)
                delegate: permRow
            }
            SectionLabel { visible: ctl.rows.some(r => !r.required); text: T.t("Optional", "可选") }
            Repeater {
                model: ctl.rows.filter(r => !r.required)
                delegate: permRow
            }
        }
    }
    Component {
        id: permRow
        Rectangle {
            required property var modelData
            width: list.width; height: 56; radius: 12
            color: Theme.qelCard
            border.width: ctl.selectedKey === modelData.key ? 2 : (Theme.light ? 1 : 0)
            border.color: ctl.selectedKey === modelData.key ? Theme.qel.accent : Theme.qel.hairline
            QelFocusArea { anchors.fill: parent; radius: 12; accessibleName: PermissionTexts.name(modelData.key)
                           action: function() { root.onRow(modelData.key) } }
            QelText { x: 16; anchors.verticalCenter: parent.verticalCenter; text: PermissionTexts.name(modelData.key) }
            Row {
                anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                StatusPill { label: modelData.granted ? T.t("Allowed", "已允许") : T.t("Not allowed", "未允许"); tone: modelData.granted ? "success" : "warning" }
                QelChevron { size: 18 }
            }
        }
    }
    Column {
        id: footer
        visible: ctl.keys.length > 0
        height: visible ? implicitHeight : 0
        x: 16; width: parent.width - 32
        y: parent.height - height - 16
        spacing: 8
        QelText { width: parent.width; wrapMode: Text.Wrap; maximumLineCount: 3; font.pixelSize: 11; color: Theme.qel.textSecondary
            text: T.t("Permissions marked \"Not granted\" will be requested again when needed. If the system has permanently denied one, you can only change it in system settings.", "「未允许」的权限会在用到时再次询问；若系统已永久拒绝，只能到系统设置中修改。") }
        QelSecondaryButton { expand: true; height: 48; label: T.t("Open system settings", "打开系统设置"); action: function() { ctl.openSettings() } }
    }
}
