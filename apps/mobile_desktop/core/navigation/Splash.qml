import QtQuick
import Corvane.Shell
import Corvane.Design

// Replaces itself with the shell, or with onboarding while that is not done.
Rectangle {
    id: root
    property bool autoContinue: true
    color: Theme.qel.bg
    BrandMark { anchors.centerIn: parent; size: 64 }
    function next() {
        const page = QelNav.pageOf(root)
        if (!page || !page.navigator) return
        const s = RouteTable.settings
        const done = !s || s.onboardingDone === undefined || s.onboardingDone === true
        page.navigator.replace(done ? "/" : "/onboarding", undefined)
    }
    Timer { interval: 0; running: root.autoContinue; onTriggered: root.next() }
}
