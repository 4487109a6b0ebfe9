import QtQuick

// Stands in for the shell's root until it lands: the window area in the
// palette's background, and the notice when transfers are unavailable.
Item {
    id: root
    required property QtObject windowControls
    required property QtObject engineApi
    required property QtObject appSettings
    required property QtObject routeTracker
    required property bool engineAvailable

    readonly property bool dark: appSettings.themeMode === "dark"
        || (appSettings.themeMode === "system" && windowControls.darkMode)

    Rectangle {
        anchors.fill: parent
        color: root.dark ? "#202020" : "#F3F3F3"
    }

    Text {
        visible: !root.engineAvailable
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        textFormat: Text.PlainText
        color: root.dark ? "#FFFFFF" : "#1A1A1A"
        font.pixelSize: 14
        text: appSettings.locale.startsWith("zh")
              ? "传输不可用：未找到引擎库。"
              : "Transfers are unavailable: the engine library was not found."
    }
}
