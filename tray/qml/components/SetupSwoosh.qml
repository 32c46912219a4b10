import QtQuick
import Qt5Compat.GraphicalEffects

// The exit light: the main streak and four baked back glows that stand for
// its swell, window-wide and centred on `swooshY` + 110. Once its own five
// pictures are in it preloads the Guide's pictures, hidden, so the Guide
// starts without a decode stall. A picture that cannot load counts as
// settled: it is reported in `statusSummary` but never holds the exit up.
Item {
    id: swoosh

    property real swooshY: 800
    property real swooshOpacity: 0
    property real swooshSwell: 0
    property real windowWidth: 760

    readonly property var guidePictures: ["qrc:/guide-dew-glow.png", "qrc:/guide-dew-core.png",
        "qrc:/guide-ember.png", "qrc:/guide-droplet-cool.png", "qrc:/guide-droplet-neutral.png",
        "qrc:/guide-droplet-warm.png", "qrc:/guide-flare-ghost-0.png", "qrc:/guide-flare-ghost-1.png",
        "qrc:/guide-flare-ghost-2.png", "qrc:/guide-flare-ghost-3.png", "qrc:/guide-flare-ghost-4.png",
        "qrc:/guide-flare-ghost-5.png", "qrc:/guide-flare-ghost-6.png"]
    readonly property real drawHeight: 900 * (windowWidth / 760)
    readonly property var samples: [back25, back50, back75, back100]
    readonly property bool ownReady: settled(main) && settled(back25) && settled(back50) && settled(back75)
                                     && settled(back100)
    readonly property bool ownLoaded: loaded(main) && loaded(back25) && loaded(back50) && loaded(back75)
                                      && loaded(back100)
    property int guideSettledCount: 0
    property int guideLoadedCount: 0
    readonly property bool guideLoaded: guideLoadedCount === guidePictures.length
    readonly property bool guideReady: ownReady && guideSettledCount === guidePictures.length
    // Everything the exit waits for has settled (loaded or failed).
    readonly property bool ready: ownReady && guideReady
    readonly property string statusSummary: "main=" + main.status + ",back25=" + back25.status + ",back50="
                                            + back50.status + ",back75=" + back75.status + ",back100="
                                            + back100.status + ",guideReady=" + guideReady

    function loaded(image) {
        return image.status === Image.Ready
    }
    function settled(image) {
        return image.status === Image.Ready || image.status === Image.Error
    }
    // How much of one back-glow picture shows at the current swell. There
    // is a picture for each quarter of the swell; up to the first quarter
    // only its picture shows, and beyond it the two pictures nearest the
    // swell cross-fade, each weighted by its closeness.
    function weight(sample) {
        const s = swooshSwell
        if (s <= 0)
            return 0
        if (s <= 0.25)
            return sample === 0.25 ? 1 : 0
        return Math.max(0, 1 - Math.abs(s - sample) / 0.25)
    }

    component Layer: Image {
        x: 0
        y: swoosh.swooshY + 110 - height / 2
        width: swoosh.windowWidth
        height: swoosh.drawHeight
        asynchronous: true
        smooth: true
    }

    Layer {
        id: back25
        source: "qrc:/setup-swoosh-back-25.png"
        opacity: swoosh.swooshSwell * 0.92 * swoosh.weight(0.25)
    }
    Layer {
        id: back50
        source: "qrc:/setup-swoosh-back-50.png"
        opacity: swoosh.swooshSwell * 0.92 * swoosh.weight(0.5)
    }
    Layer {
        id: back75
        source: "qrc:/setup-swoosh-back-75.png"
        opacity: swoosh.swooshSwell * 0.92 * swoosh.weight(0.75)
    }
    Layer {
        id: back100
        source: "qrc:/setup-swoosh-back-100.png"
        opacity: swoosh.swooshSwell * 0.92 * swoosh.weight(1)
    }
    Layer {
        id: main
        source: "qrc:/setup-swoosh-main.png"
        opacity: swoosh.swooshOpacity
    }

    // With effects the streak blooms as it swells: a blurred copy of it,
    // wider and brighter with the swell.
    Loader {
        objectName: "bloom"
        active: skin.effects && swoosh.loaded(main)
        anchors.fill: main
        sourceComponent: Item {
            Image {
                id: sharp
                anchors.fill: parent
                source: "qrc:/setup-swoosh-main.png"
                visible: false
            }
            FastBlur {
                anchors.fill: parent
                source: sharp
                radius: 8 + 40 * swoosh.swooshSwell
                transparentBorder: true
                opacity: swoosh.swooshOpacity * (0.3 + 0.5 * swoosh.swooshSwell)
                visible: opacity > 0
            }
        }
    }

    // The Guide's pictures, decoded ahead and never drawn.
    Repeater {
        model: swoosh.ownReady ? swoosh.guidePictures : []
        delegate: Image {
            required property string modelData
            property bool counted: false
            visible: false
            asynchronous: true
            source: modelData
            function count() {
                if (!counted && (status === Image.Ready || status === Image.Error)) {
                    counted = true
                    swoosh.guideSettledCount += 1
                    if (status === Image.Ready)
                        swoosh.guideLoadedCount += 1
                }
            }
            onStatusChanged: count()
            Component.onCompleted: count()
        }
    }
}
