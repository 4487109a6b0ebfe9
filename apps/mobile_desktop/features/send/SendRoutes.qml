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
    property Component fileSelect: Qt.createComponent("FileSelectScreen.qml", Component.PreferSynchronous, routes)

    function isMap(v) { return v !== null && typeof v === "object" && !Array.isArray(v) }

    // "/files" takes FileSelectRouteArgs, a peer id, or nothing.
    function page(name, arg) {
        if (name !== "/files") return undefined
        let peerId = null, paths = []
        if (isMap(arg) && arg.kind === "FileSelectRouteArgs") {
            peerId = arg.peerId
            paths = arg.paths || arg.droppedPaths || []
        } else if (typeof arg === "string") {
            peerId = arg
        } else if (arg !== undefined && arg !== null) {
            throw new TypeError("/files takes FileSelectRouteArgs, a peer id or nothing")
        }
        return { screen: fileSelect, properties: { peerId: peerId || "", paths: paths } }
    }
    function tabPage(tab, inShell) {
        return undefined
    }
}
