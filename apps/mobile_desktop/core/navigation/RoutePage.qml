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
    readonly property Item screenItem: holder.item

    FocusScope {
        id: holder
        property Item item: null
        anchors.fill: parent
        focus: true
    }
    // The screen is made with its route's properties in place, so that what
    // it does when it is complete (start pairing with the peer it was given,
    // open in scan mode) already sees them.
    Component.onCompleted: {
        if (!screen) return
        const props = Object.assign({ "anchors.fill": holder, focus: true }, screenProperties)
        holder.item = screen.createObject(holder, props)
    }
}
