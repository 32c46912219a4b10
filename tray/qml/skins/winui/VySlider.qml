import QtQuick
import QtQuick.Controls

// The Windows-style brightness or warmth slider: the glyph leads the row,
// outside a thin groove with a round handle whose accent core grows under the
// pointer. It shows the model's `level`; a drag reports through `moved` and,
// on release, the slider goes back to `level`. It is continuous (a stepped
// slider would draw a tick per step). With `warmLeft` the drawing and the
// arrow keys run right to left while the value keeps its meaning.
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
    readonly property real spacing: skin.metric.sliderGap

    VyGlyph {
        id: icon
        objectName: "sliderGlyph"
        x: 0
        anchors.verticalCenter: parent.verticalCenter
        name: root.glyph
        size: skin.metric.sunSize
        tint: skin.color.text
    }

    Slider {
        id: slider

        readonly property real core: pressed ? skin.metric.knobCorePressed
                                             : (hovered ? skin.metric.knobCoreHover : skin.metric.knobCore)

        objectName: root.a11yId
        x: icon.width + root.spacing
        width: Math.max(0, root.width - x)
        height: skin.metric.sliderHeight
        anchors.verticalCenter: parent.verticalCenter
        from: 0
        to: 100
        stepSize: 0
        hoverEnabled: true
        leftPadding: 0
        rightPadding: 0
        topPadding: 0
        bottomPadding: 0
        value: root.level
        LayoutMirroring.enabled: root.warmLeft
        Accessible.name: root.a11yName

        onMoved: root.moved(Math.round(value))
        onPressedChanged: if (!pressed)
            value = Qt.binding(function () {
                return root.level;
            })

        background: Rectangle {
            objectName: "track"
            x: slider.leftPadding
            y: slider.topPadding + (slider.availableHeight - height) / 2
            width: slider.availableWidth
            height: skin.metric.trackThickness
            radius: height / 2
            color: skin.color.track

            Rectangle {
                objectName: "fill"
                width: slider.visualPosition * parent.width
                height: parent.height
                radius: height / 2
                color: skin.color.trackFill
            }
        }

        handle: Rectangle {
            objectName: "knob"
            x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
            y: slider.topPadding + (slider.availableHeight - height) / 2
            width: skin.metric.knobSize
            height: width
            radius: width / 2
            color: skin.color.knob
            border.width: 1
            border.color: skin.color.knobBorder

            Rectangle {
                objectName: "core"
                anchors.centerIn: parent
                width: slider.core
                height: width
                radius: width / 2
                color: skin.color.trackFill
                Behavior on width {
                    NumberAnimation {
                        duration: skin.motion.durationFast
                    }
                }
            }
        }
    }
}
