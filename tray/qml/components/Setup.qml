import QtQuick
import QtQuick.Controls

// The setup wizard's overlay: shown while a phase is set; only its card
// takes the pointer.
Window {
    id: setup
    width: 420
    height: 480
    color: "transparent"
    visible: false

    function reportRects() {
        backend.setSetupClickableRects(visible ? [{ "x": card.x, "y": card.y, "w": card.width, "h": card.height }] : [])
    }

    Rectangle {
        id: card
        objectName: "card"
        x: setup.width - width - 24
        y: 24
        width: 360
        height: 220
        radius: 10
        color: skin.color.surface
        onXChanged: setup.reportRects()
        onYChanged: setup.reportRects()

        Label {
            anchors.centerIn: parent
            text: "Setup (phase " + backend.setupPhase + ")"
            color: skin.color.text
        }
        MouseArea {
            anchors.fill: parent
            onPressed: console.info("[setup] card pressed")
        }
    }

    onVisibleChanged: reportRects()
    onHeightChanged: reportRects()
    // Styled before it first shows, then shown while a phase is set.
    Component.onCompleted: {
        backend.styleSetup(setup)
        setup.visible = Qt.binding(function() { return backend.setupPhase !== 0 })
        reportRects()
    }
}
