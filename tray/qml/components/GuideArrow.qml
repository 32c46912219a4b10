import QtQuick
import Qt5Compat.GraphicalEffects
import "GuideCurve.js" as Curve

// The arrow, drawn as if by a brush: four strokes of the curve trimmed to
// what has been drawn and not yet erased, and two fins at the tip. The
// strokes are a mask through which a vertical gradient shows, pale yellow
// at the tip down to orange at the base. Every stroke is painted in the
// gradient's colour of its row with its own opacity, which comes to the
// same as white strokes masking the gradient: where they overlap the
// opacities add up as a mask's would, and the colour is the gradient's
// either way. With effects the whole arrow glows orange.
Item {
    id: arrow
    objectName: "guide.arrow"

    property var g
    property real breathe
    readonly property var points: Curve.trimmed(g.eraseProgress, g.drawProgress)
    // Width, share of curveOpacity and share of breathe, outermost first.
    readonly property var strokes: [[15, 0.05, 0.02], [9, 0.10, 0.04], [3, 1.0, 0], [1, 0.6, 0.1]]
    // The mask's margin round the curve, beyond the widest stroke's half.
    readonly property int margin: 7

    // The curve spans y 5 to 105; the glow needs a little more.
    width: parent.width
    height: 140

    SequentialAnimation on breathe {
        loops: Animation.Infinite
        NumberAnimation { to: 1; duration: arrow.g.ms(2400); easing.type: Easing.InOutSine }
        NumberAnimation { to: 0; duration: arrow.g.ms(2400); easing.type: Easing.InOutSine }
    }

    Canvas {
        id: brush
        objectName: "guide.arrowBrush"
        // The curve's box (x 0 to 50, y 5 to 105) grown by half the widest
        // stroke and the margin; the gradient runs from its top to its bottom.
        readonly property real grow: arrow.strokes[0][0] / 2 + arrow.margin
        x: -grow
        y: 5 - grow
        width: 50 + 2 * grow
        height: 100 + 2 * grow
        visible: arrow.g.drawProgress > arrow.g.eraseProgress || arrow.g.finProgress > 0
        // With effects the whole arrow casts an orange glow.
        layer.enabled: skin.effects
        layer.effect: Glow {
            color: "#ff8800"
            radius: 12
            samples: 25
            spread: 0.2
            transparentBorder: true
        }

        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const shine = ctx.createLinearGradient(0, 0, 0, height)
            shine.addColorStop(0, "#ffee66")
            shine.addColorStop(0.35, "#ffcc44")
            shine.addColorStop(1, "#ff8800")
            ctx.strokeStyle = shine
            ctx.lineCap = "round"
            ctx.lineJoin = "round"
            ctx.translate(-x, -y)
            const g = arrow.g
            if (g.drawProgress > g.eraseProgress) {
                for (let i = 0; i < arrow.strokes.length; ++i) {
                    const s = arrow.strokes[i]
                    const alpha = g.curveOpacity * s[1] + s[2] * arrow.breathe
                    if (alpha <= 0)
                        continue
                    ctx.globalAlpha = Math.min(1, alpha)
                    ctx.lineWidth = s[0]
                    ctx.beginPath()
                    const p = arrow.points
                    ctx.moveTo(p[0].x, p[0].y)
                    for (let k = 1; k < p.length; ++k)
                        ctx.lineTo(p[k].x, p[k].y)
                    ctx.stroke()
                }
            }
            if (g.finProgress > 0) {
                ctx.globalAlpha = Math.min(1, g.finProgress)
                ctx.lineWidth = 3
                ctx.beginPath()
                const a = Curve.finEnd(47, g.finProgress), t = Curve.at(1), b = Curve.finEnd(-47, g.finProgress)
                ctx.moveTo(a.x, a.y)
                ctx.lineTo(t.x, t.y)
                ctx.lineTo(b.x, b.y)
                ctx.stroke()
            }
        }

        Connections {
            target: arrow
            function onPointsChanged() { brush.requestPaint() }
            function onBreatheChanged() { brush.requestPaint() }
        }
        Connections {
            target: arrow.g
            function onCurveOpacityChanged() { brush.requestPaint() }
            function onFinProgressChanged() { brush.requestPaint() }
        }
    }
}
