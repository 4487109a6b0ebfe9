pragma Singleton
import QtQuick
import Corvane.Shell

// The live desktop shell's navigator and route count, or null without a shell.
QtObject {
    property Item desktopShellNavigator: null
    property QtObject desktopShellOwner: null
    function publish(owner, navigator) { desktopShellOwner = owner; desktopShellNavigator = navigator }
    function withdraw(owner) {
        if (desktopShellOwner === owner) { desktopShellOwner = null; desktopShellNavigator = null }
    }
}
