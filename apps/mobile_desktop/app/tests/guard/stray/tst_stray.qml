import QtQuick
import QtTest

// The scene warns while it is made, before any test runs: no test fails for
// it, the run as a whole does, naming the line.
TestCase {
    id: tc
    name: "Stray"
    property var o: null
    property int broken: o.missing
    function test_nothingElseIsWrong() { verify(true) }
}
