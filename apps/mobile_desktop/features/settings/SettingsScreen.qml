import QtQuick
import QtQuick.Dialogs
import Corvane.Design
import Corvane.Context
import Corvane.Settings

// Settings: the wide two-column form inside the desktop shell, the narrow
// list with its own app bar elsewhere.
Rectangle {
    id: root
    objectName: "settingsScreen"
    property bool inShell: false
    readonly property bool wide: inShell
    readonly property real gutter: width >= 1024 ? 24 : 16
    readonly property QtObject settings: AppContext.appSettings
    readonly property alias controller: ctl
    color: Theme.qel.bg

    SettingsController {
        id: ctl
        onToast: (message, haptic) => QelModals.toast(message)
        onClearCacheConfirmationNeeded: {
            QelModals.confirm(T.t("This removes diagnostic logs and incomplete transfer files from this device. Saved received files won't be deleted.",
                                  "将删除设备上的诊断日志和未完成传输的临时文件。已保存的接收文件不会删除。"),
                              T.t("Close", "关闭"), Theme.qel.danger, T.t("Clear", "清除"), T.t("Clear cache", "清除缓存"),
                              { phoneAsSheet: true }).then(function(ok) { if (ok && root.alive) ctl.confirmClearCache() })
        }
        onDeviceNameLoaded: nameField.text = ctl.deviceNameText
    }
    property bool alive: true
    Component.onDestruction: alive = false
    Component.onCompleted: ctl.start()
    Connections {
        target: Qt.application
        function onStateChanged() { if (Qt.application.state === Qt.ApplicationActive) { ctl.reloadTrusted(); ctl.reloadPermissions() } }
    }

    // Drawn by Qt Quick where the desktop has no native dialog; from inside a
    // page it finds no window of its own.
    FolderDialog {
        id: folderDialog
        objectName: "receiveFolderDialog"
        parentWindow: root.Window.window
        title: T.t("Save received files to", "接收文件保存位置")
        onAccepted: ctl.chooseReceiveDirectory(decodeURIComponent(String(selectedFolder).replace(/^file:\/\//, "")))
        onRejected: ctl.receivePickerCanceled()
    }
    Component { id: promptComponent; VaultPrompt {} }

    function prompt(label, title, obscure, repeat) {
        return QelModals.showQelModal(promptComponent, 420, { properties: { label: label, title: title, obscure: obscure, repeat: repeat === true } })
            .then(function(v) { return (v && typeof v.text === "string") ? v.text : null })
    }
    function exportVault() {
        prompt(T.t("Passphrase (6+ characters)", "口令（至少 6 位）"), T.t("Export trust vault", "导出信任库"), true, true)
            .then(function(p) { if (p !== null && root.alive) ctl.exportVault(p) })
    }
    function importVault() {
        prompt(T.t("Paste CRVNV1: payload", "粘贴 CRVNV1: 加密包"), T.t("Import trust vault", "导入信任库"), false)
            .then(function(text) {
                if (text === null || !root.alive) return
                root.prompt(T.t("Passphrase (6+ characters)", "口令（至少 6 位）"), T.t("Import trust vault", "导入信任库"), true)
                    .then(function(p) { if (p !== null && root.alive) ctl.importVault(text, p) })
            })
    }
    function forget(d) {
        QelModals.confirm(T.t("Forget this device? You'll need to pair again next time.", "遗忘此设备？下次需要重新配对。"),
                          T.t("Close", "关闭"), Theme.qel.danger, T.t("Forget", "遗忘"), T.t("Forget", "遗忘"),
                          { phoneAsSheet: true }).then(function(ok) { if (ok && root.alive) ctl.forget(d.id, d.name) })
    }
    function openAbout() {
        const select = QelNav.maybeSelect(root)
        if (select) { select(5); return }
        const page = QelNav.pageOf(root)
        if (page && page.navigator) page.navigator.push("/about", undefined)
    }
    function openTrusted() {
        const select = QelNav.maybeSelect(root)
        if (select) { select(3); return }
        const page = QelNav.pageOf(root)
        if (page && page.navigator) page.navigator.pushRemovingAll("/", 3)
    }
    function openPermissions() {
        const page = QelNav.pageOf(root)
        if (page && page.navigator) page.navigator.push("/permission-center", undefined)
    }
    function chooseFolder() {
        ctl.receivePickerOpened()
        const start = ctl.defaultReceiveDirectory()
        if (start.length > 0) folderDialog.currentFolder = "file://" + start
        folderDialog.open()
        if (!folderDialog.visible) ctl.receivePickerFailed()
    }
    readonly property string languageLabel: {
        const tag = settings ? settings.locale : ""
        return tag === "" ? T.t("System", "跟随系统") : tag.indexOf("zh") === 0 ? "中文" : "English"
    }
    readonly property string themeLabel: {
        const m = settings ? settings.themeMode : "system"
        return m === "dark" ? T.t("Dark", "暗色") : m === "light" ? T.t("Light", "亮色") : T.t("System", "跟随系统")
    }

    QelAppBar {
        id: bar
        visible: !root.inShell
        height: visible ? implicitHeight : 0
        title: T.t("Settings", "设置")
        hideLeading: true
    }
    Flickable {
        id: scroll
        y: bar.height
        width: parent.width
        height: parent.height - bar.height
        contentHeight: grid.height + 48
        clip: true
        Row {
            id: grid
            x: root.gutter; y: 16
            width: scroll.width - 2 * root.gutter
            spacing: 24
            Column {
                id: left
                width: root.wide ? (grid.width - 24) / 2 : grid.width
                spacing: 12
                SectionLabel { text: T.t("This device", "本机设备"); size: 13 }
                Rectangle {
                    width: parent.width; height: nameCol.height + 24; radius: 12
                    color: Theme.qelCard; border.width: Theme.light ? 1 : 0; border.color: Theme.qel.hairline
                    Column {
                        id: nameCol
                        x: 16; y: 12; width: parent.width - 32; spacing: 8
                        QelText { text: T.t("Device name", "设备名称"); font.weight: Font.Medium }
                        QelTextField {
                            id: nameField
                            objectName: "deviceNameField"
                            width: parent.width
                            placeholder: T.t("Name shown to nearby devices", "附近设备看到的名称")
                            onSubmitted: (t) => ctl.saveDeviceName(t)
                        }
                        QelText { text: T.t("Name shown to nearby devices", "附近设备看到的名称"); font.pixelSize: 11; color: Theme.qel.textSecondary }
                    }
                }
                SectionLabel { text: T.t("Files & storage", "文件与存储"); size: 13 }
                SettingsNavCard {
                    objectName: "receiveFolderCard"
                    title: T.t("Save received files to", "接收文件保存位置")
                    subtitle: ctl.receiveDirectoryDisplay.length > 0 ? ctl.receiveDirectoryDisplay : T.t("Downloads folder unavailable", "无法获取下载目录")
                    trailingText: ctl.customReceiveDirectory ? T.t("Reset", "恢复默认") : ""
                    trailingColor: Theme.qel.accent
                    trailingAction: ctl.customReceiveDirectory ? function() { ctl.resetReceiveDirectory() } : null
                    chevron: true
                    action: function() { root.chooseFolder() }
                }
                SettingsNavCard {
                    objectName: "clearCacheCard"
                    title: T.t("Clear cache", "清除缓存")
                    subtitle: ctl.cacheSizeLabel.length > 0 ? ctl.cacheSizeLabel : T.t("Removes diagnostic logs and incomplete transfer files. Received files are kept.", "删除诊断日志和未完成传输的临时文件，不会删除已接收文件")
                    trailingText: T.t("Clear", "清除")
                    trailingColor: Theme.qel.danger
                    action: function() { ctl.requestClearCache() }
                }
                SectionLabel { text: T.t("Permissions", "权限"); size: 13 }
                SettingsNavCard {
                    objectName: "permissionsCard"
                    title: T.t("Manage permissions", "管理权限")
                    subtitle: !ctl.permissionsLoaded ? "" : ctl.missingPermissionCount > 0
                              ? ctl.missingPermissionCount + T.t(" not granted · may affect scan & receive", " 项未授权 · 可能影响扫码与接收")
                              : T.t("All permissions granted", "权限均已允许")
                    subtitleColor: ctl.missingPermissionCount > 0 ? Theme.qel.warning : Theme.qel.textSecondary
                    chevron: true
                    action: function() { root.openPermissions() }
                }
                SectionLabel { text: T.t("Mode", "运行模式"); size: 13 }
                SettingsToggleCard {
                    objectName: "localModeToggle"
                    title: T.t("Local mode (default · no server)", "本地模式（默认 · 不经服务器）")
                    value: ctl.localMode
                }
                SettingsToggleCard {
                    title: T.t("Check for updates", "检查更新")
                    value: root.settings ? root.settings.connectedUpdate : false
                    changed: function(v) { ctl.setConnectedSwitch("update", v) }
                }
                SettingsToggleCard {
                    title: T.t("Automatic error collection", "自动错误收集")
                    value: root.settings ? root.settings.connectedCrash : false
                    changed: function(v) { ctl.setConnectedSwitch("crash", v) }
                }
                SettingsToggleCard {
                    title: T.t("Anonymous usage stats", "匿名使用统计")
                    value: root.settings ? root.settings.connectedAnalytics : false
                    changed: function(v) { ctl.setConnectedSwitch("analytics", v) }
                }
                SettingsToggleCard {
                    objectName: "crossNetToggle"
                    title: T.t("Cross-network transfer", "跨网传输")
                    value: root.settings ? (root.settings.connectedNat || root.settings.connectedRelay) : false
                    changed: function(v) { ctl.setConnectedSwitch("crossNet", v) }
                }
                // The narrow form has them too: a phone-sized window is
                // otherwise stuck with the language and theme it has.
                SectionLabel { text: T.t("Language & appearance", "语言与外观"); size: 13 }
                Row {
                    width: parent.width; spacing: 12
                    SettingsNavCard {
                        objectName: "languageCard"
                        width: (parent.width - 12) / 2
                        title: T.t("Language", "语言"); trailingText: root.languageLabel; chevron: true
                        action: function() { ctl.cycleLanguage() }
                    }
                    SettingsNavCard {
                        objectName: "themeCard"
                        width: (parent.width - 12) / 2
                        title: T.t("Theme", "主题"); trailingText: root.themeLabel; chevron: true
                        action: function() { ctl.cycleTheme() }
                    }
                }
                Loader { active: !root.wide; width: parent.width; sourceComponent: rightColumn }
            }
            Loader { active: root.wide; width: (grid.width - 24) / 2; sourceComponent: rightColumn }
        }
    }
    Component {
        id: rightColumn
        Column {
            spacing: 12
            SectionLabel { text: T.t("Trusted devices", "信任设备"); size: 13 }
            Repeater {
                model: root.wide ? ctl.trustedDevices : []
                SettingsNavCard {
                    required property var modelData
                    title: modelData.name
                    subtitle: modelData.online ? T.t("Online", "在线") : T.t("Offline", "离线")
                    subtitleColor: modelData.online ? Theme.qel.success : Theme.qel.textSecondary
                    trailingText: T.t("Forget", "遗忘")
                    trailingColor: Theme.qel.danger
                    action: function() { root.forget(modelData) }
                    actions: [ QelContextAction { label: T.t("Forget", "遗忘"); destructive: true; onSelected: root.forget(modelData) } ]
                }
            }
            SettingsNavCard {
                visible: root.wide && ctl.trustedDevices.length === 0
                height: visible ? 56 : 0
                title: T.t("No trusted devices yet", "暂无已信任设备")
            }
            // A Column leaves hidden cards out; the card keeps its own height
            // (its implicit one is not its size and put it under the heading).
            SettingsNavCard {
                objectName: "trustedNavCard"
                visible: !root.wide
                title: T.t("Trusted", "已信任")
                subtitle: ctl.trustedDevices.length === 0 ? T.t("No trusted devices yet", "暂无已信任设备")
                          : (T.zh ? ctl.trustedDevices.length + " 台" : String(ctl.trustedDevices.length))
                chevron: true
                action: function() { root.openTrusted() }
            }
            SectionLabel { text: T.t("Trust vault", "信任库"); size: 13 }
            QelText {
                width: parent.width; wrapMode: Text.Wrap; maximumLineCount: 4
                font.pixelSize: 12; color: Theme.qel.textSecondary
                text: T.t("Export or import paired devices with a passphrase (identity keys are never exported). Use this when switching phones.",
                          "用口令加密导出/导入已配对设备（不含私钥身份）。换机时用此迁移信任。")
            }
            SettingsNavCard { objectName: "exportVaultCard"; title: T.t("Export trust vault", "导出信任库"); chevron: true; action: function() { root.exportVault() } }
            SettingsNavCard { objectName: "importVaultCard"; title: T.t("Import trust vault", "导入信任库"); chevron: true; action: function() { root.importVault() } }
            SectionLabel { visible: root.wide; text: T.t("About", "关于"); size: 13 }
            SettingsNavCard { objectName: "aboutCard"; title: T.t("About", "关于"); chevron: true; action: function() { root.openAbout() } }
        }
    }
}
