import QtQuick
import Corvane.Design
import Corvane.Settings

// The product, its privacy commitments, the legal texts and the diagnostics export.
Rectangle {
    id: root
    objectName: "aboutScreen"
    property bool inShell: false
    readonly property bool sideBySide: inShell && width >= 1024 - 240
    color: Theme.qel.bg
    ErrorDetailController { id: diag; onToast: (m) => QelModals.toast(m) }
    function open(route) {
        const page = QelNav.pageOf(root)
        if (page && page.navigator) page.navigator.push(route, undefined)
    }
    QelAppBar { id: bar; visible: !root.inShell; height: visible ? implicitHeight : 0; title: T.t("About", "关于"); centerTitle: true }
    Flickable {
        y: bar.height
        width: parent.width; height: parent.height - bar.height
        contentHeight: list.height + 48
        clip: true
        Column {
            id: list
            x: root.width >= 1024 ? 24 : 16; y: 16
            width: parent.width - 2 * x
            spacing: 10
            Rectangle {
                objectName: "identityCard"
                width: parent.width; height: root.sideBySide ? 112 : 176; radius: 12
                color: Theme.qelCard; border.width: Theme.light ? 1 : 0; border.color: Theme.qel.hairline
                Row {
                    visible: root.sideBySide
                    x: 24; anchors.verticalCenter: parent.verticalCenter; spacing: 20
                    BrandMark { objectName: "aboutBrandSide"; size: 64; anchors.verticalCenter: parent.verticalCenter }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter; spacing: 4
                        QelText { text: T.t("Corvane", "鸦帆"); font.pixelSize: 22; font.weight: Font.Bold }
                        QelText { text: T.t("Version 1.0.0", "版本 1.0.0（正式版）"); color: Theme.qel.textSecondary }
                    }
                }
                Column {
                    visible: !root.sideBySide
                    anchors.centerIn: parent; spacing: 8
                    BrandMark { objectName: "aboutBrandCentred"; size: 64; anchors.horizontalCenter: parent.horizontalCenter }
                    QelText { anchors.horizontalCenter: parent.horizontalCenter; text: T.t("Corvane", "鸦帆"); font.pixelSize: 22; font.weight: Font.Bold }
                    QelText { anchors.horizontalCenter: parent.horizontalCenter; text: T.t("Version 1.0.0", "版本 1.0.0（正式版）"); color: Theme.qel.textSecondary }
                }
            }
            SectionLabel { text: T.t("Privacy commitments", "隐私承诺"); strong: true }
            SettingsNavCard { title: T.t("End-to-end encryption (AES-GCM)", "端到端加密（AES-GCM）"); subtitle: T.t("Keys are negotiated between the two devices only", "密钥仅在两台设备间协商，不经过服务器") }
            SettingsNavCard { title: T.t("Local-first · no account", "本地优先 · 无需账号"); subtitle: T.t("No relay by default; turn it off for pure LAN transfer", "默认不连中继，关掉中继即纯局域网直传") }
            SectionLabel { text: T.t("Open source & license", "开源与许可"); strong: true }
            SettingsNavCard { objectName: "aboutLicense"; title: T.t("Open-source license", "开源许可"); chevron: true; action: function() { root.open("/license") } }
            SettingsNavCard { objectName: "aboutPrivacy"; title: T.t("Privacy policy", "隐私政策"); chevron: true; action: function() { root.open("/privacy") } }
            SettingsNavCard { objectName: "aboutTerms"; title: T.t("Terms of service", "服务条款"); chevron: true; action: function() { root.open("/terms") } }
            SettingsNavCard { title: T.t("Export diagnostics package", "导出诊断包"); chevron: true; action: function() { diag.exportDiagnostics() } }
            QelText { text: T.t("Protocol CRVN", "协议标识 CRVN"); font.pixelSize: 12; color: Theme.qel.textSecondary }
        }
    }
}
