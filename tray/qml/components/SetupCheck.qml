import QtQuick
import QtQuick.Shapes

// The check mark that replaces a card's number once the card is complete.
Shape {
    id: check

    property color stroke: "#0f0908"

    width: 13
    height: 13
    antialiasing: true

    ShapePath {
        strokeColor: check.stroke
        strokeWidth: 1.5
        fillColor: "transparent"
        capStyle: ShapePath.RoundCap
        joinStyle: ShapePath.RoundJoin
        startX: 2
        startY: 6.5
        PathLine { x: 5; y: 10 }
        PathLine { x: 11; y: 3 }
    }
}
