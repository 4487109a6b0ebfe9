import QtQuick

// The scroll offset of a page's main list, which drives the collapsing
// large-title bar: its backdrop fades in over the first 8 pixels, the small
// title between 24 and 44, and the large title fades out over 48.
QtObject {
    id: root
    property real _offset: 0
    readonly property real offset: _offset
    readonly property real chromeT: clamp(_offset / 8)
    readonly property real titleT: clamp((_offset - 24) / 20)
    readonly property real largeT: 1 - clamp(_offset / 48)

    function clamp(v) { return Math.max(0, Math.min(1, v)) }
    // Overscroll counts as 0; moves under half a pixel change nothing.
    function setOffset(v) {
        const next = v > 0 ? v : (isNaN(v) ? v : 0)
        if (Math.abs(next - _offset) < 0.5) return
        _offset = next
    }
    function reset() { if (_offset !== 0) _offset = 0 }
}
