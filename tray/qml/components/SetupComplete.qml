import QtQuick
import QtQuick.Shapes
import Qt5Compat.GraphicalEffects

// The completion mark: an amber ring with a check and "Setup Complete",
// fading in; with effects the mark carries a soft amber glow.
Column {
    id: complete

    spacing: 4
    opacity: 0
    Component.onCompleted: opacity = 1
    Behavior on opacity { NumberAnimation { duration: 500 } }

    Item {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 36
        height: 36

        Shape {
            id: mark
            anchors.fill: parent
            ShapePath {
                strokeColor: "#d4820a"
                strokeWidth: 2
                fillColor: "transparent"
                startX: 33
                startY: 18
                PathArc { x: 3; y: 18; radiusX: 15; radiusY: 15 }
                PathArc { x: 33; y: 18; radiusX: 15; radiusY: 15 }
            }
            ShapePath {
                strokeColor: "#d4820a"
                strokeWidth: 2
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                joinStyle: ShapePath.RoundJoin
                startX: 11
                startY: 18
                PathLine { x: 16; y: 24 }
                PathLine { x: 26; y: 12 }
            }
        }

        Loader {
            objectName: "glow"
            active: skin.effects
            anchors.fill: parent
            sourceComponent: Glow {
                source: mark
                radius: 8
                samples: 17
                spread: 0.1
                color: Qt.rgba(0.85, 0.55, 0.15, 0.45)
                transparentBorder: true
            }
        }
    }

    VyLabel {
        anchors.horizontalCenter: parent.horizontalCenter
        style: "h2"
        text: "Setup Complete"
        color: "#ffffff"
        opacity: 0.9
    }
}
