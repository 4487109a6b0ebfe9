import QtQuick
import Corvane.Design

// A dashed area that takes dropped files and starts the send flow.
Item {
    id: zone
    property string selectedPeerId
    property var sendAction: null
    // Called with the selected peer id (may be empty) and the dropped paths.
    property var dropAction: null
    property bool dragging: false
    height: 88

    function pathsOf(urls) {
        const out = []
        for (let i = 0; i < urls.length; ++i) {
            const u = urls[i].toString()
            if (u.startsWith("file://")) out.push(decodeURIComponent(u.substring(7)))
        }
        return out
    }
    function onDrop(urls) {
        const paths = pathsOf(urls)
        if (paths.length === 0) return
        dragging = false
        if (typeof dropAction === "function") dropAction(selectedPeerId, paths)
    }

    Rectangle { anchors.fill: parent; radius: 12; color: Theme.qel.fillSubtle }
    Canvas {
        id: dash
        anchors.fill: parent
        property color stroke: Theme.withAlpha(Theme.qel.accent, zone.dragging ? 1.0 : 0.7)
        property real lineWidth: zone.dragging ? 2 : 1.5
        onStrokeChanged: requestPaint()
        onLineWidthChanged: requestPaint()
        onWidthChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const w = lineWidth, r = 12, x = w / 2, y = w / 2, ww = width - w, hh = height - w
            ctx.strokeStyle = stroke
            ctx.lineWidth = w
            ctx.setLineDash([6 / w, 4 / w])
            ctx.beginPath()
            ctx.moveTo(x + r, y)
            ctx.arcTo(x + ww, y, x + ww, y + hh, r)
            ctx.arcTo(x + ww, y + hh, x, y + hh, r)
            ctx.arcTo(x, y + hh, x, y, r)
            ctx.arcTo(x, y, x + ww, y, r)
            ctx.closePath()
            ctx.stroke()
        }
    }
    Column {
        anchors.centerIn: parent
        spacing: 4
        QelText { anchors.horizontalCenter: parent.horizontalCenter; text: T.t("Drop files to send", "拖入文件即可发送"); font.pixelSize: 15; font.weight: Font.DemiBold }
        QelText { anchors.horizontalCenter: parent.horizontalCenter; text: T.t("or click to choose files", "或点击选择文件"); font.pixelSize: 12; color: Theme.qel.textSecondary }
    }
    QelFocusArea {
        objectName: "press"
        anchors.fill: parent
        radius: 12
        accessibleName: T.t("Drop files to send", "拖入文件即可发送")
        action: typeof zone.sendAction === "function" ? zone.sendAction : null
    }
    DropArea {
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: (drag) => { zone.dragging = true }
        onExited: zone.dragging = false
        onDropped: (drop) => { if (drop.hasUrls) { zone.onDrop(drop.urls); drop.accept(Qt.CopyAction) } }
    }
}
