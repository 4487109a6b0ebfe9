import QtQuick
import Corvane.Design
import Corvane.Settings

// What one error code means and what to do about it.
Rectangle {
    id: root
    objectName: "errorDetailScreen"
    property var code: undefined
    readonly property string shownCode: typeof code === "string" ? code : "ENGINE_BOOT"
    readonly property var info: ctl.infoFor(shownCode, T.zh)
    color: Theme.qel.bg
    ErrorDetailController { id: ctl; onToast: (m) => QelModals.toast(m) }

    function goHome() {
        const page = QelNav.pageOf(root)
        if (!page || !page.navigator) return
        if (root.width >= 600) page.navigator.pushRemovingAll("/", { tab: 0 })
        else page.navigator.pushRemovingAll("/", undefined)
    }

    QelAppBar { id: bar; title: T.t("Error details", "错误详情") }
    Flickable {
        y: bar.height
        width: parent.width; height: parent.height - bar.height - buttons.height - 32
        contentHeight: body.height + 32
        clip: true
        Column {
            id: body
            x: 24; y: 24
            width: Math.min(parent.width - 48, 640)
            spacing: 12
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 64; height: 64; radius: 32; color: Theme.qel.danger
                QelText { anchors.centerIn: parent; text: "!"; font.pixelSize: 32; font.weight: Font.Bold; color: "#FFFFFFFF" }
            }
            QelText { objectName: "errorTitle"; width: parent.width; horizontalAlignment: Text.AlignHCenter; text: root.info.title; font.pixelSize: 20; font.weight: Font.Bold; wrapMode: Text.Wrap; maximumLineCount: 3 }
            Rectangle {
                width: parent.width; height: 48; radius: 12
                color: Theme.qelCard; border.width: Theme.light ? 1 : 0; border.color: Theme.qel.hairline
                QelText { objectName: "errorCode"; x: 16; anchors.verticalCenter: parent.verticalCenter; width: parent.width - copy.width - 40; text: root.shownCode; font.family: Theme.monoFamily }
                QelAppBarTextAction { id: copy; objectName: "errorCopy"; anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; label: T.t("Copy", "复制"); action: function() { ctl.copyCode(root.shownCode) } }
            }
            SectionLabel { text: T.t("Possible causes", "可能原因") }
            Repeater { model: root.info.causes; QelText { required property string modelData; width: body.width; text: "•  " + modelData; wrapMode: Text.Wrap; maximumLineCount: 4 } }
            SectionLabel { text: T.t("Suggested actions", "建议操作") }
            Repeater { model: root.info.actions; QelText { required property string modelData; width: body.width; text: "→  " + modelData; color: Theme.qel.accent; wrapMode: Text.Wrap; maximumLineCount: 4 } }
        }
    }
    Column {
        id: buttons
        x: 24; width: parent.width - 48
        y: parent.height - height - 24
        spacing: 8
        QelPrimaryButton { expand: true; height: 48; label: T.t("Export diagnostics package", "导出诊断包"); action: function() { ctl.exportDiagnostics() } }
        QelSecondaryButton { objectName: "errorHome"; expand: true; height: 48; label: T.t("Back to home", "返回首页"); action: function() { root.goHome() } }
    }
}
