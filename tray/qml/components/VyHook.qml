import QtQuick

// Wheel scrolling of a Flickable that does not drag: a mouse wheel notch
// scrolls by the system's scroll lines, a trackpad by its pixels, never past
// the bounds.
MouseArea {
    id: hookArea

    property Flickable hook: null
    readonly property real minX: hook ? hook.originX - hook.leftMargin : 0
    readonly property real maxX: hook ? hook.contentWidth + hook.rightMargin + hook.originX - hook.width : 0
    readonly property real minY: hook ? hook.originY - hook.topMargin : 0
    readonly property real maxY: hook ? hook.contentHeight + hook.bottomMargin + hook.originY - hook.height : 0

    function clamp(v, lo, hi) {
        return Math.max(lo, Math.min(v, hi))
    }
    // Angle units to pixels: 15 degrees a notch, 20 pixels a line.
    function anglePixels(delta) {
        // The system's wheel scroll lines where this Qt reports them.
        const hints = Qt.styleHints
        const key = "wheelScrollLines"
        const reported = hints[key]
        const lines = reported !== undefined ? reported : 3
        return (delta / 8) / 15 * 20 * lines
    }

    z: -1
    acceptedButtons: Qt.NoButton
    propagateComposedEvents: true

    onHookChanged: {
        if (!hook)
            return
        hook.boundsBehavior = Flickable.StopAtBounds
        hook.pixelAligned = true
        hook.interactive = false
    }
    // Applies one wheel event's deltas (angle and pixel, as points).
    function scrollBy(angleDelta, pixelDelta) {
        if (!hook)
            return
        if ("scrolling" in hook)
            hook.scrolling = true
        if (hook.contentWidth > hook.width && pixelDelta.x !== 0)
            hook.contentX = clamp(hook.contentX - pixelDelta.x, minX, maxX)
        if (hook.contentHeight > hook.height) {
            if (angleDelta.y !== 0)
                hook.contentY = clamp(hook.contentY - anglePixels(angleDelta.y), minY, maxY)
            else
                hook.contentY = clamp(hook.contentY - pixelDelta.y, minY, maxY)
        }
    }

    onWheel: wheel => scrollBy(wheel.angleDelta, wheel.pixelDelta)
}
