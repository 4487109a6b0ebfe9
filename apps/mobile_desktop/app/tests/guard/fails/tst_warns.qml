import QtQuick
import QtTest

// Each test prints a QML warning no test expects: the runner fails each.
TestCase {
    id: tc
    name: "Warns"
    Component { id: broken; Item { property int n: undefined.missing } }
    Component { id: looping; Item { id: i; width: i.height + 1; height: i.width + 1 } }
    function test_aTypeErrorFails() { createTemporaryObject(broken, tc) }
    function test_aBindingLoopFails() { createTemporaryObject(looping, tc) }
    function test_aConsoleWarningFails() { console.warn("unexpected") }
}
