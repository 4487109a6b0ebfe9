pragma Singleton
import QtQuick
import Corvane.Design

// The routes and shell tabs whose screens live in this module.
// `page` answers { screen, properties }, null for an argument the route
// refuses, or undefined for a name it does not own; `tabPage` answers
// undefined for a tab it does not own.
QtObject {
    property Component splash: Component { SplashScreen {} }
    property Component onboarding: Component { OnboardingScreen {} }
    property Component permission: Component { PermissionScreen {} }
    property Component settingsScreen: Component { SettingsScreen {} }

    function page(name, arg) {
        switch (name) {
        case "/splash": return { screen: splash, properties: {} }
        case "/onboarding": return { screen: onboarding, properties: {} }
        case "/permission": return { screen: permission, properties: {} }
        }
        return undefined
    }
    function tabPage(tab, inShell) {
        switch (tab) {
        case 4: return { screen: settingsScreen, properties: { inShell: inShell } }
        }
        return undefined
    }
}
