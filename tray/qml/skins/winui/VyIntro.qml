import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import ".."

// The connect card as a plain, evenly padded card under the page's margins:
// the tablet drawing, the heading, what to do on the tablet and a footnote.
// The address, port and computer name come from outside (the engine's start
// line): they are escaped before they join the rich text of the
// instructions, and the footnote, which holds the address alone, is plain
// text, so they always read as written. `kind` is accepted and not read.
ColumnLayout {
    id: intro

    property var address
    property var port
    property var hostname
    property var kind
    property bool supported: true
    property bool compat: false

    function given(value) {
        return value === undefined || value === null ? "" : String(value);
    }
    // Text made safe to stand inside rich text.
    function literal(value) {
        const entities = {
            "&": "&amp;",
            "<": "&lt;",
            ">": "&gt;",
            "\"": "&quot;",
            "'": "&#39;"
        };
        return given(value).replace(/[&<>"']/g, c => entities[c]);
    }
    readonly property string dim: "<font color='" + skin.html(skin.color.textHtmlDim) + "'>"
    readonly property string where: given(address) !== "" ? literal(address) : "localhost"
    readonly property string instructions: {
        if (compat)
            return "<b>" + where + ":" + literal(port) + "</b>";
        const open = dim + "Open </font><b>Orvane Mirror</b> " + dim + "on your KX-3</font><br>";
        if (!supported)
            return open + dim + "and enter address</font> <b>" + where + "</b>";
        return open + dim + "and select</font> <b>" + (given(hostname) !== "" ? literal(hostname) : where) + "</b>";
    }
    readonly property string hint: compat ? "To connect to a KX-3, disable VNC mode in Advanced"
                                              : "Not shown? Try address " + given(address)

    Layout.fillWidth: true
    spacing: 0

    Rectangle {
        objectName: "introCard"
        Layout.fillWidth: true
        Layout.topMargin: skin.metric.layerGap
        Layout.leftMargin: skin.metric.pageInset
        Layout.rightMargin: skin.metric.pageInset
        implicitHeight: card.implicitHeight + 2 * skin.metric.layerPadding
        color: skin.color.layer
        border.width: 1
        border.color: skin.color.layerBorder
        radius: skin.metric.layerRadius

        ColumnLayout {
            id: card
            x: skin.metric.layerPadding
            y: skin.metric.layerPadding
            width: parent.width - 2 * skin.metric.layerPadding
            spacing: skin.metric.layerSpacing

            Image {
                objectName: "illustration"
                visible: !intro.compat
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: skin.metric.illustration
                Layout.preferredHeight: skin.metric.illustration
                sourceSize.width: skin.metric.illustration
                sourceSize.height: skin.metric.illustration
                fillMode: Image.PreserveAspectFit
                // White line art: recoloured to the text colour in the light
                // scheme, by the effect where effects run, else by the provider.
                source: !skin.dark && !skin.effects ? skin.tintedImage("ic_pellara", skin.color.text)
                                                    : "qrc:/ic_pellara.png"
                layer.enabled: !skin.dark && skin.effects
                layer.effect: ColorOverlay {
                    color: skin.color.text
                }
            }
            VyLabel {
                objectName: "introHeading"
                Layout.fillWidth: true
                style: "h1"
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                text: intro.compat ? "Connect VNC Client" : "Connect your KX-3"
            }
            VyLabel {
                objectName: "introInstructions"
                Layout.fillWidth: true
                // Rich text under a fixed line height reports an implicit
                // height short of its last line's full height; the lines it
                // lays out are what it draws.
                Layout.preferredHeight: contentHeight
                style: "h4"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                textFormat: Text.RichText
                text: intro.instructions
            }
            VyLabel {
                objectName: "introHint"
                visible: intro.compat || intro.supported
                Layout.fillWidth: true
                style: "caption"
                role: "textSecondary"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                text: intro.hint
            }
        }
    }
}
