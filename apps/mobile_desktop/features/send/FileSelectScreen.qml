import QtQuick
import Corvane.Design
import Corvane.Send
import QtQuick.Dialogs

// "/files": gathers local files into a selection and sends it to a trusted device.
Rectangle {
    id: root
    property string peerId: ""
    property var paths: []
    property bool inShell: false
    readonly property bool wide: width >= 600
    readonly property alias controller: ctl
    color: Theme.qel.bg

    FileSelectController {
        id: ctl
        peerId: root.peerId || ""
        droppedPaths: root.paths || []
        onToast: (message, haptic) => QelModals.toast(message)
        onTargetPickRequested: (candidates) => {
            QelModals.showQelModal(pickerComponent, 420, {
                phoneAsSheet: true,
                properties: { title: T.t("Send to which device?", "发送到哪台设备？"), candidates: candidates }
            }).then(function(device) { ctl.chooseTarget(device ? device.id : "") })
        }
        onPermissionDialogRequested: (segment) => {
            QelModals.confirm(
                T.t("Corvane doesn't have permission to access “", "「鸦帆」没有访问「") + segment
                    + T.t("”. Give your user read access to the folder; Corvane keeps checking and opens it once it can.",
                          "」的权限。请为当前用户授予该文件夹的读取权限；鸦帆会持续检查，获得权限后自动打开。"),
                T.t("Cancel", "取消"), Theme.qel.accent,
                T.t("Keep checking", "持续检查"),
                T.t("Can't access this folder", "无法访问该文件夹")).then(function(ok) { ctl.permissionDialogAnswered(ok) })
        }
        onSendStarted: {
            const page = QelNav.pageOf(root)
            const nav = page ? page.navigator : null
            if (!nav) return
            if ((root.Window.width || root.width) >= 600) nav.pushRemovingAll("/", { tab: 1 })
            else nav.push("/transfer")
        }
        onDialogPickRequested: (directory) => root.openDialog(directory ? folderDialog : fileDialog)
        onSearchCleared: if (desktopLoader.item) desktopLoader.item.clearSearch()
    }
    Component { id: pickerComponent; TargetPickerBody {} }
    // A dialog drawn by Qt Quick (no native one on this desktop) finds no
    // window of its own from inside a page: name it.
    FileDialog {
        id: fileDialog
        objectName: "filesDialog"
        parentWindow: root.Window.window
        fileMode: FileDialog.OpenFiles
        onAccepted: ctl.dialogPicked(selectedFiles.map(u => u.toString()))
        onRejected: ctl.dialogPicked([])
    }
    FolderDialog {
        id: folderDialog
        objectName: "folderDialog"
        parentWindow: root.Window.window
        onAccepted: ctl.dialogPicked([selectedFolder.toString()])
        onRejected: ctl.dialogPicked([])
    }
    Component.onCompleted: Qt.callLater(ctl.bootstrap)
    // A dialog that could not be shown (its implementation missing, no
    // window) ends the pick with an error the user is told of.
    function openDialog(dialog) {
        dialog.open()
        if (!dialog.visible) ctl.dialogFailed(dialog === folderDialog ? "folder dialog could not open" : "file dialog could not open")
    }

    function closeScreen() {
        const page = QelNav.pageOf(root)
        if (page && page.navigator) page.navigator.maybePop()
    }
    readonly property string cantReceiveText: T.t("Selected device can't receive right now: offline or trust check pending",
                                                  "所选设备暂不可发送：设备离线或信任校验未完成")

    Component {
        id: emptyView
        Column {
            spacing: 12
            QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; visible: ctl.emptyKind === "noMatch"; text: T.t("No matching files", "没有找到匹配的文件"); color: Theme.qel.textSecondary }
            QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; visible: ctl.emptyKind === "emptyFolder"; text: T.t("This folder is empty", "此文件夹为空"); color: Theme.qel.textSecondary }
            QelSecondaryButton { visible: ctl.emptyKind !== "noMatch"; width: parent.width; height: 36; label: T.t("Add files", "添加文件"); action: function() { ctl.pickFiles() } }
        }
    }
    Component {
        id: errorView
        Item {
            Column {
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 420)
                spacing: 10
                QelUiIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "warning"; size: 32; color: Theme.qel.textSecondary }
                QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; font.weight: Font.DemiBold
                    text: ctl.browseErrorKind === "denied" ? T.t("Can't access this folder", "无法访问该文件夹") : T.t("Couldn't load contents, try again", "加载失败，请重试") }
                QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; visible: ctl.browseErrorKind === "denied"; wrapMode: Text.Wrap; maximumLineCount: 4; font.pixelSize: 12; color: Theme.qel.textSecondary
                    text: T.t("Corvane doesn't have permission to access “", "「鸦帆」没有访问「") + ctl.browseErrorSegment
                        + T.t("”. Give your user read access to the folder, then try again.", "」的权限。请为当前用户授予该文件夹的读取权限后重试。") }
                QelSecondaryButton { anchors.horizontalCenter: parent.horizontalCenter; width: 120; height: 34; label: T.t("Retry", "重试"); action: function() { ctl.reloadCurrent() } }
            }
        }
    }

    Loader {
        id: desktopLoader
        anchors.fill: parent
        active: root.wide
        sourceComponent: DesktopForm {}
    }
    Loader {
        anchors.fill: parent
        active: !root.wide
        sourceComponent: NarrowForm {}
    }

    component PlaceTile: Rectangle {
        property var tile
        width: parent ? parent.width : 160; height: 34; radius: 6
        color: tile.selected ? Theme.qel.fillSubtle : "transparent"
        Behavior on color { ColorAnimation { duration: 200 } }
        Row {
            x: 10; height: parent.height; spacing: 8
            QelAssetIcon {
                anchors.verticalCenter: parent.verticalCenter; size: 18
                path: ({ recents: "assets/icons/ui/history.svg", downloads: "assets/icons/ui/download.svg", desktop: "assets/icons/ui/desktop.svg",
                         documents: "assets/icons/ui/folder.svg", projects: "assets/icons/filetype/folder-plus.svg", external: "assets/icons/filetype/disk-image.svg",
                         album: "assets/icons/filetype/image-stack.svg" })[tile.icon] || "assets/icons/ui/folder.svg"
                lightPath: tile.icon === "downloads" ? "assets/icons/ui/download-light.svg" : ""
                color: tile.selected ? Theme.qel.accent : Theme.qel.textSecondary
            }
            QelText { anchors.verticalCenter: parent.verticalCenter; width: 110; text: tile.label; font.pixelSize: 13
                color: tile.selected ? Theme.qel.accent : Theme.qel.text; font.weight: tile.selected ? Font.DemiBold : Font.Normal }
        }
        QelFocusArea { anchors.fill: parent; radius: 6; accessibleName: tile.label
            action: function() { tile.kind === "place" ? ctl.selectLocation(tile.id) : ctl.selectMachineRoot(tile.id) } }
    }

    component DesktopForm: FocusScope {
        id: desk
        focus: true
        function clearSearch() { toolbar.searchField.text = "" }
        Component.onCompleted: forceActiveFocus()
        Keys.onPressed: (e) => {
            const alt = (e.modifiers & Qt.AltModifier) !== 0
            const plain = (e.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) === 0
            if (e.key === Qt.Key_Left && alt) ctl.goBack()
            else if (!plain) return
            else if (e.key === Qt.Key_F) toolbar.searchField.forceActiveFocus()
            else if (e.key === Qt.Key_A) ctl.selectAllVisible()
            else if (e.key === Qt.Key_Return || e.key === Qt.Key_Enter) ctl.openFocused()
            else if (e.key === Qt.Key_Backspace || e.key === Qt.Key_Up) ctl.upOneLevel()
            else if (e.key === Qt.Key_BracketLeft) ctl.goBack()
            else if (e.key === Qt.Key_BracketRight) ctl.goForward()
            else if (e.key === Qt.Key_1) ctl.setView(0)
            else if (e.key === Qt.Key_2) ctl.setView(1)
            else if (e.key === Qt.Key_Escape) { ctl.escapeBrowse(); desk.forceActiveFocus() }
            else if (e.key === Qt.Key_Delete) ctl.removeFocusedFromPick()
            else return
            e.accepted = true
        }
        Item {
            anchors.fill: parent
            anchors.leftMargin: 16; anchors.rightMargin: 16; anchors.bottomMargin: 16
            Column {
                id: side
                width: 160; height: parent.height
                spacing: 2
                Item {
                    width: parent.width; height: 40
                    Rectangle { id: back; width: 32; height: 32; radius: 16; anchors.verticalCenter: parent.verticalCenter; color: "transparent"
                        QelBackGlyph { anchors.centerIn: parent }
                        QelFocusArea { anchors.fill: parent; radius: 16; accessibleName: T.t("Back", "返回"); action: function() { root.closeScreen() } } }
                    QelWindowDragRegion { anchors.left: back.right; anchors.right: parent.right; height: parent.height }
                }
                Repeater { model: ctl.places; PlaceTile { required property var modelData; tile: modelData } }
            }
            Column {
                id: browser
                x: side.width + 12
                width: parent.width - side.width - 12 - 12 - 320
                height: parent.height
                spacing: 0
                FileBrowseToolbar {
                    id: toolbar
                    width: parent.width
                    crumbs: ctl.crumbs
                    crumbAction: function(i) { ctl.tapCrumb(i) }
                    canGoBack: ctl.canGoBack; canGoForward: ctl.canGoForward
                    backAction: function() { ctl.goBack() }
                    forwardAction: function() { ctl.goForward() }
                    viewMode: ctl.viewMode
                    viewModeAction: function(m) { ctl.setView(m) }
                    searchAction: function(t) { ctl.query = t }
                }
                Loader {
                    width: parent.width; height: parent.height - toolbar.height
                    sourceComponent: ctl.viewMode === 0 ? gridPane : listPane
                }
            }
            // Below the toolbar's row, level with the list: the window's
            // caption buttons keep the strip above it to themselves.
            Rectangle {
                id: panel
                anchors.right: parent.right
                y: toolbar.height
                width: 320; height: parent.height - y
                radius: 12
                color: Theme.qelCard
                border.color: Theme.qelCardHairline ? Theme.qel.hairline : "transparent"
                Item {
                    id: panelHead
                    x: 16; width: parent.width - 32; height: 48
                    QelText { anchors.verticalCenter: parent.verticalCenter; text: T.t("Selected", "已选清单"); font.weight: Font.DemiBold }
                    Row {
                        anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; spacing: 8
                        QelText { anchors.verticalCenter: parent.verticalCenter; color: Theme.qel.textSecondary
                            text: T.zh ? ctl.pickedCount + " 项" : String(ctl.pickedCount) }
                        QelHeaderIconButton { icon: "assets/icons/ui/close.svg"; tooltip: T.t("Cancel", "取消"); semanticLabel: T.t("Cancel", "取消"); action: function() { root.closeScreen() } }
                    }
                }
                ListView {
                    id: pickedView
                    x: 12; y: panelHead.height
                    width: parent.width - 24
                    height: parent.height - y - foot.height - 12
                    clip: true
                    spacing: 6
                    model: ctl.pickedModel
                    // A dropped folder of 2,000 files scrolls on reused rows.
                    reuseItems: true
                    delegate: Rectangle {
                        required property var modelData
                        width: pickedView.width; height: 44; radius: 8
                        color: Theme.qel.fillSubtle
                        Row {
                            x: 8; height: parent.height; spacing: 8
                            QelIconChip { anchors.verticalCenter: parent.verticalCenter
                                QelFileTypeGlyphView { glyph: modelData.glyph; size: 16; color: Theme.qel.textSecondary } }
                            QelText { anchors.verticalCenter: parent.verticalCenter; width: pickedView.width - 130; text: modelData.name; font.pixelSize: 13 }
                            QelText { anchors.verticalCenter: parent.verticalCenter; width: 70; horizontalAlignment: Text.AlignRight; text: modelData.sizeText; font.pixelSize: 12; color: Theme.qel.textSecondary }
                        }
                    }
                }
                Column {
                    id: foot
                    x: 16; width: parent.width - 32
                    anchors.bottom: parent.bottom; anchors.bottomMargin: 12
                    spacing: 10
                    QelText { width: parent.width; wrapMode: Text.Wrap; maximumLineCount: 3; font.pixelSize: 11; color: Theme.qel.textSecondary
                        text: T.t("Folder batch sends merge into one item; unchecked files are not read.", "同一文件夹批量发送会自动合并为一项；未勾选的文件不会被读取。") }
                    QelText { width: parent.width; visible: ctl.showCantReceive; wrapMode: Text.Wrap; maximumLineCount: 2; font.pixelSize: 12; color: Theme.qel.warning; text: root.cantReceiveText }
                    QelPrimaryButton { width: parent.width; height: 40; expand: true; label: T.t("Next · choose device", "下一步 · 选择接收设备")
                        action: ctl.sendEnabled ? function() { ctl.sendAndGo() } : null }
                    QelAppBarTextAction { anchors.horizontalCenter: parent.horizontalCenter; label: T.t("Clear", "清空"); action: function() { ctl.clearPicked() } }
                }
            }
        }
        Component {
            id: listPane
            FileDetailList {
                objectName: "detailList"
                entries: ctl.entryModel
                leading: ctl.folderOpen ? [] : ctl.rootRows
                leadingAction: function(i) { ctl.openRoot(i) }
                tapAction: function(i, mods) { ctl.onGridTap(i, mods); desk.forceActiveFocus() }
                doubleTapAction: function(i) { ctl.onGridDoubleTap(i) }
                focusAction: function(i) { ctl.focusEntry(i) }
                focusIndex: ctl.focusIdx
                loading: ctl.loading
                loadingText: T.t("Loading…", "加载中…")
                empty: emptyView
                error: ctl.browseErrorKind !== "" ? errorView : null
                sortKey: ctl.sortKey; ascending: ctl.sortAsc
                sortAction: function(k) { ctl.onSortHeader(k) }
            }
        }
        Component {
            id: gridPane
            FileGrid {
                objectName: "fileGrid"
                entries: ctl.entryModel
                tapAction: function(i, mods) { ctl.onGridTap(i, mods); desk.forceActiveFocus() }
                doubleTapAction: function(i) { ctl.onGridDoubleTap(i) }
                focusAction: function(i) { ctl.focusEntry(i) }
                focusIndex: ctl.focusIdx
                loading: ctl.loading
                loadingText: T.t("Loading…", "加载中…")
                empty: emptyView
                error: ctl.browseErrorKind !== "" ? errorView : null
            }
        }
    }

    component NarrowForm: Item {
        QelAppBar {
            id: bar
            width: parent.width
            title: T.t("Select files", "选择文件")
            centerTitle: true
            actions: [ QelAppBarTextAction { label: T.t("Select all", "全选"); action: function() { ctl.selectAll() } } ]
        }
        Column {
            x: 16; y: bar.height + 8
            width: parent.width - 32
            height: parent.height - y - 16
            spacing: 12
            QelSearchBar { id: narrowSearch; width: parent.width; hint: T.t("Search files or folders", "搜索文件或文件夹") }
            Row {
                width: parent.width; height: 36; spacing: 8
                FileBreadcrumb { width: parent.width - 2 * 40; height: 36; crumbs: ctl.crumbs; tapAction: function(i) { ctl.tapCrumb(i) } }
                QelHeaderIconButton { icon: "assets/icons/ui/folder.svg"; tooltip: T.t("Add folder", "添加文件夹"); semanticLabel: T.t("Add folder", "添加文件夹"); action: function() { ctl.pickFolder() } }
                QelHeaderIconButton { icon: "assets/icons/ui/file.svg"; tooltip: T.t("Add files", "添加文件"); semanticLabel: T.t("Add files", "添加文件"); action: function() { ctl.pickFiles() } }
            }
            // Built row by row as it scrolls: a folder of 2,000 files costs
            // the rows in view.
            ListView {
                id: section
                objectName: "narrowList"
                width: parent.width
                height: parent.height - 36 * 2 - 24 - selectedBar.height - 12
                clip: true
                spacing: 12
                model: ctl.narrowModel
                // Rows scrolled out are reused for the rows scrolled in.
                reuseItems: true
                // One Tab stop for the folders and files: the arrows move
                // within the list, Space and Enter press the current row.
                activeFocusOnTab: count > 0
                keyNavigationEnabled: false
                Accessible.role: Accessible.List
                function pressable(i) {
                    const row = model.get(i)
                    return row.kind !== "filesHead" || row.empty === true
                }
                // The nearest row from `from` (itself included) that can be
                // pressed, going `step` at a time; the current row if none.
                function moveTo(from, step) {
                    for (let i = Math.max(0, Math.min(count - 1, from)); i >= 0 && i < count; i += step) {
                        if (pressable(i)) {
                            currentIndex = i
                            positionViewAtIndex(i, ListView.Contain)
                            return
                        }
                    }
                }
                onActiveFocusChanged: if (activeFocus && count > 0) moveTo(Math.max(0, currentIndex), 1)
                Keys.onPressed: (e) => {
                    if ((e.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) !== 0) return
                    const page = Math.max(1, Math.floor(height / 68))
                    if (e.key === Qt.Key_Down) moveTo(currentIndex + 1, 1)
                    else if (e.key === Qt.Key_Up) moveTo(currentIndex - 1, -1)
                    else if (e.key === Qt.Key_PageDown) moveTo(currentIndex + page, 1)
                    else if (e.key === Qt.Key_PageUp) moveTo(currentIndex - page, -1)
                    else if (e.key === Qt.Key_Home) moveTo(0, 1)
                    else if (e.key === Qt.Key_End) moveTo(count - 1, -1)
                    else if (e.key === Qt.Key_Space || e.key === Qt.Key_Return || e.key === Qt.Key_Enter) {
                        const row = itemAtIndex(currentIndex)
                        if (row && row.item && row.item.action) row.item.action()
                    } else return
                    e.accepted = true
                }
                header: Column {
                    width: section.width
                    spacing: 12
                    bottomPadding: 12
                    SectionLabel { text: T.t("Folders", "文件夹") }
                    QelCardRow { objectName: "addFolderRow"; width: parent.width; height: 56; action: function() { ctl.pickFolder() }
                        Column { anchors.verticalCenter: parent.verticalCenter
                            QelText { text: T.t("Add folder", "添加文件夹"); font.weight: Font.Medium }
                            QelText { text: T.t("Tap to choose files", "点此从系统选择文件"); font.pixelSize: 11; color: Theme.qel.textSecondary } } }
                    QelCardRow { width: parent.width; height: 56; action: function() { ctl.sendClipboard() }
                        Column { anchors.verticalCenter: parent.verticalCenter
                            QelText { text: T.t("Send clipboard", "发送剪贴板"); font.weight: Font.Medium }
                            QelText { text: T.t("Tap to choose files", "点此从系统选择文件"); font.pixelSize: 11; color: Theme.qel.textSecondary } } }
                    Repeater {
                        model: ctl.loc === 8 ? ctl.rootRows : []
                        QelCardRow { required property var modelData; width: section.width; height: 56; action: function() { ctl.openRoot(modelData.index) }
                            Column { anchors.verticalCenter: parent.verticalCenter
                                QelText { text: modelData.title; font.weight: Font.Medium }
                                QelText { text: modelData.subtitle; font.pixelSize: 11; color: Theme.qel.textSecondary } } }
                    }
                }
                delegate: Loader {
                    id: rowLoader
                    required property var modelData
                    required property int index
                    width: section.width
                    sourceComponent: modelData.kind === "dir" ? dirRow : modelData.kind === "file" ? fileRow : filesHead
                    QelFocusRing { target: section; radius: 12; z: 10
                        visible: section.activeFocus && section.currentIndex === rowLoader.index && rowLoader.item !== null && !!rowLoader.item.action }
                    Component {
                        id: dirRow
                        QelCardRow { height: 56; activeFocusOnTab: false; action: function() { ctl.openDirPath(modelData.path) }
                            Column { anchors.verticalCenter: parent.verticalCenter
                                QelText { text: modelData.name; font.weight: Font.Medium }
                                QelText { text: T.t("Folder", "文件夹"); font.pixelSize: 11; color: Theme.qel.textSecondary } } }
                    }
                    Component {
                        id: filesHead
                        Column {
                            // Pressed from the keyboard while the list has the focus.
                            readonly property var action: modelData.empty ? addFiles.action : null
                            spacing: 12
                            SectionLabel { text: T.t("Files", "文件") }
                            QelSecondaryButton { id: addFiles; visible: modelData.empty; activeFocusOnTab: false; width: section.width; height: 40; label: T.t("Add files", "添加文件"); action: function() { ctl.pickFiles() } }
                        }
                    }
                    Component {
                        id: fileRow
                        FileRow {
                            activeFocusOnTab: false
                            name: modelData.name; details: modelData.details; sizeText: modelData.sizeText
                            glyph: modelData.glyph; selected: modelData.selected
                            changed: function(on) { ctl.toggleFile(modelData.index, on) }
                        }
                    }
                }
            }
            SelectedBar {
                id: selectedBar
                width: parent.width
                title: T.zh ? "已选 " + ctl.pickedCount + " 项 · " + ctl.pickedBytesText : ctl.pickedCount + " selected · " + ctl.pickedBytesText
                subtitle: ctl.showCantReceive ? root.cantReceiveText : ""
                warning: ctl.showCantReceive
                clearLabel: T.t("Clear", "清空")
                clearAction: function() { ctl.clearPicked() }
                buttonLabel: T.t("Next", "下一步")
                buttonAction: ctl.sendEnabled ? function() { ctl.sendAndGo() } : null
            }
        }
    }
}
