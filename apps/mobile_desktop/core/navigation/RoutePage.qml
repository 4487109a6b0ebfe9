import QtQuick
import Corvane.Shell
import QtQuick.Controls

// One page of a navigator: keeps its route name and argument for the screens
// and trackers. A focus scope: the stack's focus on its current page reaches
// the screen's own focused control.
FocusScope {
    id: page
    readonly property bool isRoutePage: true
    property string routeName
    property var routeArgument
    property Item navigator: null
    property int pageIndex: StackView.index
    property Component screen
    property var screenProperties: ({})
    // A screen its owner keeps from one visit to the next (made once, its
    // rows already derived): shown on this page, handed back when it goes.
    property Item keptScreen: null
    readonly property Item screenItem: holder.item

    FocusScope {
        id: holder
        property Item item: null
        anchors.fill: parent
        focus: true
        onWidthChanged: page.fillHolder()
        onHeightChanged: page.fillHolder()
    }
    // A kept screen keeps the size it was shown at until this page has one
    // (the stack sizes it once it is pushed): laid out for a page of no size
    // in between, it would build its narrow form and then its wide one again.
    function fillHolder() {
        const s = keptScreen
        if (!s || holder.item !== s || holder.width <= 0 || holder.height <= 0) return
        if (s.anchors.fill !== holder) s.anchors.fill = holder
    }
    // A screen that asks for it (`takesFocus`) gets the keyboard once it is
    // the page shown: a pairing screen or a request opened over a page.
    StackView.onActivated: {
        const s = holder.item
        if (s && s.takesFocus === true) s.forceActiveFocus(Qt.OtherFocusReason)
    }
    // The screen is made with its route's properties in place, so that what
    // it does when it is complete (start pairing with the peer it was given,
    // open in scan mode) already sees them.
    Component.onCompleted: {
        if (keptScreen) {
            holder.item = keptScreen
            keptScreen.parent = holder
            fillHolder()
            keptScreen.focus = true
            if (typeof keptScreen.shownAgain === "function") keptScreen.shownAgain()
            return
        }
        if (!screen) return
        const props = Object.assign({ "anchors.fill": holder, focus: true }, screenProperties)
        holder.item = screen.createObject(holder, props)
    }
    // Out of the scene, still owned by its keeper, before this page goes.
    function release() {
        const s = holder.item
        if (!s || s !== keptScreen) return
        holder.item = null
        s.anchors.fill = undefined
        s.focus = false
        s.parent = null
    }
}
