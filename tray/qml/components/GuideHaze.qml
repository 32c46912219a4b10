import QtQuick
import Qt5Compat.GraphicalEffects
import "GuideCurve.js" as Curve

// Warm air round the arrow: eight soft ellipses between the base and the tip,
// growing as the arrow draws, blurred together when effects run.
Item {
    id: haze
    objectName: "guide.haze"

    property var g
    property real breathe
    property real drift
    readonly property real bloom: 0.3 + 0.7 * g.drawProgress

    x: -100
    width: parent.width + 100
    height: 105 + 50
    opacity: Math.min(1.5 * g.drawProgress, 1) * (1 - g.eraseProgress)
    visible: opacity > 0

    SequentialAnimation on breathe {
        loops: Animation.Infinite
        NumberAnimation { to: 1; duration: haze.g.ms(3200); easing.type: Easing.InOutSine }
        NumberAnimation { to: 0; duration: haze.g.ms(3200); easing.type: Easing.InOutSine }
    }
    SequentialAnimation on drift {
        loops: Animation.Infinite
        NumberAnimation { to: 1; duration: haze.g.ms(6500); easing.type: Easing.InOutSine }
        NumberAnimation { to: 0; duration: haze.g.ms(6500); easing.type: Easing.InOutSine }
    }

    Item {
        id: air
        anchors.fill: parent
        visible: !skin.effects

        Repeater {
            // f: place along the curve; d: diameter; r, g, b, a: colour;
            // swell: share of the breath; dx: drift.
            model: [
                { f: 0.5, d: 320, r: 0.55, g: 0.22, b: 0.05, a: 0.035, swell: 0, dx: 18 },
                { f: 0.45, d: 240, r: 0.62, g: 0.26, b: 0.06, a: 0.045, swell: 0, dx: -12 },
                { f: 0.6, d: 170, r: 0.75, g: 0.35, b: 0.08, a: 0.06, swell: 0.08, dx: 0 },
                { f: 0.3, d: 130, r: 0.8, g: 0.4, b: 0.1, a: 0.07, swell: 0.06, dx: 0 },
                { f: 0.75, d: 110, r: 0.9, g: 0.5, b: 0.14, a: 0.09, swell: 0.1, dx: 0 },
                { f: 0.85, d: 80, r: 0.95, g: 0.62, b: 0.22, a: 0.12, swell: 0.12, dx: 0 },
                { f: 0.93, d: 52, r: 1.0, g: 0.75, b: 0.36, a: 0.17, swell: 0.1, dx: 0 },
                { f: 1.0, d: 30, r: 1.0, g: 0.85, b: 0.5, a: 0.25, swell: 0.15, dx: 0 }
            ]
            Rectangle {
                required property var modelData
                readonly property point at: Curve.at(modelData.f)
                width: modelData.d * haze.bloom * (1 + modelData.swell * haze.breathe)
                height: width * 0.8
                radius: width / 2
                x: 100 + at.x + modelData.dx * haze.drift - width / 2
                y: at.y - height / 2
                color: Qt.rgba(modelData.r, modelData.g, modelData.b, modelData.a)
            }
        }
    }

    Loader {
        active: skin.effects
        anchors.fill: parent
        sourceComponent: FastBlur {
            source: air
            radius: 32
            transparentBorder: true
        }
    }
}
