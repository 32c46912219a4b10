import QtQuick

// The face of a drawn control: fill, edge and keyboard focus ring. The mac
// skin draws no edges; the Windows-style controls build on this.
Item {
    id: face

    property real radius: skin.metric.buttonRadius
    property color fill: "transparent"
    property bool accented: false
    property bool stroked: true
    property bool elevated: true
    property bool focused: false

    anchors.fill: parent

    Rectangle {
        anchors.fill: parent
        radius: face.radius
        color: face.fill
        Behavior on color {
            ColorAnimation {
                duration: skin.motion.durationFast
            }
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: face.radius
        color: "transparent"
        border.width: face.stroked ? skin.metric.tileBorderWidth : 0
        border.color: face.accented ? skin.color.accentBorder : skin.color.controlBorder
        visible: border.width > 0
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
