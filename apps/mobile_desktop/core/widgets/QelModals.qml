pragma Singleton
import QtQuick

// Modal content, confirmations and toasts over the overlay layer.
// No import of Corvane.Design (see QelNative); the pages are loaded by their
// file, never named as types, since each of them depends on this singleton;
// they belong to this object, so that the collector leaves them.
QtObject {
    id: modals
    readonly property Component pageComponent: Qt.createComponent("QelModalPage.qml", Component.PreferSynchronous, modals)
    readonly property Component confirmComponent: Qt.createComponent("QelConfirmDialog.qml", Component.PreferSynchronous, modals)
    readonly property Component toastComponent: Qt.createComponent("QelToastView.qml", Component.PreferSynchronous, modals)

    // Resolves with the value the content closes with; undefined when dismissed.
    function showQelModal(content, width, options) {
        const o = options || {}
        const layer = o.overlay || QelOverlay.layer
        return new Promise(function(resolve) {
            if (!layer) { resolve(undefined); return }
            const sheet = (o.phoneAsSheet === true) && !(layer.width >= 600)
            const page = modals.pageComponent.createObject(layer, {
                content: content,
                contentProperties: o.properties || {},
                contentWidth: width,
                barrierDismissible: o.barrierDismissible !== false,
                sheet: sheet,
                resolve: resolve,
                opener: layer.Window.activeFocusItem
            })
            if (o.onShown) o.onShown(page)
        })
    }

    // Resolves true only when the confirm button was chosen.
    function confirm(message, cancelLabel, confirmColor, confirmLabel, title, options) {
        const o = options || {}
        return showQelModal(confirmComponent, QelNative.dialogMaxWidth, {
            overlay: o.overlay,
            phoneAsSheet: o.phoneAsSheet === true,
            onShown: o.onShown,
            properties: { title: title, message: message, cancelLabel: cancelLabel,
                          confirmLabel: confirmLabel, confirmColor: confirmColor }
        }).then(function(v) { return v === true })
    }

    // A toast speaks of the page it was raised on: another tab takes the
    // ones still showing away.
    function clearToasts(options) {
        const o = options || {}
        const layer = o.overlay || QelOverlay.layer
        if (!layer) return
        const kids = layer.children
        for (let i = 0; i < kids.length; ++i)
            if (kids[i].lifetime !== undefined && typeof kids[i].dismiss === "function") kids[i].dismiss()
    }
    // Shows a toast for three seconds; returns its view.
    function toast(message, options) {
        const o = options || {}
        const layer = o.overlay || QelOverlay.layer
        if (!layer) return null
        // Haptic feedback has no meaning on a desktop.
        return toastComponent.createObject(layer, { message: message })
    }
}
