import QtQuick
import QtQuick.Templates as T
import ".."

// A Windows-style tile of a one-of-many grid: a checked tile wears the accent
// face. Its contents are the caller's, drawn in `ink` (or `inkQuiet` for a
// drawing that stands for text). Read as a radio button.
T.AbstractButton {
    id: tile

    readonly property color accentColour: skin.color.accent
    readonly property color ink: checked ? (!enabled ? skin.color.textOnAccentDisabled
                                                     : (down ? skin.color.textOnAccentSecondary : skin.color.textOnAccent))
                                         : (!enabled ? skin.color.textDisabled
                                                     : (down ? skin.color.textSecondary : skin.color.text))
    readonly property color inkQuiet: !enabled ? (checked ? skin.color.textOnAccentDisabled : skin.color.textDisabled)
                                               : (checked ? skin.color.textOnAccentSecondary : skin.color.textSecondary)
    readonly property color fill: {
        if (checked) {
            if (!enabled)
                return skin.color.accentDisabled;
            if (down)
                return Qt.rgba(accentColour.r, accentColour.g, accentColour.b, 0.8);
            if (hovered)
                return Qt.rgba(accentColour.r, accentColour.g, accentColour.b, 0.9);
            return accentColour;
        }
        if (!enabled)
            return skin.color.fillDisabled;
        return down ? skin.color.fillPressed : (hovered ? skin.color.fillHover : skin.color.fill);
    }

    hoverEnabled: true
    padding: 0
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: skin.metric.choiceHeight
    Accessible.role: Accessible.RadioButton
    Accessible.checkable: true
    Accessible.checked: checked

    background: VyFace {
        radius: skin.metric.choiceRadius
        fill: tile.fill
        accented: tile.checked
        elevated: tile.enabled && !tile.down
        focused: tile.visualFocus
    }
}
