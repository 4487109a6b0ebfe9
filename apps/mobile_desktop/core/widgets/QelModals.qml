pragma Singleton
import QtQuick
import Corvane.Design

// Modal content, confirmations and toasts over the overlay layer.
QtObject {
    id: modals
    property Component pageComponent: Component { QelModalPage {} }
    property Component confirmComponent: Component { QelConfirmDialog {} }
    property Component toastComponent: Component { QelToastView {} }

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
                resolve: resolve
            })
            if (o.onShown) o.onShown(page)
        })
    }

    // Resolves true only when the confirm button was chosen.
    function confirm(message, cancelLabel, confirmColor, confirmLabel, title, options) {
        const o = options || {}
        return showQelModal(confirmComponent, Theme.dialog.maxWidth, {
            overlay: o.overlay,
            phoneAsSheet: o.phoneAsSheet === true,
            onShown: o.onShown,
            properties: { title: title, message: message, cancelLabel: cancelLabel,
                          confirmLabel: confirmLabel, confirmColor: confirmColor }
        }).then(function(v) { return v === true })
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
