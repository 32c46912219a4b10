import QtQuick
import QtQuick.Controls

// The brightness or warmth slider. It shows the model's `level`: a drag
// reports each step through `moved` and, on release, the slider goes back to
// `level`. With `warmLeft` it runs right to left (drawing, knob and arrow
// keys) while the value keeps its meaning; the glyph stays at the left.
Item {
    id: root

    property int level: 0
    property string glyph: "brightness"
    property string a11yName: "Brightness"
    property string a11yId: ""
    property bool warmLeft: false

    signal moved(int want)

    implicitWidth: 200
    implicitHeight: skin.metric.sliderHeight

    Slider {
        id: slider

        readonly property real inset: skin.metric.sliderInset
        readonly property real knobSize: skin.metric.knobSize
        // How far the fill reaches, in pixels, whichever way the slider runs.
        readonly property real reach: position * availableWidth

        objectName: root.a11yId
        anchors.fill: parent
        from: 0
        to: 100
        stepSize: 1
        snapMode: Slider.SnapAlways
        padding: 0
        value: root.level
        LayoutMirroring.enabled: root.warmLeft
        Accessible.name: root.a11yName

        onMoved: root.moved(Math.round(value))
        onPressedChanged: if (!pressed) value = Qt.binding(function () { return root.level })

        background: Item {
            implicitHeight: skin.metric.sliderHeight

            Rectangle {
                objectName: "track"
                width: parent.width
                height: skin.metric.trackThickness
                anchors.verticalCenter: parent.verticalCenter
                radius: height / 2
                color: skin.color.track

                Rectangle {
                    objectName: "fill"
                    width: Math.max(slider.knobSize,
                                    parent.height - 2 * slider.inset + slider.position * (parent.width - parent.height))
                    height: parent.height - 2 * slider.inset
                    x: slider.mirrored ? parent.width - slider.inset - width : slider.inset
                    y: slider.inset
                    radius: height / 2
                    color: skin.color.trackFill
                }
            }
        }

        handle: Rectangle {
            objectName: "knob"
            x: slider.leftPadding + slider.inset
               + slider.visualPosition * (slider.availableWidth - slider.knobSize - 2 * slider.inset)
            y: slider.topPadding + (slider.availableHeight - height) / 2
            width: slider.knobSize
            height: slider.knobSize
            radius: width / 2
            color: slider.pressed ? skin.color.knobPressed : skin.color.knob
            opacity: slider.pressed ? Math.max(0, Math.min((slider.reach - 10) / 41, 1)) : (slider.reach >= 22 ? 1 : 0)

            Rectangle {
                anchors.fill: parent
                anchors.margins: -1
                radius: width / 2
                color: "transparent"
                border.width: 1
                border.color: skin.color.knobBorder
            }
        }
    }

    VyGlyph {
        objectName: "sliderGlyph"
        x: skin.metric.sliderInset
        anchors.verticalCenter: parent.verticalCenter
        name: root.glyph
        size: skin.metric.sunSize
        tint: skin.color.trackGlyph
        opacity: slider.position === 0 ? 0.9 : 1
    }
}
