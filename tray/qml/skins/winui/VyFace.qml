import QtQuick
import QtQuick.Shapes

// The face of a Windows-style control: a fill, a one-pixel ring lit along
// one edge, and a focus ring outside it. The ring's lit band is always three
// pixels high, whatever the control's height; an accent face is lit along its
// bottom in both schemes, a standard face along its top only when dark.
Item {
    id: face

    property real radius: skin.metric.buttonRadius
    property color fill: "transparent"
    property bool accented: false
    property bool stroked: true
    property bool elevated: true
    property bool focused: false

    readonly property bool bottomLit: accented || !skin.dark
    readonly property color nearColour: accented ? skin.color.accentBorderStrong : skin.color.controlBorderStrong
    readonly property color farColour: accented ? skin.color.accentBorder : skin.color.controlBorder
    readonly property color flatColour: accented ? "transparent" : skin.color.controlBorder
    // The fill stops inside the ring, except on an accent face or one without
    // a ring, where it runs to the outer edge.
    readonly property real fillInset: accented || !stroked ? 0 : 1

    // An SVG path of a rounded rectangle, clockwise from the top left.
    function roundedRect(x, y, w, h, r) {
        const c = Math.max(0, Math.min(r, w / 2, h / 2));
        return "M " + (x + c) + " " + y + " L " + (x + w - c) + " " + y + " A " + c + " " + c + " 0 0 1 " + (x + w)
                + " " + (y + c) + " L " + (x + w) + " " + (y + h - c) + " A " + c + " " + c + " 0 0 1 " + (x + w - c)
                + " " + (y + h) + " L " + (x + c) + " " + (y + h) + " A " + c + " " + c + " 0 0 1 " + x + " " + (y + h - c)
                + " L " + x + " " + (y + c) + " A " + c + " " + c + " 0 0 1 " + (x + c) + " " + y + " Z ";
    }

    anchors.fill: parent

    Rectangle {
        objectName: "faceFill"
        x: face.fillInset
        y: face.fillInset
        width: Math.max(0, face.width - 2 * face.fillInset)
        height: Math.max(0, face.height - 2 * face.fillInset)
        radius: Math.max(0, face.radius - face.fillInset)
        color: face.fill
        Behavior on color {
            ColorAnimation {
                duration: skin.motion.durationFast
            }
        }
    }

    Shape {
        objectName: "ring"
        visible: face.stroked && face.width > 2 && face.height > 2
        anchors.fill: parent

        ShapePath {
            strokeWidth: -1
            strokeColor: "transparent"
            fillRule: ShapePath.OddEvenFill
            fillGradient: LinearGradient {
                x1: 0
                y1: face.bottomLit ? Math.max(0, face.height - 3) : 0
                x2: 0
                y2: face.bottomLit ? face.height : 3
                GradientStop {
                    position: 0
                    color: !face.elevated ? face.flatColour : (face.bottomLit ? face.farColour : face.nearColour)
                }
                GradientStop {
                    position: face.bottomLit ? 0.6667 : 0.3333
                    color: !face.elevated ? face.flatColour : face.nearColour
                }
                GradientStop {
                    position: 1
                    color: !face.elevated ? face.flatColour : (face.bottomLit ? face.nearColour : face.farColour)
                }
            }
            PathSvg {
                path: face.roundedRect(0, 0, face.width, face.height, face.radius)
                      + face.roundedRect(1, 1, face.width - 2, face.height - 2, face.radius - 1)
            }
        }
    }

    Rectangle {
        objectName: "focusOuter"
        visible: face.focused
        anchors.fill: parent
        anchors.margins: -3
        radius: face.radius + 3
        color: "transparent"
        border.width: 2
        border.color: skin.color.focusOuter
    }
    Rectangle {
        objectName: "focusInner"
        visible: face.focused
        anchors.fill: parent
        anchors.margins: -1
        radius: face.radius + 1
        color: "transparent"
        border.width: 1
        border.color: skin.color.focusInner
    }
}
