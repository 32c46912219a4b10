import QtQuick
import ".."

// A footer button in the Windows style: a VyButton that is subtle (no face at
// rest) when it has no words. The base's sizing properties are accepted so a
// screen sets them under either skin; only `minHeight` and `square` count.
VyButton {
    id: button

    property int padH: 0
    property int minHeight: 0
    property bool square: false
    property string textStyle: "body"
    property int labelLift: 1
    property int glyphGap: 0
    property bool opticalCenterLabel: false

    flat: text === ""
    implicitHeight: Math.max(skin.metric.buttonHeight, minHeight)
    implicitWidth: square || text === "" ? implicitHeight
                                         : Math.max(implicitContentWidth + leftPadding + rightPadding, implicitHeight)
}
