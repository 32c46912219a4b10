import QtQuick

// The drawn title bar. The base draws nothing and takes no room where the
// skin's caption height is 0 (the system's own title bar); every property is
// declared here so a window can set it under either skin.
Item {
    property var window: null
    property string title: ""
    property string glyph: ""
    property string a11yId: ""

    signal closed()

    objectName: a11yId
    implicitHeight: skin.metric.captionHeight
    height: skin.metric.captionHeight
    visible: skin.metric.captionHeight > 0
}
