import QtQuick
import Corvane.Design

// status: "discoverable", "searching" or "limited".
StatusPill {
    property string status: "discoverable"
    tone: status === "discoverable" ? "success" : status === "searching" ? "accent" : "warning"
}
