import QtQuick
import Corvane.Design

// tone: "success", "warning", "muted" or "danger".
Rectangle {
    property string label
    property string tone: "success"
    color: Theme.qel.surfaceRaised
    radius: 8
    implicitWidth: t.implicitWidth + 16
    implicitHeight: t.implicitHeight + 8
    QelText { id: t; anchors.centerIn: parent; text: parent.label; font.pixelSize: 11; font.weight: Font.Medium
        color: parent.tone === "success" ? Theme.qel.success : parent.tone === "warning" ? Theme.qel.warning : parent.tone === "danger" ? Theme.qel.danger : parent.tone === "accent" ? Theme.qel.accent : Theme.qel.textSecondary }
}
