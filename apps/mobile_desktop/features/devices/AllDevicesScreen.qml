import QtQuick
import QtQuick.Controls
import Corvane.Design
import Corvane.Devices

// "/devices/all": every device the session sees, searchable and filtered.
Rectangle {
    id: root
    readonly property string screenName: "/devices/all"
    readonly property alias controller: ctl
    property bool panelOpen: false
    color: Theme.qel.bg
    focus: true

    AllDevicesController { id: ctl }
    Component.onCompleted: ctl.start()

    function push(name, arg) { const p = QelNav.pageOf(root); if (p && p.navigator) p.navigator.push(name, arg) }
    function open(d) {
        if (d.trusted) push("/files", d.id)
        else push("/pairing", { peerId: d.id, peerName: d.name, peerFingerprint: d.fingerprintSuffix, autoConfirm: true })
    }
    // While the panel is open the back action closes it instead.
    function back() {
        if (panelOpen) { panelOpen = false; return }
        const p = QelNav.pageOf(root); if (p && p.navigator) p.navigator.maybePop()
    }
    Keys.onEscapePressed: (e) => { e.accepted = true; back() }

    QelAppBar {
        id: bar
        title: T.t("All devices", "全部设备")
        closeStyle: true
        centerTitle: true
        backHandler: root.back
        actions: [
            QelHeaderIconButton {
                id: filterButton
                icon: "assets/icons/ui/filter.svg"; iconSize: 16
                tooltip: T.t("Filter", "筛选"); semanticLabel: tooltip
                color: root.panelOpen || ctl.anyFilter ? Theme.qel.accent : "transparent"
                action: function() { root.panelOpen = !root.panelOpen }
            }
        ]
    }

    Flickable {
        anchors.top: bar.bottom; anchors.bottom: parent.bottom; width: parent.width
        contentHeight: col.implicitHeight + 36
        clip: true
        Column {
            id: col
            x: 16; y: 12; width: root.width - 32; spacing: 12
            Row {
                width: parent.width; spacing: 8
                QelSearchBar { id: search; objectName: "search"; width: parent.width - (cancel.visible ? cancel.width + 8 : 0)
                               hint: T.t("Search device name", "搜索设备名称"); onTextChanged: ctl.search = text }
                // Stays while it holds the focus itself, so Tab can reach it.
                QelText { id: cancel; visible: search.activeFocus || cancelArea.activeFocus; anchors.verticalCenter: parent.verticalCenter
                          text: T.t("Cancel", "取消"); color: Theme.qel.accent; font.weight: Font.Medium
                          QelFocusArea { id: cancelArea; anchors.fill: parent; anchors.margins: -4; radius: 4; accessibleName: parent.text
                                         action: function() { search.text = ""; root.forceActiveFocus() } } }
            }
            Column {
                width: parent.width; spacing: 16; topPadding: 16
                // Dimmed and closed to clicks while an empty search is being
                // typed into; the list opens again the moment the focus
                // leaves, not when the fade ends, so Tab goes on to it.
                readonly property bool dimmed: search.activeFocus && search.text.length === 0
                opacity: dimmed ? 0.4 : 1.0
                enabled: !dimmed
                Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
                Column {
                    visible: ctl.trustedDevices.length + ctl.unverifiedDevices.length === 0
                    width: parent.width; spacing: 4; topPadding: 48; bottomPadding: 48
                    // With no search and no filter nothing was narrowed: the
                    // session has no devices yet, and says that instead.
                    readonly property bool narrowed: ctl.search.trim().length > 0 || ctl.anyFilter
                    QelText { objectName: "emptyTitle"; width: parent.width; horizontalAlignment: Text.AlignHCenter; font.weight: Font.DemiBold
                              text: parent.narrowed ? T.t("No devices match", "没有符合条件的设备") : T.t("No nearby devices", "未发现附近设备") }
                    QelText { objectName: "emptyHint"; width: parent.width; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 13; color: Theme.qel.textSecondary
                              wrapMode: Text.Wrap; maximumLineCount: 3
                              text: parent.narrowed ? T.t("Try a different search or filter", "试试调整搜索或筛选条件")
                                                    : T.t("Devices on your network show here as they are found.", "同一网络中的设备被发现后会显示在这里。") }
                }
                Repeater {
                    model: [ { key: "trusted", list: ctl.trustedDevices, title: T.t("Trusted", "已信任") },
                             { key: "unverified", list: ctl.unverifiedDevices, title: T.t("Unverified", "待验证") } ]
                    Column {
                        required property var modelData
                        visible: modelData.list.length > 0
                        width: col.width; spacing: 8
                        Item { width: parent.width; height: 20
                            SectionLabel { text: modelData.title; anchors.verticalCenter: parent.verticalCenter }
                            QelText { objectName: "count-" + modelData.key; anchors.right: parent.right; font.pixelSize: 13; font.weight: Font.Medium; color: Theme.qel.textSecondary
                                      text: T.t("%1", "%1 台").arg(modelData.list.length) } }
                        Item { width: 1; height: 4 }
                        Repeater {
                            model: modelData.list
                            Rectangle {
                                required property var modelData
                                objectName: "all-" + modelData.stableKey
                                width: col.width; height: 72; radius: 8; color: Theme.qelCard
                                border.width: Theme.light && Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                                Rectangle { id: glyphTile; x: 16; anchors.verticalCenter: parent.verticalCenter; width: 40; height: 40; radius: 10
                                            color: Theme.light ? Theme.qel.surface : Theme.qel.surfaceRaised
                                    QelPlatformGlyph { anchors.centerIn: parent; size: 22; os: modelData.os; hintName: modelData.name; color: Theme.qel.text } }
                                Column { anchors.left: glyphTile.right; anchors.leftMargin: 12; anchors.right: trustRow.left; anchors.rightMargin: 8
                                         anchors.verticalCenter: parent.verticalCenter; spacing: 2
                                    QelText { width: parent.width; text: modelData.name; font.pixelSize: 15; font.weight: Font.DemiBold }
                                    QelText { width: parent.width; text: DevicesRoutes.sourceLabel(modelData.via); font.pixelSize: 12; color: Theme.qel.textSecondary } }
                                Row { id: trustRow; anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; spacing: 6
                                    Rectangle { width: 8; height: 8; radius: 4; anchors.verticalCenter: parent.verticalCenter; color: modelData.trusted ? Theme.qel.accent : Theme.qel.textSecondary }
                                    QelText { text: modelData.trusted ? T.t("Trusted", "已信任") : T.t("Unverified", "待验证"); font.pixelSize: 12; font.weight: Font.Medium
                                              color: modelData.trusted ? Theme.qel.accent : Theme.qel.textSecondary } }
                                QelFocusArea { objectName: "press"; anchors.fill: parent; radius: 8; accessibleName: modelData.name
                                               action: function() { root.open(modelData) } }
                            }
                        }
                    }
                }
            }
        }
    }

    // The filter panel, under the filter button.
    MouseArea { anchors.fill: parent; visible: root.panelOpen; onClicked: root.panelOpen = false }
    Rectangle {
        id: panel
        visible: root.panelOpen
        width: Math.max(0, Math.min(root.width - 32, 320))
        x: root.width - width - 16; y: bar.height + 14
        height: panelCol.implicitHeight + 24
        radius: 20; color: Theme.qel.surfaceRaised
        border.width: 1; border.color: Theme.withAlpha(Theme.qel.hairline, 0.6)
        scale: 0.96 + 0.04 * entrance
        opacity: entrance
        transformOrigin: Item.TopRight
        property real entrance: 0
        onVisibleChanged: if (visible) { entrance = 0; enter.restart() }
        NumberAnimation { id: enter; target: panel; property: "entrance"; from: 0; to: 1; duration: 420; easing: Theme.entranceCurve }
        MouseArea { anchors.fill: parent }
        Column {
            id: panelCol
            x: 12; y: 12; width: parent.width - 24; spacing: 12
            Repeater {
                model: [
                    { label: T.t("Trust", "信任"), chips: [ { l: T.t("All", "全部"), sel: ctl.trustFilter === 0, set: function() { ctl.trustFilter = 0 } },
                                                         { l: T.t("Trusted", "已信任"), sel: ctl.trustFilter === 1, set: function() { ctl.trustFilter = 1 } },
                                                         { l: T.t("Untrusted", "未信任"), sel: ctl.trustFilter === 2, set: function() { ctl.trustFilter = 2 } } ] },
                    { label: T.t("Platform", "平台"), chips: [ { l: T.t("All", "全部"), sel: ctl.platformFilter === undefined || ctl.platformFilter === null, set: function() { ctl.platformFilter = undefined } } ]
                        .concat(ctl.platforms.map(v => ({ l: v.length > 0 ? v : T.t("Unknown", "未知来源"), sel: ctl.platformFilter === v, set: function() { ctl.platformFilter = v } }))) },
                    { label: T.t("Source", "来源"), chips: [ { l: T.t("All", "全部"), sel: ctl.sourceFilter === undefined || ctl.sourceFilter === null, set: function() { ctl.sourceFilter = undefined } } ]
                        .concat(ctl.sources.map(v => ({ l: DevicesRoutes.sourceLabel(v), sel: ctl.sourceFilter === v, set: function() { ctl.sourceFilter = v } }))) }
                ]
                Row {
                    required property var modelData
                    width: panelCol.width; spacing: 12
                    QelText { width: 56; text: modelData.label; font.pixelSize: 13; font.weight: Font.Medium; color: Theme.qel.textSecondary; anchors.verticalCenter: parent.verticalCenter }
                    Flickable {
                        width: parent.width - 68; height: 32; contentWidth: chipRow.implicitWidth; clip: true
                        Row { id: chipRow; spacing: 8
                            Repeater { model: modelData.chips
                                QelFilterChip { required property var modelData; label: modelData.l; selected: modelData.sel; action: modelData.set } } }
                    }
                }
            }
        }
    }
}
