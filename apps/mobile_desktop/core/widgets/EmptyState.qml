import QtQuick
import Corvane.Design

Column {
    id: root
    property string icon: "info"
    property string title
    property string message
    property string primaryLabel
    property var primaryAction: null
    property string secondaryLabel
    property var secondaryAction: null
    property string footnote
    spacing: 12
    padding: 8
    Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 64; height: 64; radius: 16; color: Theme.qel.fillSubtle
        QelUiIcon { anchors.centerIn: parent; name: root.icon; size: Theme.emptyState.iconSize; color: Theme.qel.textSecondary } }
    QelText { width: root.width - 16; text: root.title; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 15; font.weight: Font.DemiBold }
    QelText { visible: root.message.length > 0; width: root.width - 16; text: root.message; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 12; color: Theme.qel.textSecondary; wrapMode: Text.Wrap; maximumLineCount: 4 }
    QelPrimaryButton { visible: root.primaryLabel.length > 0 && root.primaryAction !== null; width: root.width - 16; label: root.primaryLabel; action: root.primaryAction }
    QelSecondaryButton { visible: root.secondaryLabel.length > 0 && root.secondaryAction !== null; width: root.width - 16; label: root.secondaryLabel; action: root.secondaryAction }
    QelText { visible: root.footnote.length > 0; width: root.width - 16; text: root.footnote; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 11; color: Theme.qel.textSecondary }
}
