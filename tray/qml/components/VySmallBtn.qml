import QtQuick

// A footer button: a glyph, optionally a word, on a mist pill. With every
// sizing property at its default it measures exactly as the footer's.
Item {
    id: button

    property bool rightClickable: false
    property alias content: label.text
    property alias glyph: icon.name
    property alias glyphSource: icon.src
    property alias glyphTint: icon.tint
    property string a11yName: ""
    property string a11yId: ""
    property int padH: 0
    property int minHeight: 0
    property bool square: false
    property string textStyle: "small"
    property int labelLift: 1
    property int glyphSize: skin.metric.buttonIcon
    property int glyphGap: 0
    property real glyphLift: 0
    property bool opticalCenterLabel: false
    readonly property bool hasGlyph: glyph !== "" || glyphSource !== ""
    // Moves the label so the band of its capitals, not its line box, sits
    // in the middle of the pill.
    readonly property real nudge: label.height / 2 - label.baselineOffset + caps.tightBoundingRect("H").height / 2

    signal clicked()
    signal rightClicked()

    objectName: a11yId
    implicitHeight: Math.max(skin.metric.buttonHeight, minHeight)
    implicitWidth: square ? implicitHeight : row.implicitWidth + 2 * padH
    opacity: !enabled ? 0.4 : (mouse.pressed ? 0.5 : 1)

    Accessible.role: Accessible.Button
    Accessible.name: a11yName !== "" ? a11yName : label.text
    Accessible.focusable: true
    Accessible.ignored: !enabled
    Accessible.onPressAction: if (button.enabled) button.clicked()

    FontMetrics {
        id: caps
        font: label.font
    }

    VyMist {
        hover: button.enabled && mouse.containsMouse
    }

    Row {
        id: row
        anchors.centerIn: parent
        anchors.verticalCenterOffset: !button.hasGlyph ? button.nudge : 0
        spacing: icon.visible && labelBox.visible ? button.glyphGap : 0

        VyGlyph {
            id: icon
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: -button.glyphLift
            size: button.glyphSize
            visible: button.hasGlyph
        }
        Item {
            id: labelBox
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: button.hasGlyph && button.opticalCenterLabel ? button.nudge : 0
            visible: label.text !== ""
            implicitWidth: label.implicitWidth + (button.padH === 0 ? 7 : 0)
            implicitHeight: label.implicitHeight + button.labelLift

            VyLabel {
                id: label
                style: button.textStyle
                Accessible.ignored: true
            }
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: true
        acceptedButtons: button.rightClickable ? (Qt.LeftButton | Qt.RightButton) : Qt.LeftButton
        onClicked: mouse => mouse.button === Qt.RightButton ? button.rightClicked() : button.clicked()
    }
}
