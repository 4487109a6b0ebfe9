import QtQuick
import Corvane.Design
import Corvane.Shell

// The transfer centre's own side navigation when it is not a shell tab.
AppSideNav {
    selectedIndex: 1
    collapsed: false
    toggle: null
}
