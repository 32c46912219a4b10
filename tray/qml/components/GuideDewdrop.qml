import QtQuick
import "GuideCurve.js" as Curve

// The bright drop at the tip while the flare lasts: the baked halo and core,
// sized by the flare's swell and lit by its intensity.
Item {
    id: dew
    objectName: "guide.dewdrop"

    property var g
    property var flare
    property real breathe
    readonly property real intensity: flare ? flare.intensity : 0
    readonly property real swell: flare ? flare.swell : 1
    readonly property real core: Math.min(1.4 * intensity, 1)
    readonly property point tip: Curve.at(1)

    width: parent.width
    height: parent.height
    visible: intensity > 0.005

    SequentialAnimation on breathe {
        loops: Animation.Infinite
        NumberAnimation { to: 1; duration: dew.g.ms(2600); easing.type: Easing.InOutSine }
        NumberAnimation { to: 0; duration: dew.g.ms(2600); easing.type: Easing.InOutSine }
    }

    Image {
        objectName: "guide.dewGlow"
        source: "qrc:/guide-dew-glow.png"
        asynchronous: true
        width: 240 * (100 * dew.swell + 5 * dew.breathe) / 100 * 0.934
        height: 240 * (110 * dew.swell + 6 * dew.breathe) / 110 * 0.934
        x: dew.tip.x - width / 2
        y: dew.tip.y - height / 2
        opacity: dew.core * dew.intensity / 1.5
    }
    Image {
        objectName: "guide.dewCore"
        source: "qrc:/guide-dew-core.png"
        asynchronous: true
        width: 240 * (dew.swell + 0.025 * dew.breathe)
        height: width
        x: dew.tip.x - width / 2
        y: dew.tip.y - height / 2
        opacity: dew.core * dew.intensity
    }
}
