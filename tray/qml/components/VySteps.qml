import QtQuick
import QtQuick.Layouts

// Numbered steps. Each reads as "N. " and the step's plain words.
ColumnLayout {
    id: steps

    property var steps: []
    property string a11yId: ""

    objectName: a11yId
    spacing: skin.metric.stepSpacing

    Repeater {
        model: steps.steps

        RowLayout {
            id: step

            required property string modelData
            required property int index

            Layout.fillWidth: true
            spacing: skin.metric.stepGap

            Rectangle {
                objectName: "badge"
                Layout.alignment: Qt.AlignTop
                implicitWidth: skin.metric.stepBadge
                implicitHeight: skin.metric.stepBadge
                radius: width / 2
                color: skin.color.fill
                border.width: 1
                border.color: skin.color.controlBorder

                VyLabel {
                    anchors.centerIn: parent
                    text: step.index + 1
                    style: "caption"
                    font.weight: Font.DemiBold
                    Accessible.ignored: true
                }
            }
            VyLabel {
                objectName: steps.a11yId !== "" ? steps.a11yId + "." + (step.index + 1) : ""
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                text: step.modelData
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: (step.index + 1) + ". " + step.modelData.replace(/<[^>]*>/g, "")
            }
        }
    }
}
