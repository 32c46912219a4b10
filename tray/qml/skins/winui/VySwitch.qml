import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A Windows-style on/off switch that shows the model: a click only asks
// (`requested`) and the switch goes back to `on` until the model changes it.
// The indicator is drawn here with the scheme and high contrast taken from
// the skin, not from the process, because the menu may be drawn in another
// scheme than the application's windows. No padding: the control is as wide
// as its 40 x 20 track.
Switch {
    id: control

    property bool on: false
    property string a11yName: ""
    property string a11yId: ""

    signal requested(bool want)

    readonly property bool dark: skin.dark
    readonly property bool highContrast: skin.highContrast
    readonly property color accentColour: skin.color.accent
    readonly property color checkedColour: {
        if (enabled && hovered)
            return highContrast ? palette.window : Qt.rgba(accentColour.r, accentColour.g, accentColour.b, 0.902);
        if (enabled && pressed)
            return Qt.rgba(accentColour.r, accentColour.g, accentColour.b, 0.8);
        return accentColour;
    }

    objectName: a11yId
    checked: on
    hoverEnabled: true
    padding: 0
    implicitWidth: text === "" ? indicator.width : Math.max(indicator.width, implicitContentWidth)
    implicitHeight: Math.max(indicator.height, text === "" ? 0 : implicitContentHeight)
    Layout.leftMargin: skin.metric.switchNudgeLeft
    Layout.rightMargin: skin.metric.switchNudgeRight
    Accessible.name: a11yName

    onToggled: {
        requested(!on);
        checked = Qt.binding(function () {
            return control.on;
        });
    }

    indicator: Rectangle {
        objectName: "track"
        width: 40
        height: 20
        x: control.text !== "" ? (control.mirrored ? control.width - control.rightPadding - width : control.leftPadding)
                               : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        border.width: control.checked && !control.highContrast ? 0 : 1
        border.color: {
            if (!control.enabled)
                return control.dark ? "#28FFFFFF" : "#37000000";
            if (control.highContrast) {
                if (control.checked)
                    return control.hovered ? control.palette.text : "transparent";
                return control.hovered ? control.accentColour : control.palette.text;
            }
            return control.dark ? "#9CFFFFFF" : "#9C000000";
        }
        color: {
            if (control.checked)
                return control.checkedColour;
            if (!control.enabled)
                return "#00FFFFFF";
            if (control.hovered)
                return control.dark ? "#0BFFFFFF" : "#0F000000";
            if (control.pressed)
                return control.dark ? "#12FFFFFF" : "#18000000";
            return control.dark ? "#19000000" : "#06000000";
        }

        Rectangle {
            objectName: "handle"
            width: 20 + (control.pressed ? 3 : 0)
            height: 20
            radius: height / 2
            x: Math.max(0, Math.min(control.visualPosition * parent.width - width / 2, parent.width - width))
            anchors.verticalCenter: parent.verticalCenter
            scale: control.hovered && control.enabled ? 0.8 : 0.7
            gradient: Gradient {
                GradientStop {
                    position: 0
                    color: !control.checked ? "transparent" : (control.dark ? "#12FFFFFF" : "#0F000000")
                }
                GradientStop {
                    position: 0.5
                    color: !control.checked ? "transparent" : (control.dark ? "#12FFFFFF" : "#0F000000")
                }
                GradientStop {
                    position: 0.95
                    color: !control.checked ? "transparent" : (control.dark ? "#18FFFFFF" : "#29000000")
                }
            }

            Rectangle {
                objectName: "disc"
                anchors.fill: parent
                anchors.margins: 1
                radius: height / 2
                color: {
                    if (!control.checked) {
                        if (control.highContrast)
                            return control.hovered ? control.accentColour : control.palette.text;
                        return control.palette.placeholderText;
                    }
                    if (control.highContrast)
                        return control.hovered ? control.palette.text : control.palette.window;
                    return control.dark ? "black" : "white";
                }
            }

            Behavior on scale {
                NumberAnimation {
                    duration: 167
                    easing.type: Easing.OutCubic
                }
            }
            Behavior on x {
                enabled: !control.pressed
                NumberAnimation {
                    duration: 167
                    easing.type: Easing.OutCubic
                }
            }
        }
    }
}
