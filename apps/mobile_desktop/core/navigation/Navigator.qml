import QtQuick
import Corvane.Shell
import QtQuick.Controls

// A stack of route pages without transitions. `generate(name, argument)`
// answers { screen, properties } or null for a name it does not know, and
// may name a screen it keeps made (`kept`), which the page shows instead. A
// focus scope, so that its own focus passes on to the page on top.
FocusScope {
    id: nav
    property var generate: null
    property QtObject tracker: null
    readonly property int depth: stack.depth
    readonly property Item currentPage: stack.currentItem
    readonly property string currentRouteName: currentPage ? currentPage.routeName : ""
    // Pages added minus pages popped or removed.
    property int routeCount: 0
    signal routeCountUpdated()

    Component { id: pageComponent; RoutePage {} }

    function makePage(name, argument) {
        const r = generate ? generate(name, argument) : null
        if (!r) return null
        // Owned by the stack (not made parentless): the script engine keeps the
        // wrapper of an object whose topmost owner is a scene's own object, and
        // collects it otherwise. A parentless page taken off the stack on its
        // way out would lose its wrapper, and with it its own and its screen's
        // property storage, while its bindings still run ("Cannot find member
        // data", undefined where an object stood).
        return pageComponent.createObject(stack, { routeName: name, routeArgument: argument, navigator: nav,
                                                  screen: r.screen, screenProperties: r.properties || {},
                                                  keptScreen: r.kept || null })
    }
    // Pages taken off the stack go with their screens: a screen that is
    // gone stops its timers and lets go of what it held.
    function pagesFrom(index) {
        const out = []
        for (let i = index; i < stack.depth; ++i) out.push(stack.get(i, StackView.DontLoad))
        return out
    }
    // The pages from `index` on, each having handed back a screen kept for
    // it before the stack lets go of it (the stack gives a page it lets go
    // of its first size back, none, and a screen still on it would be laid
    // out for that).
    function takeOff(index) {
        const out = pagesFrom(index)
        for (const p of out) if (p && typeof p.release === "function") p.release()
        return out
    }
    // Out of the scene at once (the stack still owns each until it is gone).
    function discard(pages) {
        for (const p of pages) {
            if (!p) continue
            if (typeof p.release === "function") p.release()
            p.parent = null
            p.destroy()
        }
    }
    // The pages still stacked go with the navigator, as popped ones do: left
    // to the garbage collector they would live on, screens and timers, and
    // go later with their scripts' objects already gone. The stack lets go
    // of them first, while their bindings still run: taken off a stack that
    // is itself going, each would be resized to nothing after the scene has
    // been marked as going, and its bindings would find `parent` and ids
    // undefined.
    Component.onDestruction: {
        const pages = takeOff(0)
        stack.clear(StackView.Immediate)
        discard(pages)
    }
    function count(delta) {
        routeCount = Math.max(0, routeCount + delta)
        routeCountUpdated()
    }
    // The observer hears each event as it happens: the pushed or new route,
    // or the one a pop uncovered. Removals beneath the top uncover nothing.
    function pageName(page) { return page ? page.routeName : "" }
    function observePush(page) { if (tracker) tracker.didPush(pageName(page)) }
    function observePop(uncovered) { if (tracker) tracker.didPop(pageName(uncovered)) }
    function observeRemovals(n) { if (tracker) for (let i = 0; i < n; ++i) tracker.didRemove("") }
    function observeReplace(page) { if (tracker) tracker.didReplace(pageName(page)) }
    // Throws for a name that yields no page; the stack stays as it was.
    function push(name, argument) {
        const page = makePage(name, argument)
        if (!page) throw new Error("unknown route " + name)
        stack.push(page, {}, StackView.Immediate)
        observePush(page)
        count(1)
        return page
    }
    // Pushes the route and removes every page below it (or above `keepBottom` pages).
    function pushRemovingAll(name, argument, keepBottom) {
        const page = makePage(name, argument)
        if (!page) throw new Error("unknown route " + name)
        const keep = keepBottom || 0
        const removed = stack.depth - keep
        const gone = takeOff(keep)
        if (keep === 0) {
            stack.replace(null, page, {}, StackView.Immediate)
        } else {
            stack.pop(stack.get(keep - 1), StackView.Immediate)
            stack.push(page, {}, StackView.Immediate)
        }
        observePush(page)
        observeRemovals(removed)
        count(1 - removed)
        discard(gone)
        return page
    }
    // Goes back to the bottom page when it is the route `name` opened
    // without an argument, as a deep link builds it, and takes every page
    // above it away; false (nothing changed) when the bottom page is another.
    // The page is there already, so nothing has to be built.
    function uncover(name) {
        const bottom = stack.depth > 0 ? stack.get(0, StackView.DontLoad) : null
        if (!bottom || bottom.routeName !== name || bottom.routeArgument !== undefined) return false
        if (stack.depth === 1) return true
        const removed = stack.depth - 1
        const gone = takeOff(1)
        stack.pop(bottom, StackView.Immediate)
        observePop(bottom)
        count(-removed)
        discard(gone)
        return true
    }
    function replace(name, argument) {
        const page = makePage(name, argument)
        if (!page) throw new Error("unknown route " + name)
        const gone = takeOff(stack.depth - 1)
        stack.replace(page, {}, StackView.Immediate)
        observeReplace(page)
        count(0)
        discard(gone)
        return page
    }
    // A screen may hold its page: `willPop()` answering false keeps it.
    function maybePop() {
        if (stack.depth <= 1) return false
        const top = currentPage ? currentPage.screenItem : null
        if (top && typeof top.willPop === "function" && !top.willPop()) return false
        const gone = takeOff(stack.depth - 1)
        stack.pop(StackView.Immediate)
        observePop(currentPage)
        count(-1)
        discard(gone)
        return true
    }
    // The first route is a deep link: "/", each leading part, then the whole name.
    function start(firstRoute) {
        const gone = takeOff(0)
        stack.clear(StackView.Immediate)
        observeRemovals(gone.length)
        discard(gone)
        routeCount = 0
        const names = ["/"]
        if (firstRoute !== "/") {
            const parts = firstRoute.split("/").filter(s => s.length > 0)
            for (let i = 1; i <= parts.length; ++i) names.push("/" + parts.slice(0, i).join("/"))
        }
        for (const n of names) {
            const page = makePage(n, undefined)
            if (page) { stack.push(page, {}, StackView.Immediate); observePush(page); count(1) }
        }
    }

    StackView {
        id: stack
        anchors.fill: parent
        focus: true
        pushEnter: null; pushExit: null; popEnter: null; popExit: null; replaceEnter: null; replaceExit: null
    }
}
