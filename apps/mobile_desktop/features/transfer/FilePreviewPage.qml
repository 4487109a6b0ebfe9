import QtQuick
import QtQuick.Controls
import QtQuick.Pdf
import QtMultimedia
import Corvane.Design
import Corvane.Transfer

// One local file inside the application. Nothing opens in another
// application unless the user asks, and a file that can run asks first.
Rectangle {
    id: root
    property string path
    color: Theme.qel.bg
    property alias controller: ctl
    FilePreviewController { id: ctl; objectName: "previewController"; path: root.path }
    onPathChanged: ctl.load()
    Component.onCompleted: if (root.path.length > 0) ctl.load()

    function openElsewhere() {
        const go = function() { ctl.openWithSystem() }
        if (ctl.needsConfirmToOpen)
            QelModals.confirm(T.t("This file can run programs on this computer. Open it only if you trust the sender.", "此文件可在本机运行程序。仅在信任发送方时打开。"),
                              T.t("Close", "关闭"), Theme.qel.danger, T.t("Open anyway", "仍然打开"),
                              T.t("Open a program?", "打开程序？")).then(function(yes) { if (yes) go() })
        else go()
    }

    QelAppBar { id: bar; title: ctl.baseName
        actions: [ QelHeaderIconButton { visible: ctl.kind === "system"; icon: "assets/icons/ui/download.svg"
            tooltip: T.t("Open with another app", "用其他应用打开"); semanticLabel: T.t("Open with another app", "用其他应用打开")
            action: function() { root.openElsewhere() } } ] }

    Item {
        id: area
        anchors.top: bar.bottom; anchors.bottom: parent.bottom; width: parent.width

        QelText { objectName: "missingText"; visible: ctl.missing; anchors.centerIn: parent; text: T.t("File is missing or was moved", "文件不存在或已被移动"); color: Theme.qel.textSecondary }

        ProgressInline { visible: ctl.loading; anchors.centerIn: parent }
        QelText { objectName: "readError"; visible: ctl.failed; anchors.centerIn: parent; color: Theme.qel.danger
            text: T.t("This file can't be read", "无法读取此文件") }

        // Image: decoded off the UI thread at the size it is shown.
        Flickable {
            id: imageView
            visible: !ctl.missing && ctl.kind === "image"
            anchors.fill: parent; clip: true
            contentWidth: Math.max(width, img.width * img.scale); contentHeight: Math.max(height, img.height * img.scale)
            Image {
                id: img
                objectName: "previewImage"
                anchors.centerIn: parent
                width: imageView.width; height: imageView.height
                asynchronous: true
                fillMode: Image.PreserveAspectFit
                sourceSize: Qt.size(Math.max(1, Math.ceil(imageView.width)), Math.max(1, Math.ceil(imageView.height)))
                source: imageView.visible ? ctl.fileUrl : ""
            }
            QelText { objectName: "imageError"; visible: img.status === Image.Error; anchors.centerIn: parent
                width: Math.min(imageView.width - 48, 420); horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
                text: T.t("This picture can't be shown: it is damaged or in a format this device can't read",
                          "无法显示此图片：文件已损坏，或本机无法读取其格式")
                color: Theme.qel.textSecondary }
            WheelHandler { onWheel: (e) => { img.scale = Math.max(1, Math.min(8, img.scale * (e.angleDelta.y > 0 ? 1.1 : 1 / 1.1))) } }
            PinchHandler { target: img; minimumScale: 1; maximumScale: 8 }
        }

        // Text, Markdown and binary content: blocks laid out only as they
        // scroll into view, so no file holds the window however it is made.
        Column {
            objectName: "textView"
            visible: !ctl.missing && !ctl.loading && !ctl.failed && (ctl.kind === "text" || ctl.kind === "markdown")
            anchors.fill: parent; anchors.margins: 16; spacing: 8
            QelText { id: notice; objectName: "truncatedNotice"; visible: ctl.truncated && ctl.textForm !== "binary"; width: parent.width; wrapMode: Text.Wrap
                text: T.t("Large file — showing the first 1 MB only", "文件较大，仅显示前 1 MB"); font.pixelSize: 12; color: Theme.qel.textSecondary }
            QelText { id: cutNotice; objectName: "linesCutNotice"; visible: ctl.linesCut; width: parent.width; wrapMode: Text.Wrap
                text: T.t("Lines longer than 2,000 characters are shown cut", "超过 2,000 个字符的行只显示开头部分"); font.pixelSize: 12; color: Theme.qel.textSecondary }
            QelText { id: binaryNotice; objectName: "binaryNotice"; visible: ctl.textForm === "binary"; width: parent.width; wrapMode: Text.Wrap
                text: ctl.hexCut ? T.t("Binary content — showing the first 64 KB as hexadecimal", "二进制内容——以十六进制显示前 64 KB")
                                 : T.t("Binary content — shown as hexadecimal", "二进制内容——以十六进制显示")
                font.pixelSize: 12; color: Theme.qel.textSecondary }
            ListView {
                id: blockList
                objectName: "previewBlocks"
                width: parent.width
                height: parent.height - [notice, cutNotice, binaryNotice].reduce((h, n) => h + (n.visible ? n.height + 8 : 0), 0)
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: ctl.blocks
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: TextEdit {
                    required property string block
                    width: blockList.width - 12
                    readOnly: true; selectByMouse: true; wrapMode: TextEdit.Wrap
                    color: Theme.qel.text
                    selectionColor: Theme.qel.accent
                    // Peer text: plain, or Markdown rendered by the controller with
                    // images, links and raw HTML taken out.
                    textFormat: ctl.textForm === "markdown" ? TextEdit.RichText : TextEdit.PlainText
                    font.family: ctl.textForm === "markdown" ? Theme.fontFamily : Theme.monoFamily
                    font.pixelSize: ctl.textForm === "markdown" ? 15 : 13
                    text: block
                }
            }
        }

        // PDF.
        Loader {
            active: !ctl.missing && ctl.kind === "pdf"
            anchors.fill: parent
            sourceComponent: PdfMultiPageView {
                objectName: "pdfView"
                document: PdfDocument { source: ctl.fileUrl }
            }
        }

        // Video: prepared by the player, looping; a file it cannot play is shown as a system file.
        Loader {
            active: !ctl.missing && ctl.kind === "video"
            anchors.fill: parent
            sourceComponent: Item {
                MediaPlayer { id: vp; source: ctl.fileUrl; loops: MediaPlayer.Infinite; videoOutput: vo
                    onErrorOccurred: (error, text) => ctl.fallBackToSystem("video", text) }
                VideoOutput { id: vo; anchors.fill: parent }
                ProgressInline { visible: vp.mediaStatus === MediaPlayer.LoadingMedia || vp.mediaStatus === MediaPlayer.NoMedia; anchors.centerIn: parent }
                MouseArea { anchors.fill: parent; onClicked: vp.playbackState === MediaPlayer.PlayingState ? vp.pause() : vp.play() }
            }
        }

        // Audio.
        Loader {
            active: !ctl.missing && ctl.kind === "audio"
            anchors.fill: parent
            sourceComponent: Item {
                MediaPlayer { id: ap; source: ctl.fileUrl; audioOutput: AudioOutput {}
                    onErrorOccurred: (error, text) => ctl.fallBackToSystem("audio", text) }
                Column {
                    anchors.centerIn: parent; width: Math.min(parent.width - 48, 420); spacing: 12
                    QelFileTypeGlyphView { anchors.horizontalCenter: parent.horizontalCenter; glyph: "audio"; size: 48; color: Theme.qel.accent }
                    QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: ctl.baseName; font.weight: Font.DemiBold }
                    Slider { id: seek; width: parent.width; from: 0; to: ap.duration > 0 ? ap.duration : 1
                        value: Math.max(0, Math.min(to, ap.position)); onMoved: ap.position = Math.round(value) }
                    QelText { anchors.horizontalCenter: parent.horizontalCenter; objectName: "audioTimes"
                        text: FilePreviewController.formatDuration(ap.position) + " / " + FilePreviewController.formatDuration(ap.duration) }
                    QelPrimaryButton { anchors.horizontalCenter: parent.horizontalCenter; width: 120
                        label: ap.playbackState === MediaPlayer.PlayingState ? "❚❚" : "▶"
                        action: function() { if (ap.playbackState === MediaPlayer.PlayingState) ap.pause(); else ap.play() } }
                }
            }
        }

        // Everything else: only on the user's word.
        Column {
            objectName: "systemView"
            visible: !ctl.missing && ctl.kind === "system"
            anchors.centerIn: parent; width: Math.min(parent.width - 48, 420); spacing: 12
            QelUiIcon { visible: !ctl.officeDocument; anchors.horizontalCenter: parent.horizontalCenter; name: "file"; size: 48; color: Theme.qel.textSecondary }
            QelFileTypeGlyphView { visible: ctl.officeDocument; anchors.horizontalCenter: parent.horizontalCenter; glyph: "sheet"; size: 48; color: Theme.qel.textSecondary }
            QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: ctl.baseName; font.weight: Font.DemiBold }
            QelPrimaryButton { objectName: "openElsewhere"; width: parent.width; label: T.t("Open with another app", "用其他应用打开"); action: function() { root.openElsewhere() } }
            QelAppBarTextAction { anchors.horizontalCenter: parent.horizontalCenter; label: T.t("Reveal in folder", "在文件夹中显示"); action: function() { ctl.revealInFolder() } }
        }
    }
}
