import QtQuick
import QtQuick.Shapes
import Qt5Compat.GraphicalEffects
import "GuideCurve.js" as Curve

// A soft light that travels with the drawing point: three warm strokes of the
// curve, blurred and seen only through a pool round the point. Without
// effects the strokes are drawn over the last stretch behind the point.
Item {
    id: rim
    objectName: "guide.rim"

    property var g
    readonly property real pulse: g.pulse
    readonly property real head: g.eraseProgress > 0 ? g.eraseProgress : g.drawProgress
    readonly property point at: Curve.at(head)
    readonly property real expand: g.drawProgress > 0.5 ? 2 * (g.drawProgress - 0.5) : 0
    readonly property real poolRadius: 25 + 20 * g.drawProgress + 18 * expand + 14 * pulse
    readonly property var points: skin.effects ? Curve.trimmed(g.eraseProgress, g.drawProgress)
                                               : Curve.trimmed(Math.max(g.eraseProgress, g.drawProgress - 0.15), g.drawProgress)
    readonly property var strokes: [
        [7 * pulse, Qt.rgba(1, 0.5, 0.08, 0.3 + 0.15 * pulse)],
        [5 + 3 * pulse, Qt.rgba(1, 0.75, 0.3, 0.5 + 0.2 * pulse)],
        [2 + 1.5 * pulse, Qt.rgba(1, 0.92, 0.75, 0.45 + 0.2 * pulse)]
    ]

    width: parent.width
    height: 140
    opacity: g.curveOpacity
    visible: opacity > 0 && g.drawProgress > g.eraseProgress

    Item {
        id: light
        anchors.fill: parent
        visible: !skin.effects
        Repeater {
            model: rim.strokes
            Shape {
                required property var modelData
                anchors.fill: parent
                ShapePath {
                    strokeWidth: modelData[0]
                    strokeColor: modelData[1]
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    PathPolyline { path: rim.points }
                }
            }
        }
    }

    Loader {
        active: skin.effects
        anchors.fill: parent
        sourceComponent: Item {
            FastBlur {
                id: blurred
                anchors.fill: parent
                source: light
                radius: 28
                transparentBorder: true
                visible: false
            }
            RadialGradient {
                id: pool
                anchors.fill: parent
                visible: false
                horizontalOffset: rim.at.x - width / 2
                verticalOffset: rim.at.y - height / 2
                horizontalRadius: rim.poolRadius
                verticalRadius: rim.poolRadius
                gradient: Gradient {
                    GradientStop { position: 0; color: "white" }
                    GradientStop { position: 0.3; color: "#ccffffff" }
                    GradientStop { position: 0.65; color: "#33ffffff" }
                    GradientStop { position: 1; color: "transparent" }
                }
            }
            ThresholdMask {
                anchors.fill: parent
                source: blurred
                maskSource: pool
                threshold: 0.3
                spread: 0.4
            }
        }
    }
}
