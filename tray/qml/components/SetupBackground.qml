import QtQuick
import Qt5Compat.GraphicalEffects

// The lacquered panel: one baked picture picked by the window's height and
// stretched to it, decoded off the interface thread. With effects a thin
// amber rim lights the panel's inner edge, cut from a soft strip by a
// threshold mask so it thins out towards the top and the bottom.
Item {
    id: background

    property real panelWidth: 380
    readonly property string picture: height < 787.5 ? "qrc:/setup-bg-700.png"
                                      : height < 965 ? "qrc:/setup-bg-875.png"
                                      : height < 1235 ? "qrc:/setup-bg-1055.png"
                                      : "qrc:/setup-bg-1415.png"

    Image {
        objectName: "backgroundImage"
        anchors.fill: parent
        source: background.picture
        asynchronous: true
        smooth: true
        cache: true
    }

    Loader {
        objectName: "rim"
        active: skin.effects
        x: background.width - background.panelWidth - 1
        width: 3
        height: background.height
        sourceComponent: Item {
            Rectangle {
                id: strip
                anchors.fill: parent
                visible: false
                color: Qt.rgba(0.91, 0.63, 0.13, 0.55)
            }
            Rectangle {
                id: fade
                anchors.fill: parent
                visible: false
                gradient: Gradient {
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 0.45; color: "white" }
                    GradientStop { position: 1; color: "transparent" }
                }
            }
            ThresholdMask {
                id: rim
                anchors.fill: parent
                source: strip
                maskSource: fade
                threshold: 0.35
                spread: 0.5
            }
            // The rim's light spilling a little onto the lacquer.
            GaussianBlur {
                x: -8
                width: parent.width + 16
                height: parent.height
                source: ShaderEffectSource {
                    sourceItem: rim
                    sourceRect: Qt.rect(-8, 0, rim.width + 16, rim.height)
                }
                radius: 8
                samples: 17
                opacity: 0.6
            }
        }
    }
}
