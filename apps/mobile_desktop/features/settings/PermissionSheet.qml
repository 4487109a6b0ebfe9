import QtQuick
import Corvane.Design
import Corvane.Settings

// The three permission sheets: "first" (explain before the system dialog),
// "reprompt" (a second chance), "denied" (only the system settings can help).
QelGlassSurface {
    id: root
    property var modal: null
    property string form: "first"
    property string key: "lan"
    readonly property bool wide: QelOverlay.layer ? QelOverlay.layer.width >= 600 : true
    readonly property string name: PermissionTexts.name(key)
    implicitHeight: col.height + 48
    function close(v) { if (modal) modal.close(v) }

    Column {
        id: col
        x: 24; y: 24; width: parent.width - 48
        spacing: 12
        Rectangle {
            width: root.wide ? 48 : 40; height: width; radius: 12
            color: root.form === "first" ? Theme.qel.surface : Theme.qel.fillSubtle
            border.width: 1; border.color: Theme.qel.hairline
            QelUiIcon {
                anchors.centerIn: parent; size: root.wide ? 26 : 22
                name: root.form === "first" ? "shield" : root.form === "reprompt" ? "info" : "settings"
                hasLight: root.form !== "reprompt"
                color: root.form === "first" ? Theme.qel.text : Theme.qel.accent
            }
        }
        QelText {
            width: parent.width; wrapMode: Text.Wrap; maximumLineCount: 3; font.pixelSize: 18; font.weight: Font.Bold
            text: root.form === "first" ? (T.zh ? "需要「" + root.name + "」权限" : "“" + root.name + "” permission needed")
                : root.form === "reprompt" ? (T.zh ? "再给「" + root.name + "」一次机会？" : "One more chance for “" + root.name + "”?")
                : T.t("The system won’t ask again", "系统已不再弹出授权")
        }
        QelText {
            width: parent.width; wrapMode: Text.Wrap; maximumLineCount: 6; font.pixelSize: 14; color: Theme.qel.textSecondary; lineHeight: 1.4
            text: root.form === "first" ? PermissionTexts.body(root.key)
                : root.form === "reprompt" ? T.t("You declined earlier. The app still works: paste a QR payload or enter the device address manually.", "你刚才没有授权。没有它也能用，可以粘贴二维码内容或手动输入设备地址连接。")
                : T.t("You chose “don’t ask again”, so the app can’t request it anymore. Open system settings to enable it — about 20 seconds, once.", "你在系统里选过「不再询问」，所以 App 没法再请求这个权限了。需要你到系统设置里手动打开 —— 大约 20 秒，之后就不用再管。")
        }
        Repeater {
            model: root.form === "first" ? [[PermissionTexts.allowHint(root.key), true], [PermissionTexts.denyHint(root.key), false]]
                 : root.form === "reprompt" ? [[T.t("You might worry: will it be used for internet or uploads?", "你担心的可能是：它会不会拿来上网或上传数据"), true],
                                               [T.t("In reality: it’s only used for on-network device discovery; client is open-source.", "实际情况是：它只用于同一网络内的设备发现，客户端开源可查"), false]]
                 : [[T.t("Path: Settings › Apps › Corvane › Permissions", "打开路径：设置 › 应用 › Corvane › 权限"), true],
                    [T.zh ? "找到「" + root.name + "」，改为「允许」" : "Find “" + root.name + "” and set it to Allow", true]]
            Row {
                required property var modelData
                spacing: 10
                Rectangle { y: 5; width: 8; height: 8; radius: 4; color: modelData[1] ? Theme.qel.accent : Theme.qel.warning }
                QelText { width: col.width - 18; text: modelData[0]; font.pixelSize: 13; wrapMode: Text.Wrap; maximumLineCount: 4; lineHeight: 1.35 }
            }
        }
        QelPrimaryButton {
            objectName: "sheetMain"
            expand: true; height: 48
            label: root.form === "first" ? T.t("Continue (system dialog next)", "继续（下一步是系统弹窗）")
                 : root.form === "reprompt" ? T.t("Reconsider", "再考虑一下") : T.t("Open settings", "打开设置")
            action: function() { root.close(root.form === "first" ? "allow" : root.form === "reprompt" ? true : "settings") }
        }
        QelAppBarTextAction {
            objectName: "sheetSecond"
            anchors.horizontalCenter: parent.horizontalCenter
            color: Theme.qel.textSecondary
            label: root.form === "first" ? T.t("Not now", "暂时不用") : root.form === "reprompt" ? T.t("Keep denied", "保持不授权")
                 : (root.key === "files" || root.key === "photos") ? T.t("Send photos / videos from the album instead", "改用相册发送照片 / 视频") : T.t("Use QR connect instead", "改用扫码连接")
            action: function() { root.close(root.form === "first" ? "deny" : root.form === "reprompt" ? false : undefined) }
        }
        QelText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 4; font.pixelSize: 11; color: Theme.qel.textSecondary
            text: root.form === "first" ? T.t("We won’t use this permission for internet access or uploads.", "我们不会用这个权限访问互联网，也不会上传任何数据。")
                : root.form === "reprompt" ? T.t("This explanation only appears once. If you choose not to grant, we won’t bother you again.", "这个解释只会出现这一次。你选择不授权后，我们不会再反复打扰。")
                : (root.key === "files" || root.key === "photos") ? T.t("It’s fine to skip: tap “Send from album” to share photos and videos without folder access.", "不想授权也完全可以：点「改用相册发送」，只用相册也能把照片和视频发出去。")
                : T.t("It’s fine to skip: tap “Use QR connect instead” and all features still work via QR.", "不想授权也完全可以：点「改用扫码连接」，以后都走扫码，功能不受影响。")
        }
    }
}
