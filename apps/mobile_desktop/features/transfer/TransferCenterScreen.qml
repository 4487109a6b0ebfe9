import QtQuick
import Corvane.Design
import Corvane.Context
import Corvane.Transfer

// The overview of the engine's current transfer, from the session's latest
// snapshot: desktop (1024 and wider), tablet (600 and wider) and phone forms.
Rectangle {
    id: root
    property bool inShell: false
    readonly property string screenName: "/transfer-center"
    color: Theme.qel.bg
    readonly property var session: AppContext.engineSession
    readonly property string layout: width >= 1024 ? "desktop" : width >= 600 ? "tablet" : "phone"
    property alias view: tv
    TransferView { id: tv; source: root.session ? root.session : null }

    // Rows and their counts come from the view, derived once per snapshot.
    readonly property TransferRowModel rows: tv.centreModel
    readonly property int doneRows: rows.doneCount
    // The files the engine counts as failed: a batch that stopped part way
    // (the sender gone, the link lost) failed no file, its rows say why it
    // stopped. Without a snapshot, the rows that say failed.
    readonly property int failedCount: tv.hasSnapshot ? tv.failedFileCount : rows.failedCount
    readonly property string eta: TransferLabels.eta(tv)
    // How the shown batch ended short, once it has (who canceled, who
    // declined). A file that failed in a batch that completed failed on its
    // own: the batch's end says nothing of it.
    readonly property bool endedShort: tv.outcome.length > 0 && tv.outcome !== "completed"
    // The texts read the outcome itself, not endedShort: a batch that ends
    // short right after another (no poll saw it under way) leaves endedShort
    // true throughout, and its texts must not stay the earlier batch's.
    readonly property string ended: tv.outcome.length > 0 && tv.outcome !== "completed" ? tv.outcomeLabel(T.zh) : ""
    readonly property string endedBrief: tv.outcome.length > 0 && tv.outcome !== "completed" ? tv.outcomeBrief(T.zh) : ""
    function navigator() { const p = QelNav.pageOf(root); return p ? p.navigator : null }
    TransferActions { id: actions; objectName: "actions"; onCancelDone: { const n = root.navigator(); if (n) n.maybePop() } }
    // Pause and resume swap their buttons: the keyboard's focus goes over to
    // the one that takes the place of the one pressed.
    property string focusTo: ""
    function handOn(from, to) { root.focusTo = from && from.activeFocus ? to : "" }
    function takeOver(button) {
        if (!button.visible || root.focusTo !== button.objectName) return
        root.focusTo = ""
        button.forceActiveFocus(Qt.TabFocusReason)
    }
    function pause() { actions.pause() }
    function resume() { actions.resume() }
    function cancel() { TransferLabels.confirmCancel(function() { actions.cancel() }) }
    function preview(path) { const n = root.navigator(); if (n) n.push("/preview", path) }
    // Shown again on the shell's tab: as a page made anew, at the head of
    // its list, with no focus waiting to be handed on.
    function shownAgain() {
        root.focusTo = ""
        if (layoutLoader.item) layoutLoader.item.toTop()
    }
    function goSend() {
        const select = QelNav.maybeSelect(root)
        if (select) { select(0); return }
        const n = navigator(); if (n) n.pushRemovingAll("/", 0)
    }

    Row {
        anchors.fill: parent
        Loader {
            id: sideNav
            active: !root.inShell && root.layout !== "phone"
            width: active ? 240 : 0; height: parent.height
            sourceComponent: TransferSideNav {
                select: function(i) { const n = root.navigator(); if (n) n.pushRemovingAll("/", { tab: i }) }
            }
        }
        Loader {
            id: layoutLoader
            width: parent.width - sideNav.width; height: parent.height
            sourceComponent: root.layout === "desktop" ? desktop : root.layout === "tablet" ? tablet : phone
        }
    }

    Component {
        id: desktop
        Item {
            objectName: "desktopLayout"
            readonly property real g: Theme.pageGutter(root.width)
            function toTop() { dQueue.toTop() }
            Row {
                id: metrics
                x: parent.g; y: parent.g; width: parent.width - 2 * parent.g; height: 88; spacing: 12
                readonly property real share: (width - 280 - 3 * spacing) / 3
                TransferMetricCard { width: metrics.share; height: parent.height; label: T.t("Overall progress", "整体进度"); value: tv.percent + "%"; valueColor: Theme.qel.accent }
                TransferMetricCard { width: metrics.share; height: parent.height; label: T.t("Live speed", "实时速度"); value: tv.centreSpeed }
                TransferMetricCard { width: metrics.share; height: parent.height; label: T.t("ETA", "预计剩余"); value: root.eta }
                TransferMetricCard { objectName: "doneFailed"; width: 280; height: parent.height; label: T.t("Done / Failed", "已完成 / 失败"); value: root.doneRows + " / " + root.failedCount }
            }
            Row {
                x: parent.g; y: metrics.y + metrics.height + 12; width: parent.width - 2 * parent.g; height: parent.height - y - parent.g; spacing: 12
                TransferQueueCard {
                    id: dQueue
                    width: parent.width - 280 - parent.spacing; height: parent.height
                    rows: root.rows; wide: true; total: tv.totalText; speed: tv.centreSpeed; inbound: tv.inbound
                    endedLabel: root.ended; endedBrief: root.endedBrief; retrying: tv.retrying
                    preview: root.preview
                    actions: [
                        QelAppBarTextAction { id: dPause; objectName: "pauseAll"; visible: tv.active && !tv.paused; label: T.t("Pause all", "全部暂停")
                            onVisibleChanged: root.takeOver(dPause); action: function() { root.handOn(dPause, "resumeAll"); root.pause() } },
                        QelAppBarTextAction { id: dResume; objectName: "resumeAll"; visible: tv.paused; label: T.t("Resume all", "全部继续")
                            onVisibleChanged: root.takeOver(dResume); action: function() { root.handOn(dResume, "pauseAll"); root.resume() } },
                        QelAppBarTextAction { objectName: "cancelAll"; visible: tv.active; label: T.t("Cancel all", "全部取消"); color: Theme.qel.danger; action: function() { root.cancel() } }
                    ]
                }
                TransferTypeCard { width: 280; height: parent.height; slices: tv.centreSlices }
            }
        }
    }

    Component {
        id: tablet
        Item {
            objectName: "tabletLayout"
            readonly property real g: Theme.pageGutter(root.width)
            function toTop() { tQueue.toTop() }
            readonly property TransferRowModel shown: tv.centreHead
            QelWindowDragRegion {
                id: head
                x: parent.g; y: parent.g; width: parent.width - 2 * parent.g - Math.max(24, QelChrome.trailingInset); height: 56
                Column { spacing: 4
                    QelText { text: T.t("Transfer center", "传输中心"); font.pixelSize: 24; font.weight: Font.Bold }
                    QelText { color: Theme.qel.textSecondary; font.pixelSize: 12
                        readonly property int files: tv.hasSnapshot ? tv.fileCount : root.rows.count
                        text: T.zh ? files + " 个任务进行中 · 共 " + tv.totalText : files + " tasks in progress · " + tv.totalText + " total" } }
                Row { anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; spacing: 8
                    QelAppBarTextAction { id: tResume; objectName: "resumeAll"; visible: tv.paused; onVisibleChanged: root.takeOver(tResume)
                        label: T.t("Resume all", "全部继续"); action: function() { root.handOn(tResume, "pauseAll"); root.resume() } }
                    QelAppBarTextAction { id: tPause; objectName: "pauseAll"; visible: tv.active && !tv.paused; onVisibleChanged: root.takeOver(tPause)
                        label: T.t("Pause all", "全部暂停"); action: function() { root.handOn(tPause, "resumeAll"); root.pause() } } }
            }
            Row {
                id: cards
                x: parent.g; y: head.y + head.height + 12; width: parent.width - 2 * parent.g; height: 200; spacing: 12
                Rectangle {
                    width: (parent.width - parent.spacing) / 2; height: parent.height; radius: 12
                    color: Theme.qelCard; border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                    Column { x: 16; y: 14; width: parent.width - 32; spacing: 12
                        QelText { text: T.t("Overall progress", "整体进度"); font.weight: Font.DemiBold }
                        Row { width: parent.width; spacing: 12
                            TransferProgressBar { objectName: "overallBar"; width: parent.width - pct.width - 12; anchors.verticalCenter: parent.verticalCenter; barHeight: 8; value: tv.progress; color: tv.paused ? Theme.qel.warning : Theme.qel.accent }
                            QelText { id: pct; text: tv.percent + "%"; font.pixelSize: 22; font.weight: Font.Bold; color: Theme.qel.accent } }
                        Row { width: parent.width; spacing: 8
                            readonly property real w: (width - 3 * spacing) / 4
                            TransferStat { width: parent.w; label: T.t("Speed", "速度"); value: tv.centreSpeed }
                            TransferStat { width: parent.w; label: T.t("ETA", "预计剩余"); value: root.eta }
                            TransferStat { width: parent.w; label: T.t("Files done", "已完成文件"); value: String(root.doneRows) }
                            TransferStat { width: parent.w; label: T.t("Failed", "失败"); value: T.zh ? root.failedCount + " 个" : String(root.failedCount); valueColor: Theme.qel.danger } }
                    }
                }
                TransferTypeCard { width: (parent.width - parent.spacing) / 2; height: parent.height; compact: true; slices: tv.centreSlices }
            }
            TransferQueueCard {
                id: tQueue
                x: parent.g; y: cards.y + cards.height + 12; width: parent.width - 2 * parent.g; height: parent.height - y - parent.g
                rows: parent.shown; wide: false; total: tv.totalText; speed: tv.centreSpeed; inbound: tv.inbound; preview: root.preview
                endedLabel: root.ended; endedBrief: root.endedBrief; retrying: tv.retrying
            }
        }
    }

    Component {
        id: phone
        Item {
            objectName: "phoneLayout"
            readonly property TransferRowModel shown: tv.centreHead
            function toTop() { pFlick.contentY = 0 }
            QelAppBar { id: bar; title: T.t("Transferring", "传输中")
                actions: [ QelAppBarTextAction { id: pPause; objectName: "barPauseAll"; visible: tv.active && !tv.paused; label: T.t("Pause all", "全部暂停")
                               onVisibleChanged: root.takeOver(pPause); action: function() { root.handOn(pPause, "resumeAll"); root.pause() } },
                           QelAppBarTextAction { id: pResume; objectName: "resumeAll"; visible: tv.paused; label: T.t("Resume all", "全部继续")
                               onVisibleChanged: root.takeOver(pResume); action: function() { root.handOn(pResume, "barPauseAll"); root.resume() } } ] }
            EmptyState {
                objectName: "emptyState"
                visible: !tv.active && root.rows.count === 0
                anchors.centerIn: parent; width: Math.min(parent.width - 32, 360)
                icon: "history"
                title: T.t("No transfers yet", "暂无传输任务")
                message: T.t("Pick a trusted device and start sending files.", "选择一台已信任设备，开始发送文件。")
                primaryLabel: T.t("Go send files", "去发送文件"); primaryAction: function() { root.goSend() }
            }
            Flickable {
                id: pFlick
                visible: !(!tv.active && root.rows.count === 0)
                anchors.top: bar.bottom; anchors.bottom: parent.bottom; width: parent.width
                contentHeight: col.height + 32; clip: true
                Column {
                    id: col
                    x: 16; y: 8; width: parent.width - 32; spacing: 12
                    Rectangle { width: parent.width; height: 172; radius: 12
                        color: Theme.qelCard; border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                        Column { x: 16; y: 12; width: parent.width - 32; spacing: 8
                            Item { width: parent.width; height: 60
                                Column { QelText { text: T.t("Overall progress", "整体进度"); font.pixelSize: 12; color: Theme.qel.textSecondary }
                                    QelText { text: tv.percent + "%"; font.pixelSize: 32; font.weight: Font.Bold; color: Theme.qel.accent } }
                                Column { anchors.right: parent.right
                                    QelText { anchors.right: parent.right; text: T.zh ? "总计 " + tv.totalText : "Total " + tv.totalText; font.pixelSize: 12 }
                                    QelText { anchors.right: parent.right; font.pixelSize: 12; color: Theme.qel.textSecondary
                                        readonly property int filesLeft: root.rows.count - root.doneRows
                                        text: T.zh ? "剩余 " + filesLeft + " 个文件" : filesLeft + (filesLeft === 1 ? " file left" : " files left") } } }
                            TransferProgressBar { width: parent.width; barHeight: 8; value: tv.progress; color: tv.paused ? Theme.qel.warning : Theme.qel.accent }
                            Row { width: parent.width; spacing: 8; readonly property real w: (width - 2 * spacing) / 3
                                TransferStat { width: parent.w; label: T.t("Speed", "速度"); value: tv.centreSpeed }
                                TransferStat { width: parent.w; label: T.t("ETA", "预计剩余"); value: root.eta }
                                TransferStat { width: parent.w; label: T.t("Elapsed", "已用时"); value: "—" } } } }
                    Row { width: parent.width; spacing: 12
                        QelSecondaryButton { objectName: "phonePauseResume"; width: (parent.width - 12) / 2; height: 48
                            label: tv.paused ? T.t("Resume all", "全部继续") : T.t("Pause all", "全部暂停")
                            action: function() { if (tv.paused) root.resume(); else root.pause() } }
                        // Rounded as its neighbour, so that the pair reads as two whole buttons.
                        QelButton { objectName: "phoneCancelAll"; width: (parent.width - 12) / 2; height: 48; label: T.t("Cancel all", "全部取消")
                            foreground: Theme.qel.danger; background: Theme.qel.surface; borderColor: Theme.qel.hairline
                            radius: Theme.control.primaryRadius; action: function() { root.cancel() } } }
                    Rectangle { width: parent.width; height: qcol.height + 24; radius: 12
                        color: Theme.qelCard; border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                        Column { id: qcol; x: 16; y: 12; width: parent.width - 32; spacing: 6
                            Item { width: parent.width; height: 32
                                QelText { anchors.verticalCenter: parent.verticalCenter; text: T.t("File queue", "文件队列"); font.weight: Font.DemiBold }
                                QelAppBarTextAction { objectName: "viewAll"; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                                    label: T.zh ? "查看全部 " + root.rows.count : "View all " + root.rows.count
                                    action: function() { const n = root.navigator(); if (n) n.push("/queue") } } }
                            Repeater { model: shown
                                Item { id: prow; width: qcol.width; height: 44
                                    required property string name
                                    required property string kind
                                    required property real progress
                                    required property string path
                                    required property string glyph
                                    QelFileTypeGlyphView { id: g; anchors.verticalCenter: parent.verticalCenter; glyph: prow.glyph; size: 20; color: Theme.qel.textSecondary }
                                    Column { x: g.width + 12; anchors.verticalCenter: parent.verticalCenter; width: parent.width - x - 90
                                        QelText { width: parent.width; text: prow.name }
                                        QelText { width: parent.width; text: TransferLabels.rowLine(prow, tv.inbound, root.ended, tv.retrying); font.pixelSize: 11; color: Theme.qel.textSecondary } }
                                    QelText { anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; text: TransferLabels.status(prow, false, root.endedBrief, tv.inbound, tv.retrying)
                                        color: TransferLabels.color(prow.kind); font.pixelSize: 12; font.weight: Font.DemiBold }
                                    QelFocusArea { objectName: "queueRowPress"; anchors.fill: parent; anchors.leftMargin: -8; anchors.rightMargin: -8
                                        radius: 8; accessibleName: prow.name
                                        action: prow.kind === "done" && prow.path.length > 0 ? function() { root.preview(prow.path) } : null } } }
                            Item { width: parent.width; height: 28
                                QelText { objectName: "phoneFooter"; anchors.verticalCenter: parent.verticalCenter; font.pixelSize: 12; color: Theme.qel.textSecondary
                                    text: T.zh ? "已完成 " + shown.doneCount + " · 失败 " + shown.failedCount + " · 等待 " + shown.waitingCount
                                               : "Done " + shown.doneCount + " · failed " + shown.failedCount + " · waiting " + shown.waitingCount }
                                QelText { anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; font.pixelSize: 12
                                    text: T.zh ? "总计 " + tv.totalText : "Total " + tv.totalText } }
                        } }
                }
            }
        }
    }
}
