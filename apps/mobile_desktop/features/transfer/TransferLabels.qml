pragma Singleton
import QtQuick
import Corvane.Design

// The texts and colours of row states and type buckets.
QtObject {
    // ended: how a canceled or failed batch ended, in brief, when it is
    // known. Only the sender can try a file again: a received row offers no
    // retry. retrying: the send failed and the engine tries it again; its
    // row waits for that, it has not started over at 0 %.
    function status(row, wide, ended, inbound, retrying) {
        switch (row.kind) {
        case "active": return retrying ? T.t("Trying again", "正在重试") : Math.round(row.progress * 100) + "%"
        case "done": return "100%"
        case "waiting": return T.t("Waiting", "等待中")
        case "failed": return inbound ? (ended ? ended : T.t("Failed", "失败"))
                                      : wide ? T.t("Failed · Retry", "失败 · 重试") : T.t("Failed", "失败")
        case "paused": return wide ? T.t("Paused · Resume", "已暂停 · 继续") : T.t("Paused", "已暂停")
        case "canceled": return ended ? ended : T.t("Canceled", "已取消")
        }
        return ""
    }
    function color(kind) {
        switch (kind) {
        case "active": return Theme.qel.accent
        case "done": return Theme.qel.success
        case "failed": return Theme.qel.danger
        case "paused": return Theme.qel.warning
        case "canceled": return Theme.qel.textSecondary
        }
        return Theme.qel.textSecondary
    }
    function barColor(kind) {
        return kind === "done" ? Theme.qel.success : kind === "paused" ? Theme.qel.warning
             : kind === "active" ? Theme.qel.accent : Theme.qel.hairline
    }
    function direction(inbound) { return inbound ? T.t("Received", "接收") : T.t("Sent", "发送") }
    // A row's second line: its direction, and for a row the batch's end left
    // undone, how that end came.
    function rowLine(row, inbound, ended, retrying) {
        const d = direction(inbound)
        if (retrying && row.kind === "active")
            return d + " · " + T.t("The other device is unreachable", "无法连接对方设备")
        return (row.kind === "canceled" || row.kind === "failed") && ended ? d + " · " + ended : d
    }
    function bucket(key) {
        switch (key) {
        case "image": return T.t("Image", "图片")
        case "video": return T.t("Video", "视频")
        case "audio": return T.t("Audio", "音频")
        case "doc": return T.t("Document", "文档")
        }
        return T.t("Other", "其他")
    }
    function bucketGlyph(key) { return key === "image" || key === "video" || key === "audio" ? key : "sheet" }
    // The transfer centre's bucket colours.
    function centreColor(key) {
        switch (key) {
        case "image": return Theme.qel.accent
        case "video": return Theme.qel.warning
        case "audio": return Theme.qel.success
        }
        return Theme.qel.textSecondary
    }
    // The type summary's bucket colours.
    function summaryColor(key) {
        switch (key) {
        case "image": return Theme.qel.accent
        case "video": return Theme.qel.warning
        case "doc": return Theme.qel.success
        case "audio": return Theme.qel.textSecondary
        }
        return Theme.qel.hairline
    }
    function eta(view) {
        if (!view.hasEta) return "—"
        return T.zh ? view.etaMinutes + " 分 " + view.etaSeconds + " 秒" : view.etaMinutes + " min " + view.etaSeconds + " s"
    }
    // Asks before the whole transfer is canceled; runs `then` when confirmed.
    function confirmCancel(then) {
        QelModals.confirm(T.t("Cancel the whole transfer? Files not yet received stay incomplete.", "要取消整个传输吗？尚未传完的文件将不完整。"),
                          T.t("Close", "关闭"), Theme.qel.danger, T.t("Cancel transfer", "取消传输"),
                          T.t("Cancel transfer", "取消传输")).then(function(yes) { if (yes) then() })
    }
}
