pragma Singleton
import QtQuick
// No import of Corvane.Shell: a singleton importing its own module depends on
// every singleton of it, and they on it.
import Corvane.Design
import Corvane.Devices
import Corvane.Send
import Corvane.Transfer
import Corvane.Settings

// Route names, the argument each accepts and the screen each builds.
QtObject {
    id: table
    property QtObject settings: null
    property QtObject engineApi: null
    property QtObject engineSession: null

    // Loaded by file, not named as types: each screen imports this module and
    // so depends on its singletons, this one among them. Owned by this object,
    // so that the collector leaves them.
    property Component splash: Qt.createComponent("Splash.qml", Component.PreferSynchronous, table)
    property Component placeholder: Qt.createComponent("PlaceholderScreen.qml", Component.PreferSynchronous, table)

    function fileSelectArgs(peerId, paths) {
        return Object.freeze({ kind: "FileSelectRouteArgs", peerId: peerId === undefined ? null : peerId, paths: paths || [] })
    }
    function qrConnectArgs(mode) { return Object.freeze({ kind: "QrConnectArgs", mode: mode === "scan" ? "scan" : "show" }) }
    function isMap(v) { return v !== null && typeof v === "object" && !Array.isArray(v) }
    function isHistoryEntry(v) {
        return v !== null && typeof v === "object" && (v.kind === "TransferHistoryEntry" || v.isTransferHistoryEntry === true)
    }
    function page(name, titleFn, details) {
        const d = details || {}
        return { screen: placeholder, properties: { screenName: name, titleFn: titleFn, details: d, inShell: d.inShell === true } }
    }

    // The first screen module that owns a name answers for it.
    function fromFeatures(fn) {
        for (const routes of [DevicesRoutes, SendRoutes, TransferRoutes, SettingsRoutes]) {
            const r = fn(routes)
            if (r !== undefined) return r
        }
        return undefined
    }

    // { screen, properties } for a name, or null for a name the table does not know.
    function featurePage(name, arg) {
        const built = fromFeatures(routes => routes.page(name, arg))
        if (built !== undefined) return built
        switch (name) {
        case "/splash": return { screen: splash, properties: {} }
        case "/onboarding": return page(name, () => T.t("Welcome", "欢迎"))
        case "/permission": return page(name, () => T.t("Permissions", "权限"))
        case "/permission-center": return page(name, () => T.t("Permission center", "权限中心"))
        case "/pairing": {
            const m = isMap(arg) ? arg : {}
            return page(name, () => T.t("Pair device", "配对设备"), {
                peerId: typeof m.peerId === "string" ? m.peerId : null,
                peerName: typeof m.peerName === "string" ? m.peerName : null,
                peerFingerprint: typeof m.peerFingerprint === "string" ? m.peerFingerprint : null,
                autoConfirm: m.autoConfirm === true })
        }
        case "/qr": {
            const scan = (isMap(arg) && arg.kind === "QrConnectArgs") ? arg.mode === "scan" : arg === "scan"
            return page(name, () => T.t("QR connect", "扫码连接"), { mode: scan ? "scan" : "show" })
        }
        case "/manual": return page(name, () => T.t("Connect manually", "手动连接"))
        case "/devices/all": return page(name, () => T.t("All devices", "全部设备"))
        case "/files": {
            let peerId = null, paths = []
            if (isMap(arg) && arg.kind === "FileSelectRouteArgs") { peerId = arg.peerId; paths = arg.paths }
            else if (typeof arg === "string") peerId = arg
            else if (arg !== undefined && arg !== null) throw new TypeError("/files takes FileSelectRouteArgs, a peer id or nothing")
            return page(name, () => T.t("Choose files", "选择文件"), { peerId: peerId, paths: paths })
        }
        case "/transfer": return page(name, () => T.t("Transfer", "传输"))
        case "/transfer-center": return page(name, () => T.t("Transfer center", "传输中心"), { inShell: false })
        case "/queue": return page(name, () => T.t("Queue", "队列"))
        case "/type-summary": return page(name, () => T.t("File types", "文件类型"))
        case "/receive": return page(name, () => T.t("Incoming files", "接收文件"))
        case "/history-batch":
            if (!isHistoryEntry(arg)) return null
            return page(name, () => T.t("Transfer details", "传输详情"), { entry: arg })
        case "/about": return page(name, () => T.t("About", "关于"), { inShell: false })
        case "/license": return page(name, () => T.t("License", "许可证"), { kind: "license" })
        case "/privacy": return page(name, () => T.t("Privacy", "隐私"), { kind: "privacy" })
        case "/terms": return page(name, () => T.t("Terms", "条款"), { kind: "terms" })
        case "/error": return page(name, () => T.t("Error details", "错误详情"), { code: typeof arg === "string" ? arg : "ENGINE_BOOT" })
        }
        return null
    }

    // The screen of a shell tab, in its in-shell or phone form.
    function tabPage(tab, inShell) {
        const built = fromFeatures(routes => routes.tabPage(tab, inShell))
        if (built !== undefined) return built
        switch (tab) {
        case 1: return page("/transfer-center", () => T.t("Transfer", "传输"), { inShell: inShell })
        case 2: return page("/history", () => T.t("History", "历史"), { inShell: inShell })
        case 3: return page("/trusted", () => T.t("Trusted", "已信任"), { inShell: inShell })
        case 4: return page("/settings", () => T.t("Settings", "设置"), { inShell: inShell })
        case 5: return page("/about-tab", () => T.t("About", "关于"), { inShell: inShell })
        }
        return page("/devices", () => T.t("Devices", "设备"), { inShell: inShell })
    }
}
