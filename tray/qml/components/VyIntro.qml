import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects

// The card that tells a first-time user how to connect. The address, port
// and computer name come from outside (the engine's start line): they are
// escaped before they join the rich text, so they always read as written.
ColumnLayout {
    id: intro

    property var address
    property var port
    property var hostname
    property var kind
    property bool supported: true
    property bool compat: false

    function plain(value) {
        return String(value === undefined || value === null ? "" : value)
            .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
            .replace(/"/g, "&quot;").replace(/'/g, "&#39;")
    }
    function filled(value) {
        return value !== undefined && value !== null && String(value) !== ""
    }
    readonly property string dim: "<font color='" + skin.html(skin.color.textHtmlDim) + "'>"
    readonly property string where: filled(address) ? plain(address) : "localhost"
    readonly property string instructions: {
        if (compat)
            return "<b>" + where + ":" + plain(port) + "</b>"
        const head = dim + "Open </font><b>Orvane Mirror</b> " + dim + "on your KX-3</font><br>"
        if (supported)
            return head + dim + "and select</font> <b>" + (filled(hostname) ? plain(hostname) : where) + "</b>"
        return head + dim + "and enter address</font> <b>" + where + "</b>"
    }
    readonly property string hint: compat ? dim + "To connect to a KX-3, disable<br>VNC mode in Advanced</font>"
                                          : dim + "Not shown? Try address <b>" + plain(address) + "</b></font>"

    Layout.fillWidth: true
    Layout.preferredHeight: 10 + card.implicitHeight
    spacing: skin.metric.layerGap

    VySep {}

    Rectangle {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.leftMargin: skin.metric.pageInset
        Layout.rightMargin: skin.metric.pageInset
        color: skin.color.layer
        border.width: 1
        border.color: skin.color.layerBorder
        radius: skin.metric.layerRadius

        ColumnLayout {
            id: card
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: skin.metric.layerSpacing

            Image {
                objectName: "illustration"
                visible: !intro.compat
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 13
                Layout.preferredWidth: 64
                Layout.preferredHeight: 65
                fillMode: Image.PreserveAspectFit
                source: !skin.dark && !skin.effects ? skin.tintedImage("ic_pellara", skin.color.text)
                                                    : "qrc:/ic_pellara.png"
                layer.enabled: !skin.dark && skin.effects
                layer.effect: ColorOverlay {
                    color: skin.color.text
                }
            }
            VyLabel {
                objectName: "introHeading"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: intro.compat ? 13 : -6
                style: "h1"
                text: intro.compat ? "Connect VNC Client" : "Connect your KX-3"
            }
            VyLabel {
                objectName: "introInstructions"
                Layout.fillWidth: true
                Layout.leftMargin: 7
                Layout.rightMargin: 7
                Layout.bottomMargin: !intro.compat && !intro.supported ? 16 : 0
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
                Layout.bottomMargin: 18
                style: "h4"
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.RichText
                text: intro.hint
            }
        }
    }
}
