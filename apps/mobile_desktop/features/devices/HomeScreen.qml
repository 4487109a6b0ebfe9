import QtQuick
import QtQuick.Controls
import Corvane.Design
import Corvane.Context
import Corvane.Devices

// Tab 0: this device, the nearby and offline trusted devices, discovery
// status, quick actions and the drop zone.
Rectangle {
    id: root
    readonly property string screenName: "/devices"
    property bool inShell: false
    readonly property bool wide: width >= 600
    readonly property alias controller: home
    readonly property var openHistory: {
        const sel = QelNav.maybeSelect(root)
        return sel ? function() { sel(2) } : null
    }
    color: Theme.qel.bg

    HomeController { id: home }
    Component.onCompleted: home.start()

    function navigator() { const p = QelNav.pageOf(root); return p ? p.navigator : null }
    function push(name, arg) { const n = navigator(); return n ? n.push(name, arg) : null }
    function toast(text) { QelModals.toast(text) }
    // Names the send control of the layout shown: "Send files" below the
    // list on a phone, "Choose files to send" in the wide layout.
    function selectionToast(name) {
        toast(wide ? T.t("Selected %1 — choose files to send below", "已选择 %1，点下方「选择文件发送」").arg(name)
                   : T.t("Selected %1 — tap Send below", "已选择 %1，点下方发送文件").arg(name))
    }

    readonly property var sendAction: home.canSend
        ? function() { root.push("/files", home.selectedPeerId.length > 0 ? home.selectedPeerId : undefined) } : null

    function onPeerTap(device) {
        const trusted = home.selectPeer(device.id)
        if (trusted) {
            selectionToast(device.name)
            push("/files", device.id)
            return
        }
        if (wide) {
            push("/pairing", { peerId: device.id, peerName: device.name, peerFingerprint: device.fingerprintSuffix,
                               autoConfirm: true,
                               onResult: function(r) {
                                   // The pairing screen answers as it goes, also when it goes after home.
                                   if (home) home.pairingFinished(device.id, device.name, !!(r && r.kind === "QrPairingResult"))
                               } })
        } else {
            PairingSheets.showPairingSheet(device).then(function(ok) { home.pairingFinished(device.id, device.name, ok === true) })
        }
    }
    function scanQr() {
        push("/qr", DevicesRoutes.qrConnectArgs("scan", function(r) {
            if (r && r.kind === "QrPairingResult" && r.peerId) home.qrPairingFinished(r.peerId, r.peerName || "")
        }))
    }
    function showQr() { push("/qr", DevicesRoutes.qrConnectArgs("show")) }
    function dropFiles(peerId, paths) { push("/files", DevicesRoutes.fileSelectArgs(peerId, paths)) }

    Connections {
        target: home
        function onPaired(peerId, name) { root.selectionToast(name) }
        function onQrPaired(peerId, name) {
            QelModals.showQelModal(successDialog, 400, { barrierDismissible: false, properties: { peerName: name } })
                .then(function(v) { if (v === true) root.push("/files", peerId) })
        }
    }

    Component {
        id: successDialog
        QelGlassSurface {
            id: dlg
            property var modal: null
            property string peerName
            padding: 0
            implicitHeight: col.implicitHeight + 48
            Column {
                id: col
                x: 24; y: 24; width: parent.width - 48; spacing: 12
                QelSemanticIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "success"; size: 40; color: Theme.qel.success }
                QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: T.t("Connection successful", "连接成功"); font.pixelSize: 17; font.weight: Font.DemiBold }
                QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 3; color: Theme.qel.textSecondary
                          text: T.t("A secure connection with %1 is ready. Send files now?", "已与 %1 建立安全连接。现在发送文件吗？").arg(dlg.peerName) }
                Row {
                    width: parent.width; spacing: 12
                    QelSecondaryButton { width: (parent.width - 12) / 2; height: 44; label: T.t("Later", "稍后发送"); action: function() { dlg.modal.close(false) } }
                    QelPrimaryButton { width: (parent.width - 12) / 2; height: 44; label: T.t("Send now", "立即发送"); action: function() { dlg.modal.close(true) } }
                }
            }
        }
    }

    function subtitleFor(d, wideCard, offline) {
        if (offline) return (wideCard ? T.t("Trusted", "已信任") : T.t("Paired", "已配对")) + " · " + T.t("Offline", "离线")
        if (d.trusted) return (wideCard ? T.t("Trusted", "已信任") : T.t("Paired", "已配对")) + " · " + T.t("Online", "在线")
        return wideCard ? T.t("Unverified", "待验证") + " · " + T.t("Online", "在线")
                        : T.t("New device", "新设备") + " · " + T.t("Unverified", "待验证")
    }

    // ---- wide layout ----
    Flickable {
        id: wideView
        visible: root.wide
        anchors.fill: parent
        contentHeight: wideCol.implicitHeight + 24
        clip: true
        ScrollBar.vertical: ScrollBar {}
        readonly property real gutter: Theme.pageGutter(root.width)
        Column {
            id: wideCol
            x: wideView.gutter; width: root.width - 2 * wideView.gutter
            spacing: 16
            topPadding: 16
            Row {
                width: parent.width - Theme.winCtlContentInset(root.width) * (root.inShell ? 0 : 1)
                height: 40
                spacing: 16
                QelText { anchors.verticalCenter: parent.verticalCenter; font.pixelSize: 15; font.weight: Font.DemiBold
                          text: (home.deviceCount === 1 ? T.t("1 device found · Local mode", "已发现 1 台设备 · 本地模式")
                                                : T.t("%1 devices found · Local mode", "已发现 %1 台设备 · 本地模式").arg(home.deviceCount)) }
                QelText { anchors.verticalCenter: parent.verticalCenter; text: T.t("View all", "查看全部"); color: Theme.qel.accent
                          QelFocusArea { objectName: "viewAllWide"; anchors.fill: parent; anchors.margins: -4; radius: 4
                                         accessibleName: parent.text; action: function() { root.push("/devices/all") } } }
                Item { width: 1; height: 1 }
                QelAppBarTextAction { anchors.verticalCenter: parent.verticalCenter; label: T.t("Show my QR", "显示我的二维码"); action: root.showQr }
                QelAppBarTextAction { anchors.verticalCenter: parent.verticalCenter; label: T.t("Scan QR", "扫码连接"); action: root.scanQr }
            }
            Flow {
                id: grid
                width: parent.width
                spacing: 16
                readonly property real cardWidth: (width - 16) / 2
                Repeater {
                    model: home.shownDevices
                    PeerDeviceCard {
                        required property var modelData
                        objectName: "peer-wide-" + modelData.stableKey
                        width: grid.cardWidth; wide: true; device: modelData; trusted: modelData.trusted
                        selected: modelData.id === home.selectedPeerId
                        subtitle: root.subtitleFor(modelData, true, false)
                        tapAction: function() { root.onPeerTap(modelData) }
                    }
                }
                Repeater {
                    model: home.offlineTrusted
                    PeerDeviceCard {
                        required property var modelData
                        objectName: "offline-wide-" + modelData.id
                        width: grid.cardWidth; wide: true; device: modelData; trusted: true; offline: true
                        // Written out: a binding that calls the screen's own
                        // functions fails while the screen is torn down.
                        subtitle: T.t("Trusted", "已信任") + " · " + T.t("Offline", "离线")
                    }
                }
                HomeDropZone {
                    objectName: "dropZone"
                    width: grid.cardWidth
                    selectedPeerId: home.selectedPeerId
                    sendAction: root.sendAction
                    dropAction: root.dropFiles
                }
            }
            QelText { text: T.t("Nothing goes through a server, and no account is required.", "不经过任何服务器，也不需要注册账号。"); color: Theme.qel.textSecondary; font.pixelSize: 12 }
            QelPrimaryButton { width: 240; height: 48; radius: 12; label: T.t("Choose files to send", "选择文件发送"); action: root.sendAction
                               opacity: action ? 1 : 0.5 }
            Rectangle {
                width: parent.width; height: 120; radius: 12; color: Theme.qelCard
                border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                Column {
                    x: 16; y: 16; width: parent.width - 32; spacing: 8
                    QelText { text: T.t("Quick send", "快速发送"); font.pixelSize: 15; font.weight: Font.DemiBold }
                    QelText { width: parent.width; wrapMode: Text.Wrap; maximumLineCount: 3; color: Theme.qel.textSecondary; font.pixelSize: 13
                              text: T.t("Drop files on the area above to start, or choose files from the system file picker.", "选好文件后直接拖到上方虚线区即可开始；也可以点「选择文件发送」从系统文件管理器挑。") }
                }
            }
            QelText { text: T.t("Recent transfers", "最近传输"); font.pixelSize: 15; font.weight: Font.DemiBold }
            QelText { visible: home.recent.length === 0; text: T.t("No transfers yet", "暂无传输记录"); color: Theme.qel.textSecondary }
            Flow {
                width: parent.width; spacing: 16
                Repeater {
                    model: home.recent
                    Rectangle {
                        required property var modelData
                        width: (wideCol.width - 16) / 2; height: 64; radius: 12; color: Theme.qelCard
                        border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                        Column {
                            x: 16; anchors.verticalCenter: parent.verticalCenter; width: parent.width - 32; spacing: 2
                            QelText { width: parent.width; text: modelData.line; font.weight: Font.DemiBold }
                            QelText { width: parent.width; font.pixelSize: 12; color: Theme.qel.textSecondary
                                      text: [modelData.peerName,
                                             T.zh ? modelData.outcomeZh : modelData.outcomeEn,
                                             modelData.time].join(" · ") }
                        }
                        QelFocusArea { anchors.fill: parent; radius: 12; accessibleName: modelData.line; action: root.openHistory }
                    }
                }
            }
        }
    }

    // ---- narrow layout ----
    Item {
        visible: !root.wide
        anchors.fill: parent
        Rectangle {
            id: topBar
            width: parent.width; height: 56; color: Theme.qel.bg
            Row {
                x: 16; anchors.verticalCenter: parent.verticalCenter; spacing: 10
                BrandMark { size: 28; anchors.verticalCenter: parent.verticalCenter }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    QelText { text: T.t("Corvane", "鸦帆"); font.pixelSize: 17; font.weight: Font.DemiBold }
                    QelText { text: home.ready ? T.t("Ready", "已就绪") : T.t("Idle", "未发现"); font.pixelSize: 12; color: Theme.qel.textSecondary }
                }
            }
            QelHeaderIconButton { anchors.right: parent.right; anchors.rightMargin: 12 + Math.max(0, Theme.winCtlContentInset(root.width)); anchors.verticalCenter: parent.verticalCenter
                                  icon: "assets/icons/ui/pair-qr.svg"; iconSize: 20; semanticLabel: T.t("Show my QR", "显示我的二维码"); tooltip: semanticLabel; action: root.showQr }
        }
        Flickable {
            anchors.top: topBar.bottom; anchors.bottom: parent.bottom; width: parent.width
            contentHeight: narrowCol.implicitHeight + 24
            clip: true
            Column {
                id: narrowCol
                x: 16; width: parent.width - 32; spacing: 12; topPadding: 8
                LimitWarn { visible: !AppContext.engineAvailable; width: parent.width; iconName: "warning"; tone: Theme.qel.warning
                            message: T.t("Mock engine — LAN transfer unavailable", "当前为模拟引擎 — 无法局域网互传") }
                Rectangle {
                    width: parent.width; height: 72; radius: 12; color: Theme.qelCard
                    border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                    QelPlatformGlyph { id: selfGlyph; x: 16; anchors.verticalCenter: parent.verticalCenter; size: 28; os: home.selfPlatform; hintName: home.selfName; color: Theme.qel.text }
                    Column {
                        anchors.left: selfGlyph.right; anchors.leftMargin: 12; anchors.right: selfBadge.left; anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        QelText { text: T.t("This device", "本机设备"); font.weight: Font.DemiBold }
                        QelText { width: parent.width; font.pixelSize: 12; color: Theme.qel.textSecondary
                                  text: [home.selfName.length > 0 ? home.selfName : T.t("Corvane", "鸦帆"), "CRVN:" + home.engineFingerprint,
                                         home.running ? T.t("Online", "在线") : T.t("Limited discovery", "受限发现")].join(" · ") }
                    }
                    QelText { id: selfBadge; anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter
                              text: T.t("This device", "本机"); font.pixelSize: 12; color: Theme.qel.accent }
                }
                Column {
                    visible: home.scanning; width: parent.width; spacing: 6
                    Row { width: parent.width; spacing: 8
                        StatusBadge { status: "discoverable"; label: T.t("Discovering", "发现中") }
                        ProgressInline { width: parent.width - 120; anchors.verticalCenter: parent.verticalCenter } }
                    QelText { text: T.t("Discovering nearby devices…", "正在发现附近设备…"); font.pixelSize: 12; color: Theme.qel.textSecondary }
                }
                Rectangle {
                    visible: home.liveTransfer.percent !== undefined
                    width: parent.width; height: 76; radius: 12; color: Theme.qelCard
                    Column { x: 16; y: 12; width: parent.width - 32; spacing: 6
                        QelText { text: T.t("Transferring · %1%", "传输中 · %1%").arg(home.liveTransfer.percent); font.weight: Font.DemiBold }
                        QelText { width: parent.width; text: home.liveTransfer.peerName || ""; font.pixelSize: 12; color: Theme.qel.textSecondary }
                        ProgressInline { width: parent.width; value: home.liveTransfer.progress || 0 } }
                    QelFocusArea { anchors.fill: parent; radius: 12; accessibleName: T.t("Transferring · %1%", "传输中 · %1%").arg(home.liveTransfer.percent)
                                   action: function() { root.push("/transfer") } }
                }
                // Limited discovery, or the scan window ended empty.
                Column {
                    visible: (home.limited || home.scanEndedEmpty) && home.deviceCount === 0
                    width: parent.width; spacing: 12
                    LimitedDiscoveryBanner { width: parent.width; message: T.t("Can't auto-discover (isolated network or local network not granted)", "无法自动发现设备（可能为隔离网络或未完成本地网络授权）") }
                    QelPrimaryButton { width: parent.width; height: 48; label: T.t("Scan QR", "扫码连接"); action: root.scanQr }
                    QelSecondaryButton { width: parent.width; height: 48; label: T.t("Manual connect", "手动连接"); action: function() { root.push("/manual") } }
                    EmptyState { width: parent.width; icon: "cloud-off"; title: T.t("No auto-discovered devices", "附近没有自动发现的设备")
                                 message: T.t("Scan a QR code or connect manually. Hotel Wi-Fi may require QR pairing.", "可扫码或手动连接。酒店网络可能需要扫码配对。")
                                 primaryLabel: T.t("Retry", "重试"); primaryAction: function() { if (!home.retrying) home.retryDiscovery() } }
                }
                Column {
                    visible: !((home.limited || home.scanEndedEmpty) && home.deviceCount === 0)
                    width: parent.width; spacing: 8
                    Item { width: parent.width; height: 24
                        QelText { text: T.t("Nearby devices", "附近设备"); font.weight: Font.DemiBold; anchors.verticalCenter: parent.verticalCenter }
                        Row { anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; spacing: 12
                            QelText { text: T.t("%1", "%1 台").arg(home.deviceCount); color: Theme.qel.textSecondary }
                            QelText { text: T.t("View all", "查看全部"); color: Theme.qel.accent
                                      QelFocusArea { objectName: "viewAll"; anchors.fill: parent; anchors.margins: -4; radius: 4
                                                     accessibleName: parent.text; action: function() { root.push("/devices/all") } } } } }
                    QelText { visible: home.deviceCount === 0; text: T.t("No nearby devices", "未发现附近设备"); color: Theme.qel.textSecondary }
                    Repeater {
                        model: home.shownDevices
                        PeerDeviceCard {
                            required property var modelData
                            objectName: "peer-" + modelData.stableKey
                            width: narrowCol.width; device: modelData; trusted: modelData.trusted
                            selected: modelData.id === home.selectedPeerId
                            subtitle: root.subtitleFor(modelData, false, false)
                            badge: modelData.trusted ? T.t("Trusted", "已信任") : T.t("Unverified", "待验证")
                            tapAction: function() { root.onPeerTap(modelData) }
                        }
                    }
                    Repeater {
                        model: home.offlineTrusted
                        PeerDeviceCard {
                            required property var modelData
                            objectName: "offline-trusted-" + modelData.id
                            width: narrowCol.width; device: modelData; trusted: true; offline: true
                            subtitle: T.t("Paired", "已配对") + " · " + T.t("Offline", "离线")
                            badge: T.t("Offline", "离线")
                        }
                    }
                    QelText { text: T.t("Quick actions", "快速操作"); font.weight: Font.DemiBold; topPadding: 8 }
                    Row {
                        id: quick
                        width: parent.width; spacing: 8
                        readonly property real tileWidth: (width - 24) / 4
                        // The tiles stay while the engine state changes (a
                        // click is never lost to a rebuild); only what each
                        // runs follows it.
                        // The model holds no text either, so a change of
                        // language relabels the tiles instead of making new
                        // ones (which, while the screen is torn down, would
                        // call into a screen that is going).
                        Repeater {
                            model: [ { key: "scan", icon: "lan" }, { key: "manual", icon: "pair-sas" },
                                     { key: "qr", icon: "pair-qr" }, { key: "history", icon: "history" } ]
                            Rectangle {
                                id: tile
                                required property var modelData
                                readonly property string label: ({ scan: T.t("Scan nearby", "扫描附近"), manual: T.t("Manual connect", "手动连接"),
                                                                   qr: T.t("Scan QR", "扫码连接"), history: T.t("History", "传输记录") })[modelData.key]
                                // Read, not called: while the screen is torn
                                // down its functions cannot be called.
                                readonly property var act: modelData.key === "scan" ? (home && home.retrying ? null : tile.retryScan)
                                                         : modelData.key === "manual" ? tile.manualConnect
                                                         : !root ? null : modelData.key === "qr" ? root.scanQr : root.openHistory
                                function retryScan() { home.retryDiscovery() }
                                function manualConnect() { root.push("/manual") }
                                width: quick.tileWidth; height: 88; radius: 12; color: Theme.qelCard
                                opacity: act ? 1 : 0.5
                                Column { anchors.centerIn: parent; spacing: 6; width: parent.width - 8
                                    QelUiIcon { anchors.horizontalCenter: parent.horizontalCenter; name: modelData.icon; size: 24; color: Theme.qel.accent }
                                    QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: tile.label; font.pixelSize: 12; wrapMode: Text.Wrap; maximumLineCount: 2 } }
                                QelFocusArea { objectName: "quick-" + modelData.key; anchors.fill: parent; radius: 12
                                               accessibleName: tile.label; action: typeof tile.act === "function" ? tile.act : null }
                            }
                        }
                    }
                    Row { anchors.horizontalCenter: parent.horizontalCenter; spacing: 6; topPadding: 8
                        QelUiIcon { name: "lock"; size: 14; color: Theme.qel.textSecondary; anchors.verticalCenter: parent.verticalCenter }
                        QelText { text: T.t("Local direct · E2EE · Zero servers", "本地直连 · 端到端加密 · 零服务器"); font.pixelSize: 12; color: Theme.qel.textSecondary } }
                    QelPrimaryButton { width: parent.width; height: 48; label: T.t("Send files", "发送文件") + " →"; action: root.sendAction; opacity: action ? 1 : 0.5 }
                }
            }
        }
    }
}
