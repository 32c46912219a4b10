import QtQuick
import "GuideCurve.js" as Curve

// The ember at the drawing point: the baked glow, breathing and swelling
// with the pulse, that gives way to the flare once the arrow reaches the tip.
Item {
    id: ember
    objectName: "guide.ember"

    property var g
    property real breathe
    property real fade: 1
    property bool fading: false
    readonly property point at: Curve.at(g.eraseProgress > 0 ? g.eraseProgress : g.drawProgress)
    readonly property real r: (12 + 3 * breathe + 5 * g.pulse) * Math.max(0.3, 1 - 0.8 * g.eraseProgress)

    width: parent.width
    height: parent.height

    SequentialAnimation on breathe {
        loops: Animation.Infinite
        NumberAnimation { to: 1; duration: ember.g.ms(1800); easing.type: Easing.InOutSine }
        NumberAnimation { to: 0; duration: ember.g.ms(1800); easing.type: Easing.InOutSine }
    }
    NumberAnimation {
        id: giveWay
        target: ember
        property: "fade"
        to: 0
        duration: ember.g.ms(2000)
        easing.type: Easing.OutSine
    }
    Connections {
        target: ember.g
        function onDrawProgressChanged() {
            if (!ember.fading && ember.g.drawProgress > 0.95) {
                ember.fading = true
                giveWay.start()
            }
        }
    }

    Image {
        source: "qrc:/guide-ember.png"
        asynchronous: true
        width: 240 * ember.r / 12
        height: width
        x: ember.at.x - width / 2
        y: ember.at.y - height / 2
        opacity: ember.g.curveOpacity * ember.fade
        visible: opacity > 0
    }
}
