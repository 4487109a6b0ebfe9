import QtQuick
import Corvane.Shell
import QtQuick.Window
import Corvane.Design

// The window the host shows; everything lives in RootContent.
Window {
    id: window
    property QtObject windowControls: null
    property QtObject engineApi: null
    property QtObject engineSession: null
    property QtObject appSettings: null
    property QtObject historyStore: null
    property QtObject trustedStore: null
    property QtObject routeTracker: null
    property QtObject promptHost: null
    property bool engineAvailable: true
    property string dataDirFailure
    property string storeSetAside
    property QtObject storeOpening: null
    width: 1280
    height: 800
    visible: true
    flags: Qt.Window | Qt.FramelessWindowHint
    color: Theme.qel.bg
    title: content.appTitle
    RootContent {
        id: content
        anchors.fill: parent
        windowControls: window.windowControls
        engineApi: window.engineApi
        engineSession: window.engineSession
        appSettings: window.appSettings
        historyStore: window.historyStore
        trustedStore: window.trustedStore
        routeTracker: window.routeTracker
        promptHost: window.promptHost
        engineAvailable: window.engineAvailable
        dataDirFailure: window.dataDirFailure
        storeSetAside: window.storeSetAside
        storeOpening: window.storeOpening
    }
}
