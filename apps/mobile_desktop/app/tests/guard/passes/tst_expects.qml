import QtQuick
import QtTest

// A warning a test expects, and a plain log line, leave the run passing.
TestCase {
    id: tc
    name: "Expects"
    Component { id: broken; Item { property int n: undefined.missing } }
    function test_anExpectedWarningPasses() {
        ignoreWarning(/TypeError: Cannot read property 'missing' of undefined/)
        createTemporaryObject(broken, tc)
    }
    function test_aLogLinePasses() { console.log("a note") }
}
