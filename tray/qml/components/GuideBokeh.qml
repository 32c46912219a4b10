import QtQuick
import Qt5Compat.GraphicalEffects

// Out-of-focus light: thirteen warm discs drifting slowly over the area round
// the arrow, blurred when effects run.
Item {
    id: bokeh
    objectName: "guide.bokeh"

    property var g

    x: -160
    width: parent.width + 160
    height: 105 + 100
    opacity: 0.7 * Math.min(1.8 * g.drawProgress, 1) * Math.max(1 - 1.5 * g.eraseProgress, 0)
    visible: opacity > 0

    Item {
        id: field
        anchors.fill: parent
        visible: !skin.effects

        Repeater {
            // d: diameter; fx, fy: place as fractions of the field; c: colour;
            // mx, my: drift; p: period each way.
            model: [
                { d: 58, fx: 0.08, fy: 0.30, c: "#22ff9a3c", mx: 4, my: 3, p: 5200 },
                { d: 34, fx: 0.20, fy: 0.70, c: "#1cffb45a", mx: -3, my: 4, p: 4100 },
                { d: 12, fx: 0.28, fy: 0.15, c: "#38ffd28c", mx: 2, my: -2, p: 2200 },
                { d: 46, fx: 0.36, fy: 0.52, c: "#18ff8c28", mx: -5, my: 2, p: 5500 },
                { d: 8, fx: 0.45, fy: 0.82, c: "#30ffe0a0", mx: 3, my: 3, p: 2600 },
                { d: 22, fx: 0.52, fy: 0.25, c: "#26ffaa50", mx: -2, my: -4, p: 3300 },
                { d: 4, fx: 0.58, fy: 0.60, c: "#38fff0c8", mx: 2, my: 2, p: 2400 },
                { d: 40, fx: 0.66, fy: 0.40, c: "#14ff7814", mx: 4, my: -3, p: 4800 },
                { d: 16, fx: 0.72, fy: 0.88, c: "#2affc878", mx: -3, my: 2, p: 2900 },
                { d: 28, fx: 0.80, fy: 0.18, c: "#1effa046", mx: 3, my: 4, p: 3700 },
                { d: 10, fx: 0.86, fy: 0.66, c: "#34ffdca0", mx: -2, my: -2, p: 2500 },
                { d: 52, fx: 0.92, fy: 0.46, c: "#0eff6e0a", mx: -4, my: 3, p: 5000 },
                { d: 6, fx: 0.97, fy: 0.10, c: "#38ffe6b4", mx: 2, my: 3, p: 3100 }
            ]
            Rectangle {
                id: disc
                required property var modelData
                property real drift
                width: modelData.d
                height: modelData.d
                radius: width / 2
                x: modelData.fx * field.width + modelData.mx * drift - width / 2
                y: modelData.fy * field.height + modelData.my * drift - height / 2
                color: modelData.c
                SequentialAnimation on drift {
                    loops: Animation.Infinite
                    NumberAnimation { to: 1; duration: bokeh.g.ms(disc.modelData.p); easing.type: Easing.InOutSine }
                    NumberAnimation { to: 0; duration: bokeh.g.ms(disc.modelData.p); easing.type: Easing.InOutSine }
                }
            }
        }
    }

    Loader {
        active: skin.effects
        anchors.fill: parent
        sourceComponent: FastBlur {
            source: field
            radius: 24
            transparentBorder: true
        }
    }
}
