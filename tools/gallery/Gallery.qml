import QtQuick
import QtQuick.Window
import Corvane.Design
import Corvane.Shell

Window {
    id: win
    width: 1100
    height: 720
    color: Theme.qel.bg
    property string page: "shell"
    function showPage(p, lang, mode) {
        settings.locale = lang
        settings.themeMode = mode === 1 ? "light" : "dark"
        L10n.setting = lang
        Theme.mode = mode
        page = p
        loader.active = false
        loader.active = true
    }
    // What the settings screen reads of the settings, at their defaults.
    QtObject { id: settings; property string locale: "en"; property string themeMode: "light"
               property bool connectedUpdate: false; property bool connectedCrash: false
               property bool connectedAnalytics: false; property bool connectedNat: false
               property bool connectedRelay: false }
    QtObject { id: fakeControls; function isMaximized() { return false } function getAccentColor() { return 0x00D47800 } }
    Component { id: shellPage; RootContent { firstRoute: "/"; windowControls: fakeControls; appSettings: settings } }
    Component { id: phonePage; Item { RootContent { width: 420; height: parent.height; firstRoute: "/"; appSettings: settings } } }
    Component {
        id: componentsPage
        Flickable {
            contentHeight: col.height + 32
            Column {
                id: col
                x: 24; y: 24; width: 500
                spacing: 12
                SectionLabel { text: T.t("Buttons", "按钮"); strong: true; size: 14 }
                Row { spacing: 8
                    QelPrimaryButton { label: T.t("Send files", "发送文件"); action: function() {} }
                    QelSecondaryButton { label: T.t("Cancel", "取消"); action: function() {} }
                    QelDegradedButton { label: T.t("Unavailable", "不可用") }
                    QelButton { label: T.t("Disabled", "已停用"); background: Theme.qel.accent; foreground: Theme.qel.onAccent } }
                QelSearchBar { width: 300; hint: T.t("Search devices", "搜索设备") }
                QelTextField { width: 300; placeholder: T.t("Host or IP address", "主机名或 IP 地址"); radius: 4 }
                Row { spacing: 16
                    QelWinSwitch { value: true; changed: function() {} }
                    QelWinSwitch { value: false; changed: function() {} }
                    QelMacSwitch { value: true; changed: function() {} }
                    QelCheck { checked: true } QelCheck { checked: false }
                    QelFilterChip { label: T.t("Trusted", "已信任"); selected: true }
                    QelFilterChip { label: T.t("Nearby", "附近") } }
                Row { spacing: 8
                    StatusBadge { label: T.t("Discoverable", "可被发现") }
                    StatusPill { label: T.t("Granted", "已授权"); tone: "success" }
                    StatusPill { label: T.t("Denied", "已拒绝"); tone: "warning" }
                    TrustBadge { label: T.t("Trusted", "已信任") } }
                ProgressInline { value: 0.6 }
                TransferProgressBar { width: 300; value: 0.35; barHeight: 8 }
                SasCodeView { code: "K7 Q2M9" }
                QelSettingsGroup { width: 400
                    QelSettingsRow { title: T.t("Device name", "设备名称"); value: "<b>Peer's laptop</b>"; action: function() {} }
                    QelSettingsRow { title: T.t("Use relay", "使用中继"); trailing: Component { QelMacSwitch { value: true; changed: function() {} } } } }
                FileRow { width: 400; name: "holiday <i>photo</i>.JPG"; details: T.t("Today", "今天"); sizeText: "2.4 MB"; glyph: "image"; selected: true }
                FolderRow { width: 400; name: T.t("Documents", "文档"); countText: T.t("12 items", "12 项") }
                HistoryRow { width: 400; title: "report.pdf"; primaryDetail: T.t("Sent", "已发送"); secondaryDetail: "1.2 MB"; statusText: T.t("Done", "完成"); timeText: "10:24"; status: "success" }
                HintCard { width: 400; text: T.t("Both devices must be on the same network.", "两台设备需要在同一网络中。") }
                LimitWarn { width: 400; message: T.t("Some permissions denied; transfer still works", "已拒绝部分权限，仍可正常传输") }
                LimitedDiscoveryBanner { width: 400; message: T.t("Discovery is limited on this network", "此网络上的发现受限") }
                Row { spacing: 12
                    QelPlatformGlyph { os: "windows"; size: 24; color: Theme.qel.text }
                    QelPlatformGlyph { os: "android"; size: 24; color: Theme.qel.text }
                    QelPlatformGlyph { os: "linux"; size: 24; color: Theme.qel.text }
                    BrandMark { size: 32 }
                    QelWindowControls {} }
            }
            Column {
                x: 560; y: 24; width: 500; spacing: 16
                QelConfirmDialog { width: 448; title: T.t("Remove this device?", "移除此设备？"); message: T.t("It will have to pair again before it can send files.", "移除后需要重新配对才能发送文件。"); cancelLabel: T.t("Cancel", "取消"); confirmLabel: T.t("Remove", "移除"); confirmColor: Theme.qel.danger }
                Column { width: 400; spacing: 8
                    QelIosSectionHeader { title: T.t("Trusted devices", "信任设备") }
                    QelIosGroupCard { footer: T.t("Name shown to nearby devices", "附近设备看到的名称")
                        QelIosGroupRow { title: T.t("Device name", "设备名称"); value: "<b>Studio</b>"; showChevron: true; action: function() {} }
                        QelIosGroupRow { title: "Pixel 9"; subtitle: T.t("Online", "在线"); subtitleColor: Theme.qel.success
                                         showChevron: true; action: function() {}
                                         icon: Component { QelPlatformGlyph { os: "android"; size: 18; color: Theme.qel.text } } }
                        QelIosGroupRow { title: T.t("Forget", "遗忘"); destructive: true; action: function() {} } } }
                EmptyState { width: 320; icon: "history"; title: T.t("No transfers yet", "暂无传输记录"); message: T.t("Files you send or receive appear here.", "发送或接收的文件会显示在这里。"); primaryLabel: T.t("Send files", "发送文件"); primaryAction: function() {} }
                QelToastView { width: 400; message: T.t("Copied", "已复制"); lifetime: 100000; fade: 1; x: 0; y: 0 }
                QelFinderList { width: 460; leadingWidth: 0
                    columns: [{ title: T.t("Name", "名称"), flex: 3 }, { title: T.t("Size", "大小"), flex: 1, alignEnd: true }]
                    rows: [{ cells: [{ label: "a.mp4" }, { label: "3 MB", secondary: true }] }, { cells: [{ label: "b.png" }, { label: "1 MB", secondary: true }], selected: true }, { cells: [{ label: "c.txt" }, { label: "2 KB", secondary: true }] }] }
            }
        }
    }
    // A profile with large titles, for the collapsing bar.
    readonly property var largeMetrics: ({ height: 56, titleSize: 20, titleWeight: 600, actionTextSize: 14,
                                           actionTextWeight: 500, translucent: false, centerTitleWithBack: false,
                                           largeTitles: true, glyphLeading: false, glassLeadingButton: false })
    Component {
        id: sheetSample
        QelGlassSurface {
            property var modal: null
            padding: 0
            implicitHeight: sampleCol.implicitHeight + 40
            Column {
                id: sampleCol
                x: 20; y: 20; width: parent.width - 40; spacing: 12
                QelText { text: T.t("Pair device", "配对设备"); font.pixelSize: 17; font.weight: Font.DemiBold }
                QelText { text: "Desk <b>2</b>"; font.weight: Font.DemiBold }
                Rectangle { width: parent.width; height: 88; radius: 12; color: Theme.qel.bg
                    SasCodeView { anchors.centerIn: parent; code: "482913" } }
                QelPrimaryButton { width: parent.width; height: 48; label: T.t("Confirm", "确认"); action: function() {} }
            }
        }
    }
    Component {
        id: chromePage
        Row {
            x: 16; y: 24; spacing: 16
            Repeater {
                model: [0, 30, 60]
                Rectangle {
                    id: frame
                    required property var modelData
                    width: 200; height: 320; clip: true
                    color: Theme.qel.bg; border.width: 1; border.color: Theme.qel.hairline
                    QelScrollCollapse { id: collapse; Component.onCompleted: setOffset(frame.modelData) }
                    Column {
                        x: 16; y: 56 + 8 - Math.min(frame.modelData, 48); width: parent.width - 32; spacing: 8
                        QelLargeTitle { title: T.t("Devices", "设备"); collapse: collapse }
                        Repeater { model: 4
                            Rectangle { width: parent.width; height: 48; radius: 8; color: Theme.qelCard
                                        border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline } }
                    }
                    QelAppBar { title: T.t("Devices", "设备"); large: true; collapse: collapse; metrics: win.largeMetrics
                                backHandler: function() {} }
                }
            }
            Item {
                width: 420; height: 640; clip: true
                Rectangle { anchors.fill: parent; color: Theme.qel.bg; border.width: 1; border.color: Theme.qel.hairline }
                QelModalPage { sheet: true; barrierDismissible: true; content: sheetSample }
            }
        }
    }
    Loader {
        id: loader
        anchors.fill: parent
        sourceComponent: win.page === "shell" ? shellPage : win.page === "phone" ? phonePage
                       : win.page === "chrome" ? chromePage : componentsPage
    }
}
