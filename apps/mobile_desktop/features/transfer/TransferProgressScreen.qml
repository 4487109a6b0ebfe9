import QtQuick
import Corvane.Design
import Corvane.Context
import Corvane.Transfer

// The current transfer in full: its own 250 ms reading, whole-transfer
// controls, and where a completed receive was saved.
Rectangle {
    id: root
    color: Theme.qel.bg
    property alias controller: ctl
    property alias view: tv
    readonly property var session: AppContext.engineSession

    function navigator() { const p = QelNav.pageOf(root); return p ? p.navigator : null }
    function leave() { const n = navigator(); if (n) n.maybePop() }
    function toShell(tab) { const n = navigator(); if (n) n.pushRemovingAll("/", tab) }
    function confirmCancel() { TransferLabels.confirmCancel(function() { ctl.cancel() }) }
    function openFile(path) {
        const go = function() {
            // The launcher starts off the UI thread; its answer comes back here.
            TransferFiles.open(path, function(opened) { if (!opened) QelModals.toast(T.t("Open file", "打开文件")) }, root)
        }
        // Whether the file can run programs may take reading it: asked off
        // the UI thread, answered while this screen is still shown.
        TransferFiles.checkLaunchable(path, function(launchable) {
            if (launchable)
                QelModals.confirm(T.t("This file can run programs on this computer. Open it only if you trust the sender.", "此文件可在本机运行程序。仅在信任发送方时打开。"),
                                  T.t("Close", "关闭"), Theme.qel.danger, T.t("Open anyway", "仍然打开"),
                                  T.t("Open a program?", "打开程序？")).then(function(yes) { if (yes) go() })
            else go()
        }, root)
    }
    // The listed device this transfer is with: by its fingerprint, else by name.
    readonly property var peerDevice: {
        const devs = session ? session.devices : null
        if (!devs) return null
        const fp = tv.peerFingerprint
        const name = tv.peerName
        let byName = null
        for (let i = 0; i < devs.count; ++i) {
            const d = devs.get(i)
            if (fp.length > 0 && d.fingerprintSuffix === fp) return d
            if (!byName && name.length > 0 && d.name === name) byName = d
        }
        return byName
    }
    readonly property string peerOs: peerDevice && peerDevice.os ? peerDevice.os : ""
    // As history offers it: pairing again with the device that refused.
    function pairAgain() {
        const n = navigator()
        const d = peerDevice
        if (n && d) n.push("/pairing", { peerId: d.id, peerName: d.name })
    }

    TransferProgressController { id: ctl; objectName: "progressController"; onCancelDone: root.leave() }
    // Followed as a source, not bound through script: a binding would copy
    // the snapshot (every path and name of the batch) into script values
    // at each poll, left for the collector to free.
    TransferView { id: tv; source: ctl }
    Component.onCompleted: ctl.start()
    Component.onDestruction: ctl.stop()

    Rectangle {
        id: titleBar
        width: parent.width; height: Theme.appBar.height + QelChrome.topInset; color: Theme.qel.bg
        QelWindowDragRegion { anchors.fill: parent
            QelText { anchors.centerIn: parent; text: T.t("Transferring", "传输中"); font.pixelSize: Theme.appBar.titleSize; font.weight: Theme.appBar.titleWeight } }
    }

    Item {
        anchors.top: titleBar.bottom; anchors.bottom: parent.bottom; anchors.left: parent.left; anchors.right: parent.right
        anchors.margins: Theme.pageGutter(root.width)
        readonly property real colWidth: Math.min(width, 560)

        // Preparing
        Column {
            visible: ctl.view === "preparing"
            anchors.centerIn: parent; width: parent.colWidth; spacing: 16
            ProgressInline { anchors.horizontalCenter: parent.horizontalCenter }
            QelText { objectName: "preparingText"; width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
                text: tv.retrying ? T.t("The other device is unreachable — trying again…", "无法连接对方设备，正在重试…")
                                  : T.t("Setting up encrypted channel…", "正在建立加密通道…") }
            QelSecondaryButton { width: parent.width; height: 48; label: T.t("Cancel", "取消"); action: function() { root.confirmCancel() } }
        }

        // Active
        Column {
            objectName: "activeView"
            visible: ctl.view === "active"
            anchors.horizontalCenter: parent.horizontalCenter; width: parent.colWidth; spacing: 14
            Rectangle {
                width: parent.width; height: 72; radius: 12
                color: Theme.qelCard; border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                Row { x: 16; anchors.verticalCenter: parent.verticalCenter; spacing: 12; width: parent.width - 32
                    Rectangle { width: 40; height: 40; radius: 20; color: Theme.qel.accent
                        QelPlatformGlyph { anchors.centerIn: parent; size: 22; os: root.peerOs; hintName: tv.peerName; color: Theme.qel.onAccent } }
                    QelText { anchors.verticalCenter: parent.verticalCenter; width: parent.width - 64 - trusted.width
                        text: tv.peerName.length > 0 ? tv.peerName : T.t("Unknown device", "未知设备"); font.pixelSize: 15; font.weight: Font.DemiBold }
                    TrustBadge { id: trusted; anchors.verticalCenter: parent.verticalCenter; label: T.t("Trusted", "已信任") } }
            }
            // A batch is named by its file count and total, its first files
            // below; a single file by its name. Never a bare number.
            QelText { objectName: "activeFile"; width: parent.width; elide: Text.ElideMiddle
                readonly property string files: tv.fileCount <= 1 && tv.activeFileName.length > 0 ? tv.activeFileName
                    : T.zh ? tv.fileCount + " 个文件" : tv.fileCount + (tv.fileCount === 1 ? " file" : " files")
                text: tv.totalBytes > 0 ? files + " · " + tv.totalText : T.t("Unknown file", "未知文件") }
            QelText { objectName: "firstNames"; width: parent.width; elide: Text.ElideMiddle
                visible: tv.fileCount > 1 && tv.firstNames.length > 0; font.pixelSize: 13; color: Theme.qel.textSecondary
                text: tv.firstNames.join(T.zh ? "、" : ", ") + (tv.fileCount > tv.firstNames.length ? " …" : "") }
            TransferProgressBar { width: parent.width; barHeight: 8; value: tv.progress; color: tv.paused ? Theme.qel.warning : Theme.qel.accent }
            Item { width: parent.width; height: 20
                QelText { anchors.left: parent.left; text: tv.percent + "%"; font.weight: Font.DemiBold }
                QelText { objectName: "speedText"; anchors.horizontalCenter: parent.horizontalCenter; color: Theme.qel.textSecondary
                    text: tv.paused ? T.t("Paused — resume supported", "已暂停，可续传")
                        : tv.rateStale ? T.t("Waiting for the other device", "等待对方设备") : tv.progressSpeed }
                // No time left until there is one to tell.
                QelText { objectName: "etaText"; anchors.right: parent.right; color: Theme.qel.textSecondary
                    visible: tv.progressEta !== "—"
                    text: T.zh ? "剩余约 " + tv.progressEta : "~" + tv.progressEta + " left" } }
            QelText { visible: tv.queuedFileCount > 0; width: parent.width; color: Theme.qel.textSecondary
                text: T.zh ? "已加入队列：还有 " + tv.queuedFileCount + " 批待传" : "Queued: " + tv.queuedFileCount + " batch(es) waiting" }
            QelPrimaryButton { objectName: "pauseResume"; width: parent.width; height: 48
                label: tv.paused ? T.t("Resume transfer", "继续传输") : T.t("Pause transfer", "暂停传输")
                action: function() { if (tv.paused) ctl.resume(); else ctl.pause() } }
            QelSecondaryButton { objectName: "cancelTransfer"; width: parent.width; height: 48; label: T.t("Cancel transfer", "取消传输"); action: function() { root.confirmCancel() } }
            QelAppBarTextAction { anchors.horizontalCenter: parent.horizontalCenter; label: T.t("Send to background", "转入后台继续传输"); action: function() { root.leave() } }
        }

        // Completed
        Column {
            objectName: "completedView"
            visible: ctl.view === "completed"
            anchors.horizontalCenter: parent.horizontalCenter; width: parent.colWidth; spacing: 12
            readonly property bool clean: tv.failedFileCount === 0
            Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 72; height: 72; radius: 36
                color: Theme.withAlpha(parent.clean ? Theme.qel.success : Theme.qel.warning, 0.15)
                QelSemanticIcon { anchors.centerIn: parent; size: 40; name: parent.parent.clean ? "success" : "error"
                    color: parent.parent.clean ? Theme.qel.success : Theme.qel.warning } }
            QelText { objectName: "completedTitle"; width: parent.width; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 18; font.weight: Font.DemiBold
                text: parent.clean ? T.t("Transfer complete", "传输完成") : T.t("Transfer finished with failed files", "传输结束，部分文件失败") }
            QelText { visible: parent.clean; width: parent.width; horizontalAlignment: Text.AlignHCenter; color: Theme.qel.success
                text: T.t("Integrity verified", "完整性校验通过") }
            QelText { objectName: "savedTo"; visible: ctl.savedToLabel.length > 0; width: parent.width; wrapMode: Text.WrapAnywhere; maximumLineCount: 3
                horizontalAlignment: Text.AlignHCenter
                text: T.zh ? "已保存至：" + ctl.savedToLabel : "Saved to " + ctl.savedToLabel }
            QelText { visible: ctl.saveNote.length > 0; width: parent.width; wrapMode: Text.Wrap; maximumLineCount: 4; horizontalAlignment: Text.AlignHCenter
                color: ctl.saveNote === "inbox" ? Theme.qel.textSecondary : Theme.qel.warning
                text: ctl.saveNote === "selectedFailed" ? T.t("Couldn't save to the selected folder. Received files remain in the app inbox.", "无法保存到所选位置，接收文件仍保留在应用收件箱。")
                        + (ctl.saveFailureReason.length > 0 ? (T.zh ? "" : " ") + ctl.saveFailureReason : "")
                    : ctl.saveNote === "fallback" ? T.t("The selected receive location was unavailable. Files were saved to the default location; re-select it in Settings → Receive location.", "所选接收位置不可用，已保存到默认接收位置；可到 设置 → 接收位置 重新选择。")
                    : T.t("Other files remain in the app receive folder (inbox).", "其他文件仍在应用接收目录（inbox）中，可用「打开文件」查看。") }
            QelText { visible: tv.failedFileCount > 0; width: parent.width; horizontalAlignment: Text.AlignHCenter; color: Theme.qel.warning
                text: T.zh ? "部分文件失败：" + tv.failedFileCount + " 个未成功" : tv.failedFileCount + " file(s) failed in this batch" }
            QelText { visible: tv.sessionFileCount >= 2 || tv.fileCount >= 2; width: parent.width; horizontalAlignment: Text.AlignHCenter; color: Theme.qel.textSecondary
                readonly property int n: tv.sessionFileCount > 0 ? tv.sessionFileCount : tv.fileCount
                text: T.zh ? "本会话 " + n + " 个文件" : n + " files in this session" }
            QelPrimaryButton { visible: ctl.openPath.length > 0; width: parent.width; height: 48; label: T.t("Open file", "打开文件"); action: function() { root.openFile(ctl.openPath) } }
            QelPrimaryButton { width: parent.width; height: 48; label: T.t("View history", "查看历史"); action: function() { root.toShell(2) } }
            QelSecondaryButton { width: parent.width; height: 48; label: T.t("Back to home", "返回首页"); action: function() { root.toShell(0) } }
        }

        // Failed
        Column {
            objectName: "failedView"
            visible: ctl.view === "failed"
            anchors.centerIn: parent; width: parent.colWidth; spacing: 14
            Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 72; height: 72; radius: 36; color: Theme.withAlpha(Theme.qel.danger, 0.15)
                QelSemanticIcon { anchors.centerIn: parent; size: 40; name: "error"; color: Theme.qel.danger } }
            QelText { objectName: "failedTitle"; width: parent.width; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 18; font.weight: Font.DemiBold; text: T.t("Transfer failed", "传输失败") }
            // Why, as far as this side can tell: the receiver unreachable, or
            // (receiving) the sender stopped or the link was lost.
            QelText { objectName: "failedReason"; visible: text.length > 0; width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 3
                color: Theme.qel.textSecondary; text: tv.outcome.length > 0 ? tv.outcomeLabel(T.zh) : "" }
            // Only the sender can send again; a receiver waits for it.
            QelPrimaryButton { objectName: "failedRetry"; visible: !tv.inbound; width: parent.width; height: 48; label: T.t("Retry", "重试")
                action: function() { const n = root.navigator(); if (!n) return; if (tv.lastReceivePath.length > 0) n.pushRemovingAll("/", 0); else n.replace("/files") } }
            QelPrimaryButton { visible: tv.inbound; width: parent.width; height: 48; label: T.t("Back to home", "返回首页"); action: function() { root.leave() } }
            QelSecondaryButton { width: parent.width; height: 48; label: T.t("View details", "查看详情")
                action: function() { const n = root.navigator(); if (n) n.push("/error", "E_TRANSFER_FAILED") } }
        }

        // Canceled
        Column {
            objectName: "canceledView"
            visible: ctl.view === "canceled"
            anchors.centerIn: parent; width: parent.colWidth; spacing: 14
            Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 72; height: 72; radius: 36; color: Theme.withAlpha(Theme.qel.textSecondary, 0.15)
                QelSemanticIcon { anchors.centerIn: parent; size: 40; name: "neutral"; color: Theme.qel.textSecondary } }
            // Who ended it, or that the receiver would not take it.
            QelText { objectName: "canceledTitle"; width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 3; font.pixelSize: 18; font.weight: Font.DemiBold
                text: tv.outcome.length > 0 ? tv.outcomeLabel(T.zh) : T.t("Canceled", "已取消") }
            QelText { objectName: "canceledHint"; visible: text.length > 0; width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 4
                color: Theme.qel.textSecondary; text: tv.outcome.length > 0 ? tv.outcomeHint(T.zh) : "" }
            readonly property bool pairAgain: tv.asksToPairAgain && root.peerDevice !== null
            QelPrimaryButton { objectName: "pairAgain"; visible: parent.pairAgain; width: parent.width; height: 48
                label: T.t("Pair again", "重新配对"); action: function() { root.pairAgain() } }
            QelPrimaryButton { visible: !parent.pairAgain; width: parent.width; height: 48; label: T.t("Back to home", "返回首页"); action: function() { root.leave() } }
            QelSecondaryButton { visible: parent.pairAgain; width: parent.width; height: 48; label: T.t("Back to home", "返回首页"); action: function() { root.leave() } }
        }
    }
}
