import QtQuick

// The Windows-style pill behind a footer button: a flat rounded face with a
// hairline edge; this skin draws no bloom.
Rectangle {
    id: mist

    property bool hover: false

    objectName: "flat"
    anchors.fill: parent
    radius: skin.metric.rowRadius
    color: hover ? skin.color.fillHover : skin.color.fill
    border.width: 1
    border.color: hover ? skin.color.mistBorderHover : skin.color.mistBorder
}
