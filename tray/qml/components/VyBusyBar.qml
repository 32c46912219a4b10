import QtQuick
import QtQuick.Layouts

// Work in progress, without ever moving the layout: nothing is drawn for work
// shorter than `patience`, and once drawn the bar stays at least `linger`.
// The accessible name says "Working" at once; the description follows
// `drawn`. In this build the band itself is never painted.
Item {
    id: bar

    property bool running: false
    property int patience: 400
    property int linger: 900
    property color fill: skin.color.accent
    property string a11yName: "Working"
    property string a11yId: ""
    property bool drawn: false

    objectName: a11yId
    Layout.fillWidth: true
    // Kept in the accessibility tree, so not hidden; its content is.
    opacity: 0

    Accessible.role: Accessible.ProgressBar
    Accessible.name: running ? a11yName : ""
    Accessible.description: drawn ? "in progress" : ""

    onRunningChanged: if (!running && !lingerTimer.running) drawn = false

    Timer {
        interval: bar.patience
        running: bar.running && !bar.drawn
        onTriggered: {
            bar.drawn = true
            lingerTimer.restart()
        }
    }
    Timer {
        id: lingerTimer
        interval: bar.linger
        onTriggered: if (!bar.running) bar.drawn = false
    }
    Rectangle {
        anchors.fill: parent
        visible: false
        color: bar.fill
    }
}
