import QtQuick
import Corvane.Design

// One transfer batch of the history.
FocusScope {
    id: root
    property string title
    property string primaryDetail
    property string secondaryDetail
    property string statusText
    property string timeText
    // "success", "failed" or "canceled"
    property string status: "success"
    property Component leading: null
    property Component trailingAction: null
    property var action: null
    readonly property color statusColor: status === "success" ? Theme.qel.success : status === "failed" ? Theme.qel.danger : Theme.qel.textSecondary
    implicitHeight: Math.max(64, content.implicitHeight + 24)
    // While focused it keeps taking the focus: losing its action, it hands
    // the focus on first (QelNav.yieldFocus).
    activeFocusOnTab: (action !== null) || activeFocus
    onActionChanged: if (action === null) QelNav.yieldFocus(root)
    Accessible.role: Accessible.Button
    Accessible.name: [title, primaryDetail, secondaryDetail, statusText, timeText].join(" ")
    Rectangle {
        anchors.fill: parent
        radius: 8
        color: mouse.pressed ? Theme.blend(Theme.qelCard, Theme.press) : mouse.containsMouse ? Theme.blend(Theme.qelCard, Theme.hover) : Theme.qelCard
        border.width: Theme.qelCardHairline ? 1 : 0
        border.color: Theme.qel.hairline
    }
    Row {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12
        Loader { id: lead; sourceComponent: root.leading; anchors.verticalCenter: parent.verticalCenter }
        Item {
            width: parent.width - (lead.item ? lead.width + 12 : 0)
            height: parent.height
            Row {
                width: parent.width
                spacing: 8
                QelText { width: parent.width - statusLabel.width - trail.width - 16; text: root.title; font.pixelSize: 15; font.weight: Font.DemiBold }
                QelText { id: statusLabel; text: root.statusText; font.pixelSize: 13; font.weight: Font.DemiBold; color: root.statusColor }
                Loader { id: trail; sourceComponent: root.trailingAction }
            }
            Row {
                anchors.bottom: parent.bottom
                width: parent.width
                spacing: 8
                QelText { width: parent.width - time.width - 8; text: root.primaryDetail + " · " + root.secondaryDetail; font.pixelSize: 13; color: Theme.qel.textSecondary }
                QelText { id: time; text: root.timeText; font.pixelSize: 13; color: Theme.qel.textSecondary }
            }
        }
    }
    QelFocusRing { target: root; radius: 8 }
    MouseArea { id: mouse; anchors.fill: parent; hoverEnabled: true; onClicked: if (root.action) root.action() }
    Keys.onPressed: (e) => { if ((e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) && root.action) { root.action(); e.accepted = true } }
}
