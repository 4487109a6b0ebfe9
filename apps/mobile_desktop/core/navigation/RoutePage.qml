import QtQuick
import Corvane.Shell
import QtQuick.Controls

// One page of a navigator: keeps its route name and argument for the screens and trackers.
Item {
    id: page
    readonly property bool isRoutePage: true
    property string routeName
    property var routeArgument
    property Item navigator: null
    property int pageIndex: StackView.index
    property Component screen
    property var screenProperties: ({})
    readonly property Item screenItem: loader.item
    Loader {
        id: loader
        anchors.fill: parent
        focus: true
        sourceComponent: page.screen
        onLoaded: { for (const k in page.screenProperties) item[k] = page.screenProperties[k] }
    }
}
