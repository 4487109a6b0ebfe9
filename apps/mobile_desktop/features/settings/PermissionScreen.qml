import QtQuick
import Corvane.Design
import Corvane.Settings

// The first-run permission screen: the permissions this platform needs,
// granted one by one, then on to the shell.
Rectangle {
    id: root
    objectName: "permissionScreen"
    color: Theme.qel.bg
    readonly property bool wide: width >= 600
    readonly property alias controller: ctl
    readonly property bool needsAny: ctl.lanNeeded || ctl.cameraNeeded
    readonly property bool showCards: !ctl.deniedNoticeShown || ctl.allGranted

    FirstRunPermissionController { id: ctl }
    Component.onCompleted: ctl.load()

    function goHome() {
        const page = QelNav.pageOf(root)
        if (page && page.navigator) page.navigator.pushRemovingAll("/", undefined)
    }

    QelAppBar {
        id: bar
        width: parent.width
        title: T.t("Permissions", "权限设置")
        closeStyle: true
        backHandler: function() { root.goHome() }
    }
    Item {
        width: root.wide ? Math.min(560, root.width) : root.width
        x: (root.width - width) / 2
        y: bar.height
        height: root.height - bar.height
        Flickable {
            id: list
            x: 24; y: 24
            width: parent.width - 48
            height: parent.height - footer.height - 24
            contentHeight: content.height
            clip: true
            Column {
                id: content
                width: parent.width
                spacing: 12
                QelText {
                    objectName: "permissionIntro"
                    width: parent.width; wrapMode: Text.Wrap; maximumLineCount: 6
                    font.pixelSize: 16; color: Theme.qel.textSecondary; lineHeight: 1.4
                    text: root.needsAny
                          ? T.t("Corvane works without our servers; these permissions enable local discovery and QR pairing",
                                "鸦帆默认不经过我们的服务器，需要以下权限来实现近场发现与扫码配对")
                          : T.t("Corvane does not upload your files. This platform needs no extra device permissions; the system picker grants access only to selected files.",
                                "鸦帆不会上传文件；当前平台无需额外设备权限。访问文件时由系统选择器按所选项目授权。")
                }
                PermissionCard {
                    visible: root.showCards && ctl.lanNeeded
                    icon: "lan"
                    title: T.t("Local network", "本地网络")
                    description: T.t("Finds devices on your LAN; deny still allows QR or manual connect", "用于发现同一局域网内的设备；拒绝后仍可用扫码或手动连接")
                    granted: ctl.lanGranted
                    allow: function() { ctl.allowLan() }
                }
                PermissionCard {
                    visible: root.showCards && ctl.cameraNeeded
                    icon: "pair-qr"
                    title: T.t("Camera", "相机")
                    description: T.t("Used to scan pairing QR codes; if denied, paste the QR payload or enter the device address manually", "用于扫码配对；拒绝后可粘贴二维码内容或手动输入设备地址")
                    granted: ctl.cameraGranted
                    allow: function() { ctl.allowCamera() }
                }
                LimitWarn {
                    visible: !root.showCards
                    width: parent.width
                    message: T.t("Some permissions denied; transfer still works", "已拒绝部分权限，仍可正常传输")
                }
                QelText {
                    visible: !root.showCards
                    width: parent.width; wrapMode: Text.Wrap; maximumLineCount: 4; color: Theme.qel.textSecondary
                    text: T.t("You can pair and transfer by scanning a QR code or entering the device address manually", "你可以通过扫码连接或手动输入设备地址完成配对与传输")
                }
            }
        }
        Column {
            id: footer
            x: 24
            width: parent.width - 48
            y: parent.height - height - 24
            spacing: 8
            QelPrimaryButton {
                objectName: "permissionContinue"
                expand: true; height: 48
                label: T.t("Continue", "继续")
                action: function() { if (ctl.continuePressed()) root.goHome() }
            }
            QelAppBarTextAction {
                objectName: "permissionLater"
                visible: root.showCards
                label: T.t("Later", "稍后再说")
                color: Theme.qel.textSecondary
                action: function() { root.goHome() }
            }
            QelSecondaryButton {
                visible: !root.showCards
                expand: true; height: 48
                label: T.t("Open system settings", "打开系统设置")
                action: function() { ctl.openSystemSettings() }
            }
        }
    }
}
