import QtQuick
import QtQuick.Layouts
import ".."

// A one-of-many question as a grid of tiles, each captioned underneath. Fewer
// answers than the skin's column count take fewer columns, so two answers
// fill the row instead of leaving a third of it empty. The accent face says
// which answer is in force; a click on it does nothing.
GridLayout {
    id: choice

    default property list<VyOption> options
    readonly property int shownCount: {
        let n = 0;
        for (let i = 0; i < options.length; ++i)
            if (options[i].shown)
                ++n;
        return n;
    }

    columns: Math.max(1, Math.min(shownCount, skin.metric.choiceColumns))
    columnSpacing: skin.metric.choiceGap
    rowSpacing: skin.metric.choiceRowGap
    // The section it stands in keeps the page's margins.
    Layout.fillWidth: true
    Layout.bottomMargin: skin.metric.groupGap

    Repeater {
        model: choice.options

        ColumnLayout {
            id: answer

            required property VyOption modelData

            visible: modelData.shown
            spacing: skin.metric.choiceLabelGap
            Layout.fillWidth: true
            Layout.preferredWidth: skin.metric.choiceWidth

            VyTile {
                id: tile
                objectName: answer.modelData.a11yId
                Layout.fillWidth: true
                checked: answer.modelData.checked
                Accessible.name: answer.modelData.text
                onClicked: if (!answer.modelData.checked)
                    answer.modelData.chosen()

                contentItem: Item {
                    VyGlyph {
                        anchors.centerIn: parent
                        name: answer.modelData.glyph
                        src: answer.modelData.src
                        size: skin.metric.choiceIcon
                        tint: tile.ink
                    }
                }
            }
            // The caption may use the gap beside its tile, which no other
            // caption reaches (every caption is centred under its own tile):
            // it is elided only past the grid's pitch, so a caption a few
            // pixels wider than the tile is still read whole.
            Item {
                Layout.fillWidth: true
                implicitHeight: caption.implicitHeight

                VyLabel {
                    id: caption
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, parent.width + choice.columnSpacing)
                    text: answer.modelData.text
                    style: "caption"
                    role: "text"
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    Accessible.ignored: true
                }
            }
        }
    }
}
