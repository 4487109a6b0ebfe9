pragma Singleton
import QtQuick
import Corvane.Design
import Corvane.Context

// The entries to the pairing sheets. Each answers a Promise of a bool.
QtObject {
    id: sheets
    // Loaded by file, not named as types: each screen imports this module and
    // so depends on its singletons, this one among them. Owned by this object,
    // so that the collector leaves them.
    property Component outbound: Qt.createComponent("PairingSheet.qml", Component.PreferSynchronous, sheets)
    property Component inbound: Qt.createComponent("InboundPairingSheet.qml", Component.PreferSynchronous, sheets)

    // `device`: { id, name, fingerprintSuffix, os }. True once it is trusted.
    function showPairingSheet(device, options) {
        const o = options || {}
        const session = AppContext.engineSession
        if (session) session.setPairingUiBusy(true)
        return QelModals.showQelModal(outbound, 480, {
            overlay: o.overlay, barrierDismissible: false, phoneAsSheet: true, onShown: o.onShown,
            properties: { device: device }
        }).then(function(v) {
            if (session && !session.disposed) session.setPairingUiBusy(false)
            return v === true
        })
    }
    // The inbound prompt host passes the status's inboundPairingId, Name and Sas.
    function showInboundPairingSheet(peerId, peerName, sas, options) {
        const o = options || {}
        return QelModals.showQelModal(inbound, 400, {
            overlay: o.overlay, barrierDismissible: false, phoneAsSheet: true, onShown: o.onShown,
            properties: { peerId: peerId, peerName: peerName, sas: sas }
        }).then(function(v) { return v === true })
    }
}
