import QtQuick

// An icon named by meaning. A named glyph comes from the skin, recoloured to
// the ink by the glyph provider (which also works on the software scene
// graph); `src` is only used without a name.
Item {
    id: glyph

    property string name: ""
    property string src: ""
    property int size: skin.metric.buttonIcon
    property color tint: skin.color.text
    // A fully transparent tint means the text colour, never the file's black.
    readonly property color ink: tint.a > 0 ? tint : skin.color.text
    readonly property string picture: name !== "" ? skin.tintedGlyph(name, ink) : src

    implicitWidth: size
    implicitHeight: size

    Image {
        objectName: "picture"
        anchors.centerIn: parent
        width: glyph.size
        height: glyph.size
        // Loaded at the drawn size, so it is rasterised once.
        sourceSize.width: glyph.size
        sourceSize.height: glyph.size
        fillMode: Image.PreserveAspectFit
        // A skin that gives an icon no pixels (the mac settings rows) keeps
        // its place in the layout but loads and draws nothing.
        source: glyph.size > 0 ? glyph.picture : ""
    }
}
