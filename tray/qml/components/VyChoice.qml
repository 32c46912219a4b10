import QtQuick
import QtQuick.Layouts

// A one-of-many question drawn as a list of answer rows.
ColumnLayout {
    id: choice

    default property list<VyOption> options

    Layout.fillWidth: true
    Layout.bottomMargin: skin.metric.groupGap
    spacing: skin.metric.choiceGap

    Repeater {
        model: choice.options

        VyRadio {
            required property VyOption modelData

            objectName: modelData.a11yId
            content: modelData.text
            src: modelData.src
            checked: modelData.checked
            visible: modelData.shown
            onClicked: if (!modelData.checked) modelData.chosen()
        }
    }
}
