import QtQuick
import Qt5Compat.GraphicalEffects
import "GuideCurve.js" as Curve

// The moment the light reaches the tip: a flare that sweeps across the tip and
// fades, made of a glow streak with faint rays, a sharp streak with a spark,
// a ring and eight rays, two far discs and a chain of iris ghosts. It plays
// once each time the Guide's `flare` rises past 0.01. With `bloomOf` set this
// is the flare's bloom only, drawn behind the arrow from the other flare's
// light.
Item {
    id: flare
    objectName: bloomOf ? "guide.flareBloom" : "guide.flare"

    property var g
    property var bloomOf: null
    property real sweep: 0
    property real drift
    property real intensity: 0
    property real swell: 1
    property real breathA
    property real breathB
    property bool armed: true
    readonly property var source: bloomOf ? bloomOf : flare
    readonly property bool lit: bloomOf ? bloomOf.playing : light.running
    readonly property bool playing: light.running
    readonly property point tip: Curve.at(1)
    // The streaks reach far left of the base: the layer starts pad further
    // left, and reaches down as far as the last ghost.
    readonly property real pad: 340
    readonly property real cx: pad + tip.x - 20 * (1 - source.sweep) + 15 * source.drift
    readonly property real cy: tip.y
    readonly property real glowScale: Math.min(1.3 * source.intensity, 1) * source.swell

    x: -pad
    width: parent.width + pad
    height: 320
    visible: lit

    Connections {
        target: flare.bloomOf ? null : flare.g
        function onFlareChanged() {
            if (flare.armed && flare.g.flare > 0.01) {
                flare.armed = false
                light.restart()
            } else if (!flare.armed && flare.g.flare < 0.01) {
                flare.armed = true
            }
        }
    }

    SequentialAnimation {
        id: light
        ParallelAnimation {
            NumberAnimation { target: flare; property: "sweep"; from: 0; to: 1; duration: flare.g.ms(350); easing.type: Easing.OutCubic }
            SequentialAnimation {
                NumberAnimation { target: flare; property: "intensity"; from: 0; to: 1; duration: flare.g.ms(180); easing.type: Easing.OutQuad }
                NumberAnimation { target: flare; property: "intensity"; to: 0.92; duration: flare.g.ms(110); easing.type: Easing.InSine }
                NumberAnimation { target: flare; property: "intensity"; to: 1.0; duration: flare.g.ms(170); easing.type: Easing.OutSine }
            }
            SequentialAnimation {
                NumberAnimation { target: flare; property: "swell"; from: 1; to: 1.18; duration: flare.g.ms(120); easing.type: Easing.OutBack; easing.overshoot: 2.2 }
                NumberAnimation { target: flare; property: "swell"; to: 0.97; duration: flare.g.ms(110); easing.type: Easing.InSine }
                NumberAnimation { target: flare; property: "swell"; to: 1.06; duration: flare.g.ms(90); easing.type: Easing.OutSine }
                NumberAnimation { target: flare; property: "swell"; to: 1.0; duration: flare.g.ms(140); easing.type: Easing.InOutSine }
            }
        }
        ParallelAnimation {
            NumberAnimation { target: flare; property: "drift"; to: 1; duration: flare.g.ms(2500); easing.type: Easing.InOutCubic }
            NumberAnimation { target: flare; property: "intensity"; to: 0; duration: flare.g.ms(2500); easing.type: Easing.InCubic }
            NumberAnimation { target: flare; property: "swell"; to: 0.88; duration: flare.g.ms(2500); easing.type: Easing.InCubic }
        }
        PropertyAction { target: flare; property: "sweep"; value: 0 }
        PropertyAction { target: flare; property: "drift"; value: 0 }
        PropertyAction { target: flare; property: "swell"; value: 1 }
    }
    SequentialAnimation on breathA {
        running: flare.lit
        loops: Animation.Infinite
        NumberAnimation { to: 1; duration: flare.g.ms(3200); easing.type: Easing.InOutSine }
        NumberAnimation { to: 0; duration: flare.g.ms(3200); easing.type: Easing.InOutSine }
    }
    SequentialAnimation on breathB {
        running: flare.lit
        loops: Animation.Infinite
        NumberAnimation { to: 1; duration: flare.g.ms(4200); easing.type: Easing.InOutSine }
        NumberAnimation { to: 0; duration: flare.g.ms(4200); easing.type: Easing.InOutSine }
    }

    component Ellipse: Rectangle {
        property real cx
        property real cy
        x: cx - width / 2
        y: cy - height / 2
        radius: Math.min(width, height) / 2
    }
    // A thin streak from the light's centre at an angle (degrees).
    component Ray: Rectangle {
        property real angle
        property real length
        x: flare.cx
        y: flare.cy - height / 2
        width: length
        transformOrigin: Item.Left
        rotation: angle
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "#d0fff0c8" }
            GradientStop { position: 1; color: "#00ffa040" }
        }
    }
    // A streak centred on the light.
    component Streak: Rectangle {
        property color core
        x: flare.cx - width / 2
        y: flare.cy - height / 2
        radius: height / 2
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "#00ff8800" }
            GradientStop { position: 0.35; color: "#60ffaa44" }
            GradientStop { position: 0.5; color: core }
            GradientStop { position: 0.65; color: "#60ffaa44" }
            GradientStop { position: 1; color: "#00ff8800" }
        }
    }

    // The bloom: three nested warm ellipses.
    Item {
        id: bloomLayer
        anchors.fill: parent
        visible: flare.bloomOf !== null && !skin.effects
        readonly property real s: Math.min(1.5 * flare.source.intensity, 1) * flare.source.swell * (1 + 0.03 * flare.breathA)
        Ellipse { cx: flare.cx; cy: flare.cy; width: 290 * bloomLayer.s; height: 185 * bloomLayer.s; color: "#20ff7a1e" }
        Ellipse { cx: flare.cx; cy: flare.cy; width: 165 * bloomLayer.s; height: 105 * bloomLayer.s; color: "#30ff9a3c" }
        Ellipse { cx: flare.cx; cy: flare.cy; width: 75 * bloomLayer.s; height: 50 * bloomLayer.s; color: "#48ffc878" }
    }

    // The glow: a warm streak and four faint rays.
    Item {
        id: glowLayer
        anchors.fill: parent
        visible: flare.bloomOf === null && !skin.effects
        opacity: 0.85 * flare.intensity
        Streak { width: 620 * flare.glowScale; height: 10; core: "#c0ffd08c" }
        Repeater {
            model: [30, -30, 150, -150]
            Ray { required property real modelData; angle: modelData; length: 70 * (1 + 0.05 * flare.breathB); height: 2; opacity: 0.35 }
        }
    }

    // The sharp layer: streak, pale core, eight rays, the spark and a ring.
    Item {
        id: sharpLayer
        anchors.fill: parent
        visible: flare.bloomOf === null && !skin.effects
        opacity: flare.intensity
        Streak { width: 560 * flare.glowScale; height: 4; core: "#ffffe6b4" }
        Streak { width: 560 * flare.glowScale * 0.6; height: 1.5; core: "#fffffff4" }
        Repeater {
            // The four near the streak are longer than the four steep ones.
            model: [{ a: 28, l: 40 }, { a: -28, l: 40 }, { a: 152, l: 40 }, { a: 208, l: 40 },
                    { a: 62, l: 26 }, { a: -62, l: 26 }, { a: 118, l: 26 }, { a: 242, l: 26 }]
            Ray { required property var modelData; angle: modelData.a; length: modelData.l * flare.glowScale * (1 + 0.05 * flare.breathA); height: 1 }
        }
        Ellipse { cx: flare.cx; cy: flare.cy; width: 12 * flare.source.swell; height: width; color: "#fffff8e8" }
        Ellipse { cx: flare.cx; cy: flare.cy; width: 48 * flare.source.swell; height: width; color: "transparent"; border.width: 1; border.color: "#30ffd8a0" }
    }

    // Two large faint discs far down the diagonal and the iris ghosts.
    Item {
        id: ghostLayer
        anchors.fill: parent
        visible: flare.bloomOf === null
        opacity: flare.intensity
        readonly property real dx: Math.cos(145 * Math.PI / 180)
        readonly property real dy: Math.sin(145 * Math.PI / 180)
        Ellipse { cx: flare.cx + ghostLayer.dx * 260; cy: flare.cy + ghostLayer.dy * 260; width: 120 * (1 + 0.04 * flare.breathB); height: width; color: "#0cffb870" }
        Ellipse { cx: flare.cx + ghostLayer.dx * 400; cy: flare.cy + ghostLayer.dy * 400; width: 170 * (1 + 0.04 * flare.breathA); height: width; color: "#08ffd8a8" }
        Repeater {
            model: [{ d: 42, s: 32 }, { d: 80, s: 58 }, { d: 120, s: 40 }, { d: 170, s: 105 }, { d: 215, s: 48 },
                    { d: 280, s: 76 }, { d: 345, s: 64 }]
            Image {
                required property var modelData
                required property int index
                source: "qrc:/guide-flare-ghost-" + index + ".png"
                asynchronous: true
                width: modelData.s * 0.6 * flare.swell * (1 + 0.03 * (index % 2 ? flare.breathA : flare.breathB))
                height: width
                x: flare.cx + ghostLayer.dx * modelData.d * 0.6 + 3 * flare.drift * (index % 3 - 1) - width / 2
                y: flare.cy + ghostLayer.dy * modelData.d * 0.6 - height / 2
            }
        }
    }

    Loader {
        active: skin.effects
        anchors.fill: parent
        sourceComponent: Item {
            FastBlur {
                anchors.fill: parent
                visible: flare.bloomOf !== null
                source: bloomLayer
                radius: 43
                transparentBorder: true
            }
            FastBlur {
                anchors.fill: parent
                visible: flare.bloomOf === null
                source: glowLayer
                radius: 43
                transparentBorder: true
                opacity: glowLayer.opacity
            }
            DropShadow {
                anchors.fill: parent
                visible: flare.bloomOf === null
                source: sharpLayer
                color: "#ff8800"
                radius: 16
                samples: 33
                spread: 0.2
                opacity: 0.8 * sharpLayer.opacity
                transparentBorder: true
            }
        }
    }
}
