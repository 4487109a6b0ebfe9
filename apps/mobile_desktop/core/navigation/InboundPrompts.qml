import QtQuick
import Corvane.Shell
import Corvane.Design
import Corvane.Devices

// Carries out what the inbound prompt host decides: pushes "/receive" on the
// shell's navigator (the root one without a shell) and shows the pairing
// sheet; reports the current route and the application state back.
Item {
    id: layer
    property QtObject host: null
    property Item rootNavigator: null
    readonly property Item shellNavigator: ShellGlobals.desktopShellNavigator
    readonly property string routeName: {
        const r = rootNavigator ? rootNavigator.currentRouteName : ""
        if (r === "/" && shellNavigator && shellNavigator.currentRouteName !== "")
            return shellNavigator.currentRouteName
        return r
    }
    onRouteNameChanged: if (host) host.setCurrentRoute(routeName)
    onHostChanged: attachHost()
    Component.onCompleted: attachHost()
    Component.onDestruction: if (host) host.detach()

    function attachHost() {
        if (!host) return
        host.setApplicationState(Qt.application.state)
        if (routeName !== "") host.setCurrentRoute(routeName)
        host.attach()
    }

    function pushOffer() {
        if (!host) return
        const nav = shellNavigator || rootNavigator
        if (!nav) { host.promptUnavailable(); return }
        try { nav.push("/receive") } catch (e) { host.promptUnavailable() }
    }

    Connections {
        target: Qt.application
        function onStateChanged() { if (layer.host) layer.host.setApplicationState(Qt.application.state) }
    }
    Connections {
        target: layer.host
        // The host decides while it hears of a route change, that is while
        // routeName is being updated: the push waits for that update to end,
        // or it would change the route under its own binding.
        function onOfferPromptRequested() { Qt.callLater(layer.pushOffer) }
        function onPairingPromptRequested(id, name, sas) {
            if (!QelOverlay.layer) { layer.host.promptUnavailable(); return }
            // The sheet confirms the code with the engine or turns the
            // request away itself; the host hears only its answer.
            PairingSheets.showInboundPairingSheet(id, name, sas).then(function(answer) {
                if (layer.host) layer.host.pairingPromptClosed(answer === true)
            })
        }
        function onPairingConfirmed(name) {
            const nav = layer.shellNavigator || layer.rootNavigator
            if (nav) nav.pushRemovingAll("/", 0, 0)
            QelModals.toast(T.t("Connected to %1 successfully", "与 %1 连接成功").arg(name))
        }
    }
}
