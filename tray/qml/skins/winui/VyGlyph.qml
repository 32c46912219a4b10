import QtQuick

// A Windows-style icon: a character of the skin's icon font, or, where no
// installed font draws it, its traced outline in the ink. A picture value of
// the skin is drawn tinted; `src` is only used when the skin has nothing for
// `name`. A character is drawn as text and never recoloured afterwards.
Item {
    id: glyph

    property string name: ""
    property string src: ""
    property int size: skin.metric.buttonIcon
    property color tint: skin.color.text
    readonly property color ink: tint.a > 0 ? tint : skin.color.text
    readonly property string named: name !== "" && skin.glyph[name] !== undefined ? skin.glyph[name] : ""
    readonly property bool namedPicture: named.startsWith("qrc:") || named.startsWith("image:")
    readonly property string traced: named !== "" && !namedPicture ? skin.glyphSource(name, ink) : ""
    readonly property string picture: traced !== "" ? traced : (namedPicture ? skin.tintedGlyph(name, ink) : (named === "" ? src : ""))

    implicitWidth: size
    implicitHeight: size

    Image {
        objectName: "picture"
        anchors.centerIn: parent
        visible: glyph.picture !== ""
        width: glyph.size
        height: glyph.size
        sourceSize.height: glyph.size
        fillMode: Image.PreserveAspectFit
        source: glyph.picture
    }
    Text {
        objectName: "character"
        anchors.centerIn: parent
        visible: glyph.named !== "" && !glyph.namedPicture && glyph.traced === ""
        text: visible ? glyph.named : ""
        font.family: skin.iconFont
        font.pixelSize: glyph.size
        color: glyph.ink
        renderType: skin.textRenderType
        Accessible.ignored: true
    }
}
