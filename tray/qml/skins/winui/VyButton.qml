import QtQuick
import QtQuick.Templates as T
import ".."

// A Windows-style push button drawn on a VyFace. `highlighted` is the accent
// style and `flat` the subtle one. Hover changes the fill only; pressing
// changes the fill, flattens the ring and dims the ink; nothing moves.
T.Button {
    id: button

    property alias content: button.text
    property string glyph: ""
    property string glyphSource: ""
    property int glyphSize: skin.metric.buttonIcon
    property real glyphLift: 0
    property color glyphTint: "transparent"
    readonly property bool hasGlyph: glyph !== "" || glyphSource !== ""
    property string a11yName: ""
    property string a11yId: ""
    property bool rightClickable: false

    signal rightClicked()

    readonly property bool accented: highlighted
    readonly property bool subtle: flat && !highlighted
    readonly property color accentColour: skin.color.accent
    readonly property color faceFill: {
        if (accented) {
            if (!enabled)
                return skin.color.accentDisabled;
            if (down)
                return Qt.rgba(accentColour.r, accentColour.g, accentColour.b, 0.8);
            if (hovered)
                return Qt.rgba(accentColour.r, accentColour.g, accentColour.b, 0.9);
            return accentColour;
        }
        if (subtle) {
            if (!enabled)
                return "transparent";
            return down ? skin.color.subtlePressed : (hovered ? skin.color.subtleHover : "transparent");
        }
        if (!enabled)
            return skin.color.fillDisabled;
        return down ? skin.color.fillPressed : (hovered ? skin.color.fillHover : skin.color.fill);
    }
    readonly property color ink: accented ? (!enabled ? skin.color.textOnAccentDisabled
                                                      : (down ? skin.color.textOnAccentSecondary : skin.color.textOnAccent))
                                          : (!enabled ? skin.color.textDisabled
                                                      : (down ? skin.color.textSecondary : skin.color.text))

    objectName: a11yId
    hoverEnabled: true
    font.family: skin.type.body.family
    font.pixelSize: skin.type.body.pixelSize
    font.weight: skin.type.body.weight
    font.letterSpacing: skin.type.body.letterSpacing
    // The extra pixel on each side is the ring; a wordless button is square.
    topPadding: skin.metric.buttonPadTop + 1
    bottomPadding: skin.metric.buttonPadBottom + 1
    leftPadding: text !== "" ? skin.metric.buttonPadH + 1 : (skin.metric.buttonHeight - skin.metric.buttonIcon) / 2
    rightPadding: leftPadding
    spacing: skin.metric.buttonGap
    implicitHeight: Math.max(skin.metric.buttonHeight, implicitContentHeight + topPadding + bottomPadding)
    implicitWidth: Math.max(implicitContentWidth + leftPadding + rightPadding, implicitHeight)
    Accessible.name: a11yName !== "" ? a11yName : text

    background: VyFace {
        radius: skin.metric.buttonRadius
        fill: button.faceFill
        accented: button.accented
        stroked: !button.subtle
        elevated: button.enabled && !button.down && !button.subtle
        focused: button.visualFocus
    }

    // No ids inside: the content is created deferred. children[0] is the row
    // of the glyph and the label. The width asked for is the label's natural
    // one, not the row's, which the label shrinks to fit (eliding).
    contentItem: Item {
        implicitWidth: (button.hasGlyph ? button.glyphSize : 0)
                       + (button.text !== "" ? children[0].children[1].implicitWidth : 0) + children[0].spacing
        implicitHeight: children[0].implicitHeight

        Row {
            objectName: "glyphRow"
            anchors.centerIn: parent
            spacing: button.hasGlyph && button.text !== "" ? button.spacing : 0

            VyGlyph {
                anchors.verticalCenter: parent.verticalCenter
                anchors.verticalCenterOffset: -button.glyphLift
                visible: button.hasGlyph
                name: button.glyph
                src: button.glyphSource
                size: button.glyphSize
                tint: button.glyphTint.a > 0 ? button.glyphTint : button.ink
            }
            VyLabel {
                anchors.verticalCenter: parent.verticalCenter
                visible: text !== ""
                width: Math.min(implicitWidth, Math.max(0, button.availableWidth
                                                        - (button.hasGlyph ? button.glyphSize + button.spacing : 0)))
                text: button.text
                font: button.font
                color: button.ink
                lineHeightMode: Text.ProportionalHeight
                lineHeight: 1
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }
    }

    // The template button takes a press of any mouse button as a click; this
    // area takes every right-button press first, so a right click never
    // clicks the button, and reports it only when asked to.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: if (button.rightClickable)
            button.rightClicked()
    }
}
