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
    function isRootPage(item) {
        const page = pageOf(item)
        if (!page) return false
        return page.routeName === "/" || page.pageIndex === 0
    }
}
