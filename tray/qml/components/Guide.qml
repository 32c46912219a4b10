import QtQuick
import QtQuick.Shapes

// The Guide: a click-through overlay in a band across the first screen beside
// the status item that draws a glowing arrow to the item and writes "Click",
// the brand mark and "for settings." beyond the arrow's base, for about eight
// seconds. Before it draws it makes sure the item can be pointed at: the
// model puts an item back into view when its position is unknown or off the
// screen, and when that does not help the person gets an alert instead of an
// arrow pointing at nothing. An item that a tray host shows without telling
// where gets neither: the Guide ends at once.
//
// The arrow is drawn as for an item above the band with room left of it: its
// base below and left of the tip. The scene of the arrow and its light is
// shown mirrored top to bottom where the band stands above the item, and
// left to right about the tip where the base would leave the screen on the
// left; the note stays upright and tilted the same way.
Window {
    id: guide
    objectName: "guide"

    // Animation lengths and the item's recheck are multiplied by this (1: the
    // normal pace).
    property real timeScale: 1
    // "checking", "fixing", "playing", "alerted" or "finished".
    property string stage: "checking"

    property real drawProgress: 0
    property real curveOpacity: 0
    property real multiOpacity: 0
    property real finProgress: 0
    property real eraseProgress: 0
    property real pulse: 0
    property real flare: 0
    // The x of the status item's centre in window coordinates.
    property int localIconX: 0
    // The band stands above the status item (a tray host along the screen's
    // bottom edge) and the arrow points down to it; set by the native side
    // as it places the window.
    property bool pointsDown: false
    // The base stands right of the tip: left of it, the arrow and its glow
    // (70 of the window) would leave the screen.
    readonly property bool baseRight: localIconX < 70 && width - localIconX >= 70

    // In the scene's coordinates: the window's own while the arrow points up
    // with its base on the left.
    readonly property point tip: Qt.point(localIconX, 5)
    readonly property point base: Qt.point(localIconX - 50, 105)
    // The base's x in the window.
    readonly property real baseX: baseRight ? localIconX + 50 : localIconX - 50
    // How far the effect layers reach beyond the base, away from the tip:
    // to the window's edge (the screen's), or 480 where that lies farther,
    // as beside a menu bar's item near the screen's right end. An item far
    // from the screen's ends (a tray host's icons start at the left or in
    // the middle) keeps its light round it, and the layers' pictures small.
    readonly property real lightReach: Math.max(0, Math.min(480, baseRight ? baseX : width - baseX))

    // Where the desktop composes windows the Guide is drawn over the desktop
    // as it is. Elsewhere its transparent pixels would come out black, so it
    // draws on the smallest opaque panel that carries the arrow, its light
    // and the note, round the tip, and only that panel shows (the native
    // side reads drawnRects and drawnRadius).
    readonly property bool translucent: skin.translucent
    readonly property int panelRadius: 12
    readonly property rect panel: {
        const left = Math.max(0, tip.x - 340)
        const right = Math.min(width, tip.x + 340)
        return Qt.rect(left, 0, Math.max(0, right - left), 190)
    }
    // Something of the Guide is on the screen; the panel shows only then.
    readonly property bool drawing: stage === "playing"
                                    && (multiOpacity > 0.02 || curveOpacity > 0.02 || note.opacity > 0.02)
    // In window coordinates. The panel's corners at the item's edge lie
    // outside the window, so only the two away from it are round.
    readonly property rect panelShape: Qt.rect(panel.x, pointsDown ? height - panel.height : -panelRadius,
                                               panel.width, panel.height + panelRadius)
    readonly property var drawnRects: drawing ? [{ x: panelShape.x, y: panelShape.y, w: panelShape.width,
                                                   h: panelShape.height }] : []
    readonly property real drawnRadius: panelRadius

    function ms(length) {
        return Math.max(1, Math.round(length * timeScale))
    }

    function play() {
        stage = "playing"
        timeline.start()
        note.start()
    }

    width: 800
    height: 800
    flags: Qt.CustomizeWindowHint | Qt.BypassWindowManagerHint | Qt.ToolTip | Qt.FramelessWindowHint
           | Qt.NoDropShadowWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
    color: "transparent"
    // Shown as soon as it is styled, in its creation: shown before, it would
    // stand for a moment where its declared size puts it, over the status
    // item it is about to point at.
    visible: false
    opacity: 0

    Component.onCompleted: {
        backend.styleGuide(guide)
        // A tray host that draws the item but tells nobody where (a
        // StatusNotifier host): nothing hidden, and nothing to point at.
        if (backend.getIconX() < 0 && !backend.isIconSuspect()) {
            stage = "finished"
            console.info("[guide] the tray host shows the status item but not where: no arrow to draw")
            Qt.callLater(() => backend.hideGuide())
            return
        }
        visible = true
        const ix = backend.getIconX()
        if (!backend.rememberIconPos && (ix < 0 || backend.isIconSuspect())) {
            stage = "fixing"
            backend.fixIconPosition()
            recheck.start()
            return
        }
        if (ix >= 0)
            localIconX = ix
        play()
    }

    // The item was put back into view: point at it when it can now be seen,
    // else say it may be hidden and go without an arrow.
    Timer {
        id: recheck
        interval: guide.ms(500)
        onTriggered: {
            const ix = backend.getIconX()
            if (ix >= 0 && !backend.isIconSuspect()) {
                guide.localIconX = ix
                guide.play()
                return
            }
            guide.stage = "alerted"
            // Nothing of the Guide is drawn while the alert waits.
            guide.visible = false
            backend.showIconHiddenAlert()
            backend.hideGuide()
        }
    }

    SequentialAnimation {
        id: timeline
        NumberAnimation { target: guide; property: "opacity"; to: 1; duration: guide.ms(200); easing.type: Easing.OutCubic }
        SequentialAnimation {
            NumberAnimation { target: guide; property: "multiOpacity"; to: 1; duration: guide.ms(500); easing.type: Easing.OutCubic }
            PauseAnimation { duration: guide.ms(500) }
        }
        ParallelAnimation {
            NumberAnimation { target: guide; property: "drawProgress"; to: 1; duration: guide.ms(1200); easing.type: Easing.OutCubic }
            NumberAnimation { target: guide; property: "curveOpacity"; to: 1; duration: guide.ms(1200); easing.type: Easing.OutCubic }
            SequentialAnimation {
                PauseAnimation { duration: guide.ms(850) }
                NumberAnimation { target: guide; property: "finProgress"; to: 1; duration: guide.ms(540); easing.type: Easing.OutCubic }
            }
            SequentialAnimation {
                PauseAnimation { duration: guide.ms(280) }
                NumberAnimation { target: guide; property: "pulse"; to: 1; duration: guide.ms(140); easing.type: Easing.OutBack; easing.overshoot: 1.4 }
                NumberAnimation { target: guide; property: "pulse"; to: 0.08; duration: guide.ms(420); easing.type: Easing.InQuad }
                NumberAnimation { target: guide; property: "pulse"; to: 0.2; duration: guide.ms(90); easing.type: Easing.OutSine }
                NumberAnimation { target: guide; property: "pulse"; to: 0; duration: guide.ms(160); easing.type: Easing.InCubic }
            }
            SequentialAnimation {
                PauseAnimation { duration: guide.ms(1000) }
                NumberAnimation { target: guide; property: "flare"; to: 1; duration: guide.ms(200); easing.type: Easing.OutBack; easing.overshoot: 1.3 }
            }
        }
        PauseAnimation { duration: guide.ms(3500) }
        ParallelAnimation {
            NumberAnimation { target: guide; property: "eraseProgress"; to: 1; duration: guide.ms(900); easing.type: Easing.OutCubic }
            PropertyAction { target: guide; property: "curveOpacity"; value: 1 }
            NumberAnimation { target: guide; property: "multiOpacity"; to: 0; duration: guide.ms(900); easing.type: Easing.OutCubic }
            NumberAnimation { target: guide; property: "flare"; to: 0; duration: guide.ms(600); easing.type: Easing.InCubic }
            SequentialAnimation {
                PauseAnimation { duration: guide.ms(650) }
                ParallelAnimation {
                    NumberAnimation { target: guide; property: "finProgress"; to: 0; duration: guide.ms(240); easing.type: Easing.InCubic }
                    NumberAnimation { target: guide; property: "curveOpacity"; to: 0; duration: guide.ms(240); easing.type: Easing.InCubic }
                    NumberAnimation { target: guide; property: "opacity"; to: 0; duration: guide.ms(1400); easing.type: Easing.InOutCubic }
                }
            }
        }
        PauseAnimation { duration: guide.ms(100) }
        ScriptAction {
            script: {
                guide.stage = "finished"
                backend.hideGuide()
            }
        }
    }

    // The backdrop darkens the screen round the item so the light reads.
    Shape {
        objectName: "guide.backdrop"
        anchors.fill: parent
        visible: guide.translucent
        opacity: guide.multiOpacity
        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: guide.localIconX
                centerY: guide.pointsDown ? guide.height + 50 : -50
                centerRadius: 580
                focalX: centerX
                focalY: centerY
                GradientStop { position: 0; color: "#f01e1210" }
                GradientStop { position: 0.10; color: "#e01e1210" }
                GradientStop { position: 0.28; color: "#b81e1210" }
                GradientStop { position: 0.48; color: "#781e1210" }
                GradientStop { position: 0.72; color: "#381e1210" }
                GradientStop { position: 1; color: "#001e1210" }
            }
            startX: 0
            startY: 0
            PathLine { x: guide.width; y: 0 }
            PathLine { x: guide.width; y: guide.height }
            PathLine { x: 0; y: guide.height }
            PathLine { x: 0; y: 0 }
        }
    }

    // The opaque panel, where the desktop cannot show through: the
    // backdrop's colour at full strength.
    Rectangle {
        objectName: "guide.panel"
        visible: !guide.translucent
        x: guide.panelShape.x
        y: guide.panelShape.y
        width: guide.panelShape.width
        height: guide.panelShape.height
        radius: guide.panelRadius
        color: "#1e1210"
    }

    // The arrow and its light, in the scene's coordinates.
    Item {
        id: scene
        anchors.fill: parent
        transform: Scale {
            origin.x: guide.tip.x
            origin.y: guide.height / 2
            xScale: guide.baseRight ? -1 : 1
            yScale: guide.pointsDown ? -1 : 1
        }

        // The effect layers, whose x = 0 is the arrow's base.
        Item {
            id: layers
            x: guide.base.x
            width: guide.lightReach
            height: guide.height

            GuideHaze { g: guide }
            GuideBokeh { g: guide }
            GuideLensFlare { g: guide; bloomOf: flareFront }
            GuideRim { g: guide }
            GuideArrow { g: guide }
            GuideLensFlare { id: flareFront; g: guide }
            GuideBloom { g: guide }
            GuideDroplets { g: guide }
            GuideDewdrop { g: guide; flare: flareFront }
            GuideLabel { id: note; g: guide }
        }
    }
}
