import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One answer as the Controls style's own radio row: hover, press, corner,
// focus and the indicator are the style's, the indicator at the far edge. It
// never checks or groups itself: `checked` is only what the model says, and
// a click is only reported.
RadioDelegate {
    id: radio

    property alias content: radio.text
    property url src

    Layout.fillWidth: true
    autoExclusive: false
    checkable: false
    hoverEnabled: true
    implicitHeight: skin.metric.rowHeight
    leftPadding: skin.metric.gutter
    rightPadding: skin.metric.gutter
    spacing: skin.metric.headerGap
    icon.source: src
    icon.width: skin.metric.iconSize
    icon.height: skin.metric.iconSize
    icon.color: skin.color.text
    font.family: skin.type.body.family
    font.pixelSize: skin.type.body.pixelSize
    font.weight: skin.type.body.weight
}
