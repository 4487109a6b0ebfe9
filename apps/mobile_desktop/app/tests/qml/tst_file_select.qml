import QtQuick
import QtTest
import Corvane.Design
import Corvane.Shell

TestCase {
    id: tc
    name: "FileSelect"
    width: 1280
    height: 800
    when: windowShown

    Component { id: rootComponent; RootContent { firstRoute: "/" } }

    function test_routeBuildsTheScreenInTheFormOfItsWidth_data() {
        return [
            { tag: "narrow", w: 599, wide: false, arg: "peer-x", peer: "peer-x" },
            { tag: "desktop", w: 600, wide: true, arg: RouteTable.fileSelectArgs(null, ["/nowhere"]), peer: "" },
        ]
    }
    function test_routeBuildsTheScreenInTheFormOfItsWidth(data) {
        const r = createTemporaryObject(rootComponent, tc, { width: data.w, height: 700 })
        verify(r)
        const screen = r.navigator.push("/files", data.arg).screenItem
        verify(screen.controller)
        compare(screen.wide, data.wide)
        compare(screen.controller.peerId, data.peer)
        tryVerify(function() { return !screen.controller.loading })
        // Nothing selected: the send stays off and no warning shows.
        compare(screen.controller.sendEnabled, false)
        compare(screen.controller.showCantReceive, false)
    }
}
