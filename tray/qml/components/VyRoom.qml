import QtQuick
import QtQuick.Window

// Keeps a window at its design size, centred in the room the shell leaves
// it. The size is written, never bound: the system also writes a window's
// size (a display or scale change rescales every window), so the design's
// size is written again whenever anything could have moved it.
Item {
    id: placer

    property Window window: null
    property int edge: 0
    property int wantWidth: 0
    property int wantHeight: 0
    property int leastWidth: 0
    property int leastHeight: 0
    property real centring: 2
    property rect room: Qt.rect(0, 0, 0, 0)
    property bool settling: false

    readonly property bool hasModel: typeof backend !== "undefined" && !!backend

    function measure() {
        if (!window)
            return
        if (hasModel)
            room = backend.roomFor(window, edge)
        settle()
    }

    function settle() {
        if (!window || settling)
            return
        settling = true
        const w = Math.max(leastWidth, wantWidth > 0 ? wantWidth : window.width)
        const h = Math.max(leastHeight, wantHeight > 0 ? wantHeight : window.height)
        const x = Math.floor(room.x + (room.width - w) / 2 + 0.5)
        const y = Math.floor(room.y + (room.height - h) / centring + 0.5)
        if (hasModel) {
            backend.placeWindow(window, x, y, w, h)
        } else {
            window.width = w
            window.height = h
        }
        settling = false
    }

    visible: false

    onWantWidthChanged: settle()
    onWantHeightChanged: settle()
    onLeastWidthChanged: settle()
    onLeastHeightChanged: settle()

    Connections {
        target: placer.window
        function onWidthChanged() { placer.settle() }
        function onHeightChanged() { placer.settle() }
        function onScreenChanged() { later.restart() }
    }
    // A change of scale or of the desktop measures again once the change has
    // been applied (frame margins read during it are the old ones). The item
    // sits in the window it places, so its Screen is the window's.
    Screen.onDevicePixelRatioChanged: later.restart()
    Screen.onDesktopAvailableWidthChanged: later.restart()
    Screen.onDesktopAvailableHeightChanged: later.restart()

    Timer {
        id: later
        interval: 0
        onTriggered: placer.measure()
    }
}
