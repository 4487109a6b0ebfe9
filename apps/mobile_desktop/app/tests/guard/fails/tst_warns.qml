import QtQuick
import QtTest

// Each test makes the QML engine warn, and no test expects it: the runner
// fails each.
TestCase {
    id: tc
    name: "Warns"
    Component { id: broken; Item { property var o: null; Component.onCompleted: o.missing() } }
    Component { id: looping; Item { id: i; width: i.height + 1; height: i.width + 1 } }
    Component { id: unknown; Item { Component.onCompleted: nowhere.call() } }
    function test_aTypeErrorFails() { createTemporaryObject(broken, tc) }
    function test_aBindingLoopFails() { createTemporaryObject(looping, tc) }
    function test_aReferenceErrorFails() { createTemporaryObject(unknown, tc) }
}
