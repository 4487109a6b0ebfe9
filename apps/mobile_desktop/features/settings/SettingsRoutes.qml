pragma Singleton
import QtQuick
import Corvane.Design

// The routes and shell tabs whose screens live in this module.
// `page` answers { screen, properties }, null for an argument the route
// refuses, or undefined for a name it does not own; `tabPage` answers
// undefined for a tab it does not own.
QtObject {
    id: routes
    // Set by the root: why the engine refused its data folder, or empty.
    property string dataDirFailure
    // Set by the root: the UI's store on its way in, or null.
    property QtObject storeOpening: null
    // Loaded by file, not named as types: each screen imports this module and
    // so depends on its singletons, this one among them. Owned by this object,
    // so that the collector leaves them.
    property Component splash: Qt.createComponent("SplashScreen.qml", Component.PreferSynchronous, routes)
    property Component onboarding: Qt.createComponent("OnboardingScreen.qml", Component.PreferSynchronous, routes)
    property Component permission: Qt.createComponent("PermissionScreen.qml", Component.PreferSynchronous, routes)
    property Component settingsScreen: Qt.createComponent("SettingsScreen.qml", Component.PreferSynchronous, routes)
    property Component errorScreen: Qt.createComponent("ErrorDetailScreen.qml", Component.PreferSynchronous, routes)
    property Component aboutScreen: Qt.createComponent("AboutScreen.qml", Component.PreferSynchronous, routes)
    property Component legalScreen: Qt.createComponent("LegalDocScreen.qml", Component.PreferSynchronous, routes)
    property Component historyScreen: Qt.createComponent("HistoryScreen.qml", Component.PreferSynchronous, routes)
    property Component batchScreen: Qt.createComponent("HistoryBatchScreen.qml", Component.PreferSynchronous, routes)
    property Component permissionCenter: Qt.createComponent("PermissionCenterScreen.qml", Component.PreferSynchronous, routes)

    function page(name, arg) {
        switch (name) {
        case "/splash": return { screen: splash, properties: { dataDirFailure: dataDirFailure, storeOpening: storeOpening } }
        case "/onboarding": return { screen: onboarding, properties: {} }
        case "/permission": return { screen: permission, properties: {} }
        case "/permission-center": return { screen: permissionCenter, properties: {} }
        case "/error": return { screen: errorScreen, properties: { code: arg } }
        case "/history-batch":
            // Only a recorded batch opens here.
            if (arg === null || typeof arg !== "object" || arg.kind !== "TransferHistoryEntry") return null
            return { screen: batchScreen, properties: { entry: arg } }
        case "/about": return { screen: aboutScreen, properties: { inShell: false } }
        case "/license": return { screen: legalScreen, properties: { kind: "license" } }
        case "/privacy": return { screen: legalScreen, properties: { kind: "privacy" } }
        case "/terms": return { screen: legalScreen, properties: { kind: "terms" } }
        }
        return undefined
    }
    function tabPage(tab, inShell) {
        switch (tab) {
        case 2: return { screen: historyScreen, properties: { inShell: inShell } }
        case 4: return { screen: settingsScreen, properties: { inShell: inShell } }
        case 5: return { screen: aboutScreen, properties: { inShell: inShell } }
        }
        return undefined
    }
}
