import QtQuick
import "GuideCurve.js" as Curve

// Nine small drops along the curve, revealed in order as the drawing passes
// them, breathing on their own periods and falling away while erasing.
Item {
    id: drops
    objectName: "guide.droplets"

    property var g
    readonly property real erase: Math.sin(g.eraseProgress * Math.PI / 2)

    width: parent.width
    height: parent.height

    Repeater {
        // t: place on the curve; dx, dy: offset; delay: reveal point; size;
        // hue: cool below 0, warm from 0.05; period of the breath.
        model: [
            { t: 0.08, dx: -4, dy: 2, delay: 0.05, size: 3.2, hue: -0.2, period: 2300 },
            { t: 0.18, dx: 5, dy: -1, delay: 0.14, size: 2.4, hue: 0.02, period: 2700 },
            { t: 0.29, dx: -6, dy: -3, delay: 0.24, size: 4.0, hue: 0.12, period: 3100 },
            { t: 0.40, dx: 4, dy: 3, delay: 0.33, size: 2.0, hue: -0.1, period: 2500 },
            { t: 0.51, dx: -5, dy: 1, delay: 0.43, size: 3.6, hue: 0.08, period: 2900 },
            { t: 0.62, dx: 6, dy: -2, delay: 0.52, size: 2.8, hue: 0.0, period: 3300 },
            { t: 0.72, dx: -4, dy: -4, delay: 0.61, size: 3.0, hue: 0.2, period: 2600 },
            { t: 0.83, dx: 5, dy: 2, delay: 0.72, size: 2.2, hue: -0.05, period: 3000 },
            { t: 0.92, dx: -3, dy: 3, delay: 0.82, size: 2.6, hue: 0.15, period: 2800 }
        ]
        Image {
            id: drop
            required property var modelData
            property real breathe
            readonly property real appear: Math.max(0, Math.min(1, 4 * (drops.g.drawProgress - modelData.delay)))
            readonly property point at: Curve.at(modelData.t)

            source: modelData.hue < 0 ? "qrc:/guide-droplet-cool.png"
                    : modelData.hue >= 0.05 ? "qrc:/guide-droplet-warm.png" : "qrc:/guide-droplet-neutral.png"
            asynchronous: true
            width: 64 * (modelData.size / 5) * (1 + 0.08 * breathe)
            height: width
            x: at.x + modelData.dx - width / 2
            y: at.y + modelData.dy - height / 2 + 3 * drops.erase
            scale: 0.2 + 0.8 * appear
            opacity: appear * (1 - drops.erase)
            visible: opacity > 0

            SequentialAnimation on breathe {
                loops: Animation.Infinite
                NumberAnimation { to: 1; duration: drops.g.ms(drop.modelData.period + 200); easing.type: Easing.InOutSine }
                NumberAnimation { to: 0; duration: drops.g.ms(drop.modelData.period + 200); easing.type: Easing.InOutSine }
            }
        }
    }
}
