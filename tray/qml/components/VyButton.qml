import QtQuick
import QtQuick.Controls

// A push button whose face is the platform style's. The label follows the
// bezel the system really draws: where the native bezel (the model's
// `nativePushButton`) differs from what the style reserves, the padding is
// worked out from the native bezel instead of the style's margins.
Button {
    id: button

    property alias content: button.text
    property string glyph: ""
    property string glyphSource: ""
    property color glyphTint: "transparent"
    property int glyphSize: skin.metric.buttonIcon
    property real glyphGap: spacing
    property real glyphLift: 0
    property bool opticalCenterLabel: false
    readonly property bool hasGlyph: glyph !== "" || glyphSource !== ""
    property string a11yName: ""
    property string a11yId: ""
    property bool rightClickable: false

    signal rightClicked()

    readonly property var appkit: (typeof backend !== "undefined" && backend) ? backend.nativePushButton : null
    readonly property bool styleMargins: topInset > 0 || bottomInset > 0 || leftInset > 0 || rightInset > 0
    readonly property bool appkitDiffers: !!appkit && appkit.bezelHeight > 0 && styleMargins
                                          && (appkit.insetLeft !== leftInset || appkit.insetRight !== rightInset
                                              || appkit.bezelHeight !== height - topInset - bottomInset)
    readonly property real bezelTop: appkitDiffers
                                     ? appkit.insetTop + (height - (appkit.bezelHeight + appkit.insetTop
                                                                    + appkit.insetBottom)) / 2
                                     : topInset
    readonly property real bezelHeight: appkitDiffers ? appkit.bezelHeight : height - topInset - bottomInset
    readonly property var bezelInsets: ({
        left: appkitDiffers ? appkit.insetLeft : leftInset,
        right: appkitDiffers ? appkit.insetRight : rightInset,
        top: bezelTop,
        bottom: height - bezelTop - bezelHeight
    })
    // A flat button has no face: its label stands on the window's surface,
    // which the skin paints, so it takes the skin's ink for that surface (the
    // fallback style's palette is light whatever the skin).
    readonly property color ink: highlighted ? palette.highlightedText
                                             : (flat ? (enabled ? skin.color.text : skin.color.textDisabled)
                                                     : palette.buttonText)
    readonly property real stylePadding: padding > 0 ? padding : 5

    // The style paints a default button's face in the palette's dark colour
    // and its own palette pairs no light label with it; a Mac's default
    // button is the accent under a light label, so the face and the
    // highlighted-text colour come from the skin's accent pair (dark text on
    // a dark face otherwise).
    // Disabled, the pair gives way to the skin's disabled accent pair, so an
    // unavailable default button does not look available.
    palette.active.dark: skin.color.accent
    palette.inactive.dark: skin.color.accent
    palette.disabled.dark: skin.color.accentDisabled
    palette.active.highlightedText: skin.color.textOnAccent
    palette.inactive.highlightedText: skin.color.textOnAccent
    palette.disabled.highlightedText: skin.color.textOnAccentDisabled
    objectName: a11yId
    // As wide as the label and the padding, as a native push button is: the
    // face is drawn to whatever width that gives, so no label is cut to fit
    // a width the face would otherwise reserve.
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    topPadding: appkitDiffers ? bezelTop + (bezelHeight - contentItem.implicitHeight) / 2 : stylePadding
    bottomPadding: appkitDiffers ? height - topPadding - contentItem.implicitHeight : stylePadding
    Accessible.name: a11yName !== "" ? a11yName : text

    contentItem: Item {
        // No ids inside: the content is created deferred. children[0] is the
        // style-like text label, children[1] the glyph row.
        implicitWidth: button.hasGlyph ? children[1].implicitWidth : children[0].implicitWidth
        implicitHeight: button.hasGlyph ? children[1].implicitHeight : children[0].implicitHeight

        Text {
            visible: !button.hasGlyph
            anchors.fill: parent
            text: button.text
            font: button.font
            color: button.ink
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Accessible.ignored: true
        }
        Row {
            objectName: "glyphRow"
            visible: button.hasGlyph
            anchors.centerIn: parent
            spacing: button.text !== "" ? button.glyphGap : 0

            VyGlyph {
                anchors.verticalCenter: parent.verticalCenter
                anchors.verticalCenterOffset: -button.glyphLift
                name: button.glyph
                src: button.glyphSource
                size: button.glyphSize
                tint: button.glyphTint.a > 0 ? button.glyphTint : button.ink
            }
            VyLabel {
                anchors.verticalCenter: parent.verticalCenter
                visible: text !== ""
                text: button.text
                font: button.font
                color: button.ink
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        enabled: button.rightClickable
        onTapped: button.rightClicked()
    }
}
