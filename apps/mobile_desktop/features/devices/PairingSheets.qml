pragma Singleton
import QtQuick
import Corvane.Design
import Corvane.Context

// The entries to the pairing sheets. Each answers a Promise of a bool.
QtObject {
    property Component outbound: Component { PairingSheet {} }
    property Component inbound: Component { InboundPairingSheet {} }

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
