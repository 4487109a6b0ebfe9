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
    property Component receive: Qt.createComponent("ReceiveRequestScreen.qml", Component.PreferSynchronous, routes)
    property Component progress: Qt.createComponent("TransferProgressScreen.qml", Component.PreferSynchronous, routes)
    property Component centre: Qt.createComponent("TransferCenterScreen.qml", Component.PreferSynchronous, routes)
    property Component queue: Qt.createComponent("QueueScreen.qml", Component.PreferSynchronous, routes)
    property Component typeSummary: Qt.createComponent("TypeSummaryScreen.qml", Component.PreferSynchronous, routes)
    property Component preview: Qt.createComponent("FilePreviewPage.qml", Component.PreferSynchronous, routes)

    function page(name, arg) {
        switch (name) {
        case "/receive": return { screen: receive, properties: {} }
        case "/transfer": return { screen: progress, properties: {} }
        case "/transfer-center": return { screen: centre, properties: { inShell: false } }
        case "/queue": return { screen: queue, properties: {} }
        case "/type-summary": return { screen: typeSummary, properties: {} }
        // The file preview is pushed with the file's path.
        case "/preview":
            if (typeof arg !== "string" || arg.length === 0) return null
            return { screen: preview, properties: { path: arg } }
        }
        return undefined
    }
    function tabPage(tab, inShell) {
        if (tab === 1) return { screen: centre, properties: { inShell: inShell === true } }
        return undefined
    }
}
