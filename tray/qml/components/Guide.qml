import QtQuick
import QtQuick.Controls

// The icon guide: points at the status item below the menu bar.
Window {
    id: guide
    color: "transparent"
    visible: false

    property int iconXInGuide: backend.getIconX()
    property bool isIconPositionSuspect: backend.isIconSuspect()

    Label {
        x: Math.max(0, guide.iconXInGuide - width / 2)
        y: 8
        text: "\u2191"
        color: skin.color.accent
        font.pixelSize: 28
    }

    Component.onCompleted: backend.styleGuide(guide)
}
