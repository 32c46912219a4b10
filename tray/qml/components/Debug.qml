import QtQuick

// The Debug overlay: hidden until the Debug window is asked for.
Window {
    id: debug
    width: 480
    height: 320
    color: "transparent"
    visible: false

    Component.onCompleted: {
        backend.styleDebug(debug)
        backend.setDebugClickableRects([])
    }
}
