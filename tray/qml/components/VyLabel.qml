import QtQuick
import QtQuick.Controls

// Text in one of the skin's type roles and colour roles. Dimming is a colour
// role, never an opacity, so opacity stays free for showing and hiding.
Label {
    id: label

    property string style: "body"
    property string role: "text"
    property int weight: -1
    property alias content: label.text
    property alias con: label.text
    property alias align: label.horizontalAlignment
    readonly property font face: skin.type[style] !== undefined ? skin.type[style] : skin.type.body
    // The role's fixed line height ("lineH2" for "h2"); 0 leaves the font's own.
    readonly property real lead: {
        const m = skin.metric["line" + style.charAt(0).toUpperCase() + style.slice(1)]
        return m > 0 ? m : 0
    }

    font.family: face.family
    font.pixelSize: face.pixelSize
    font.letterSpacing: face.letterSpacing
    font.weight: weight !== -1 ? weight : face.weight
    color: skin.color[role] !== undefined ? skin.color[role] : skin.color.text
    renderType: skin.textRenderType
    lineHeightMode: lead > 0 ? Text.FixedHeight : Text.ProportionalHeight
    lineHeight: lead > 0 ? lead : 1
}
