pragma Singleton
import QtQuick
import Corvane.Design

// The routes and shell tabs whose screens live in this module.
// `page` answers { screen, properties }, null for an argument the route
// refuses, or undefined for a name it does not own; `tabPage` answers
// undefined for a tab it does not own.
QtObject {
    id: routes
    // Loaded by file, not named as types: each screen imports this module and
    // so depends on its singletons, this one among them. Owned by this object,
    // so that the collector leaves them.
    property Component home: Qt.createComponent("HomeScreen.qml", Component.PreferSynchronous, routes)
    property Component trusted: Qt.createComponent("TrustedScreen.qml", Component.PreferSynchronous, routes)
    property Component manual: Qt.createComponent("ManualConnectScreen.qml", Component.PreferSynchronous, routes)
    property Component pairing: Qt.createComponent("PairingScreen.qml", Component.PreferSynchronous, routes)
    property Component qr: Qt.createComponent("QrConnectScreen.qml", Component.PreferSynchronous, routes)
    property Component all: Qt.createComponent("AllDevicesScreen.qml", Component.PreferSynchronous, routes)

    function isMap(v) { return v !== null && typeof v === "object" && !Array.isArray(v) }

    function page(name, arg) {
        switch (name) {
        case "/devices": return { screen: home, properties: { inShell: false } }
        case "/trusted": return { screen: trusted, properties: { inShell: false } }
        case "/manual": return { screen: manual, properties: {} }
        case "/devices/all": return { screen: all, properties: {} }
        case "/pairing": {
            const m = isMap(arg) ? arg : {}
            return { screen: pairing, properties: {
                peerId: typeof m.peerId === "string" ? m.peerId : null,
                peerName: typeof m.peerName === "string" ? m.peerName : null,
                peerFingerprint: typeof m.peerFingerprint === "string" ? m.peerFingerprint : null,
                autoConfirm: m.autoConfirm === true,
                onResult: typeof m.onResult === "function" ? m.onResult : null } }
        }
        case "/qr": {
            const scan = (isMap(arg) && arg.kind === "QrConnectArgs") ? arg.mode === "scan" : arg === "scan"
            return { screen: qr, properties: { mode: scan ? "scan" : "show",
                     onResult: isMap(arg) && typeof arg.onResult === "function" ? arg.onResult : null } }
        }
        }
        return undefined
    }
    function tabPage(tab, inShell) {
        if (tab === 0) return { screen: home, properties: { inShell: inShell } }
        if (tab === 3) return { screen: trusted, properties: { inShell: inShell } }
        return undefined
    }

    // The argument of "/files" (the send screens read it).
    function fileSelectArgs(peerId, paths) {
        return Object.freeze({ kind: "FileSelectRouteArgs", peerId: peerId ? peerId : null, paths: paths || [] })
    }
    function qrConnectArgs(mode, onResult) {
        return Object.freeze({ kind: "QrConnectArgs", mode: mode === "scan" ? "scan" : "show", onResult: onResult || null })
    }
    function countdown(secs) {
        const m = Math.floor(secs / 60), s = secs % 60
        const t = m + ":" + (s < 10 ? "0" : "") + s
        return T.t("%1 left", "剩余 %1").arg(t)
    }
    function sourceLabel(via) {
        switch (via) {
        case "mdns": return T.t("LAN mDNS", "局域网 mDNS")
        case "beacon": return T.t("Broadcast", "广播发现")
        case "gossip": return T.t("Proximity sync", "邻近同步")
        case "pairing": return T.t("Scan pairing", "扫码配对")
        case "manual": return T.t("Manual", "手动连接")
        }
        return T.t("Unknown", "未知来源")
    }
}
