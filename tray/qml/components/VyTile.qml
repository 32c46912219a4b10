import QtQuick
import QtQuick.Templates as T

// A pressable tile of a one-of-many grid; its contents are the caller's.
// Read by screens as a radio button, so the answer in force can be told.
T.AbstractButton {
    id: tile

    readonly property color ink: !enabled ? skin.color.textDisabled
                                          : (checked ? skin.color.textOnAccent : skin.color.text)
    readonly property color inkQuiet: !enabled ? skin.color.textDisabled
                                               : (checked ? skin.color.textOnAccent : skin.color.textSecondary)
    readonly property color fill: checked ? skin.color.accent
                                          : (down ? skin.color.fillPressed
                                                  : (hovered ? skin.color.fillHover : skin.color.fill))

    hoverEnabled: true
    padding: 0
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: skin.metric.choiceHeight
    Accessible.role: Accessible.RadioButton
    Accessible.checkable: true
    Accessible.checked: checked

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: skin.metric.choiceRadius
            color: tile.fill
            Behavior on color {
                ColorAnimation {
                    duration: skin.motion.durationFast
                }
            }
        }
        Rectangle {
            anchors.fill: parent
            radius: skin.metric.choiceRadius
            color: "transparent"
            border.width: skin.metric.tileBorderWidth
            border.color: tile.checked ? skin.color.accentBorder : skin.color.controlBorder
            visible: border.width > 0
        }
    }
}
