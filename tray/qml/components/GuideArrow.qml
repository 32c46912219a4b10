import QtQuick
import QtQuick.Shapes
import Qt5Compat.GraphicalEffects
import "GuideCurve.js" as Curve

// The arrow, drawn as if by a brush: four strokes of the curve trimmed to
// what has been drawn and not yet erased, and two fins at the tip, from the
// wide orange halo strokes to the pale yellow core, the colours of a flame
// from its edge in. With effects the whole arrow glows orange.
Item {
    id: arrow
    objectName: "guide.arrow"

    property var g
    property real breathe
    readonly property var points: Curve.trimmed(g.eraseProgress, g.drawProgress)
    // Width, share of curveOpacity and share of breathe, outermost first.
    readonly property var strokes: [[15, 0.05, 0.02], [9, 0.10, 0.04], [3, 1.0, 0], [1, 0.6, 0.1]]

    // The curve spans y 5 to 105; the glow needs a little more.
    width: parent.width
    height: 140

    SequentialAnimation on breathe {
        loops: Animation.Infinite
        NumberAnimation { to: 1; duration: arrow.g.ms(2400); easing.type: Easing.InOutSine }
        NumberAnimation { to: 0; duration: arrow.g.ms(2400); easing.type: Easing.InOutSine }
    }

    Item {
        id: shapes
        width: parent.width
        height: parent.height
        // With effects the whole arrow casts an orange glow.
        layer.enabled: skin.effects
        layer.effect: Glow {
            color: "#ff8800"
            radius: 12
            samples: 25
            spread: 0.2
            transparentBorder: true
        }

        Repeater {
            model: arrow.strokes
            Shape {
                required property var modelData
                required property int index
                anchors.fill: parent
                opacity: arrow.g.curveOpacity * modelData[1] + modelData[2] * arrow.breathe
                visible: arrow.g.drawProgress > arrow.g.eraseProgress
                ShapePath {
                    strokeWidth: modelData[0]
                    strokeColor: ["#ff8800", "#ffaa33", "#ffdd55", "#fff6c8"][index]
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    joinStyle: ShapePath.RoundJoin
                    PathPolyline { path: arrow.points }
                }
            }
        }
        Shape {
            objectName: "guide.fins"
            anchors.fill: parent
            opacity: arrow.g.finProgress
            visible: arrow.g.finProgress > 0
            ShapePath {
                strokeWidth: 3
                strokeColor: "#ffdd55"
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                PathPolyline { path: [Curve.finEnd(47, arrow.g.finProgress), Curve.at(1), Curve.finEnd(-47, arrow.g.finProgress)] }
            }
        }
    }
}
