pragma Singleton
import QtQuick
// No import of Corvane.Design: see QelNative.

// Where an item stands: its route page, its navigator, the desktop shell scope.
QtObject {
    function pageOf(item) {
        for (let p = item; p; p = p.parent)
            if (p.isRoutePage === true) return p
        return null
    }
    function scopeOf(item) {
        for (let p = item; p; p = p.parent)
            if (p.isDesktopShellScope === true) return p
        return null
    }
    // True inside the desktop shell.
    function isActive(item) { return scopeOf(item) !== null }
    // The shell's tab selection, or null outside the shell.
    function maybeSelect(item) {
        const s = scopeOf(item)
        return s ? s.selectTab : null
    }
    // A focused control whose action goes (a button going busy) hands the
    // keyboard on before it stops taking it: to the next control that still
    // acts (the one before, failing that) within its modal or screen, or else
    // to its focus scope, which keeps Escape and Tab working. Qt refuses to
    // drop activeFocusOnTab from the active focus item, with a warning.
    function yieldFocus(item) {
        if (!item || !item.activeFocus) return
        let region = null
        for (let p = item.parent; p && !region; p = p.parent)
            if (typeof p.focusEdge === "function" || p.isRoutePage === true) region = p
        const acts = n => n.visible && n.enabled && n.enabledAction !== false && n.action !== null
                          && n.objectName !== "focusHead" && n.objectName !== "focusTail"
        const within = n => { for (let p = n; p; p = p.parent) { if (p === item) return false; if (p === region) return true } return region === null }
        for (const forward of [true, false]) {
            let n = item.nextItemInFocusChain(forward)
            for (let steps = 0; n && n !== item && steps < 200; ++steps) {
                if (acts(n) && within(n)) { n.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason); return }
                n = n.nextItemInFocusChain(forward)
            }
        }
        item.focus = false
    }
    function isRootPage(item) {
        const page = pageOf(item)
        if (!page) return false
        return page.routeName === "/" || page.pageIndex === 0
    }
}
