import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// An on/off switch that shows the model: a click only asks (`requested`) and
// the switch goes back to `on` until the model changes it. The layout margins
// take back the padding round the style's pill.
Switch {
    id: control

    property bool on: false
    property string a11yName: ""
    property string a11yId: ""

    signal requested(bool want)

    objectName: a11yId
    checked: on
    Layout.leftMargin: skin.metric.switchNudgeLeft
    Layout.rightMargin: skin.metric.switchNudgeRight
    Accessible.name: a11yName

    onToggled: {
        requested(!on)
        checked = Qt.binding(function () { return control.on })
    }
}
