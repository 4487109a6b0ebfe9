import QtQuick
import Corvane.Design

// A single-line input in the profile's look.
FocusScope {
    id: root
    property alias text: input.text
    property alias input: input
    property string placeholder
    property bool bare: false
    property real radius: 12
    property color fillColor: Theme.qel.surface
    property color borderColor: Theme.qel.hairline
    property color focusColor: Theme.qel.accent
    property bool obscureText: false
    property int maximumLength: 32767
    signal submitted(string text)
    implicitHeight: bare ? input.implicitHeight : 32
    implicitWidth: 200
    Rectangle {
        visible: !root.bare
        anchors.fill: parent
        radius: root.radius
        color: root.fillColor
        border.width: 1
        border.color: input.activeFocus ? root.focusColor : root.borderColor
    }
    TextInput {
        id: input
        anchors.fill: parent
        anchors.leftMargin: root.bare ? 0 : 11
        anchors.rightMargin: root.bare ? 0 : 11
        verticalAlignment: TextInput.AlignVCenter
        color: Theme.qel.text
        selectionColor: Theme.qel.accent
        selectedTextColor: Theme.qel.onAccent
        font.family: Theme.fontFamily
        font.pixelSize: 14
        focus: true
        // Tab reaches every field (a TextInput is left out of the chain by default).
        activeFocusOnTab: true
        clip: true
        selectByMouse: true
        // Kept while the right-click menu holds the focus.
        persistentSelection: true
        maximumLength: root.maximumLength
        echoMode: root.obscureText ? TextInput.Password : TextInput.Normal
        passwordCharacter: "•"
        onAccepted: root.submitted(text)
        QelText {
            anchors.fill: parent
            visible: input.text.length === 0
            text: root.placeholder
            color: Theme.qel.textSecondary
            font.pixelSize: input.font.pixelSize
        }
    }
    QelTextMenu { objectName: "textMenu"; input: input }
}
