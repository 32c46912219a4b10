import QtQuick
import QtQuick.Layouts

// One line of monospace diagnostic text for the Debug window, elided at the
// right. Qt 6.4 has no curve text rendering, so the line is drawn natively.
VyLabel {
    Layout.fillWidth: true
    elide: Text.ElideRight
    font.family: "monospace"
    font.pixelSize: 11
    font.letterSpacing: 0
    renderType: Text.NativeRendering
    // The line height is the monospace face's own: a skin's fixed line
    // height belongs to its body text, which is larger.
    lineHeightMode: Text.ProportionalHeight
    lineHeight: 1
}
