import QtQuick
import Corvane.Design

// The history's tile for the transfer under way: its progress and peer;
// a tap opens the progress screen. Takes no room when there is none.
Rectangle {
    id: liveTile
    property var info: ({})
    property var open: null
    visible: info.percent !== undefined
    height: visible ? 64 : 0; radius: 12
    color: Theme.qelCard
    MouseArea { anchors.fill: parent; onClicked: if (liveTile.open) liveTile.open() }
    QelText { x: 16; y: 12; text: T.t("Transferring · ", "传输中 · ") + (liveTile.info.percent || 0) + "%"; font.weight: Font.DemiBold }
    QelText { anchors.right: parent.right; anchors.rightMargin: 16; y: 12; width: parent.width / 2; horizontalAlignment: Text.AlignRight; elide: Text.ElideRight; text: liveTile.info.peerName || "" }
    ProgressInline { x: 16; y: 42; width: parent.width - 32; stretch: true; value: liveTile.info.progress || 0 }
}
