import QtQuick
import QtTest

// A warning a test expects, and a plain log line, leave the run passing.
TestCase {
    id: tc
    name: "Expects"
    Component { id: broken; Item { property var o: null; Component.onCompleted: o.missing() } }
    function test_anExpectedWarningPasses() {
        ignoreWarning(/TypeError: Cannot call method 'missing' of null/)
        createTemporaryObject(broken, tc)
    }
    function test_aLogLinePasses() { console.log("a note") }
}
