pragma Singleton
import QtQuick
// No import of Corvane.Shell: a singleton importing its own module depends on
// every singleton of it, and they on it.

// The live desktop shell's navigator and route count, or null without a shell.
QtObject {
    property Item desktopShellNavigator: null
    property QtObject desktopShellOwner: null
    function publish(owner, navigator) { desktopShellOwner = owner; desktopShellNavigator = navigator }
    function withdraw(owner) {
        if (desktopShellOwner === owner) { desktopShellOwner = null; desktopShellNavigator = null }
    }
}
