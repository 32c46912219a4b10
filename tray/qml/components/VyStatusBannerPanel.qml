import QtQuick
import QtQuick.Layouts

// The status strip: the brand mark and the message on the left, the action
// and Hide buttons on the right. Only the message gives up width (it elides),
// so the mark and the buttons never move. The page and hairline are painted
// only where the skin's surface fill is opaque; elsewhere the window's
// material behind the strip supplies them.
Item {
    id: panel

    property string message: ""
    property string actionLabel: "Resume Mirror"
    property bool actionVisible: true
    property bool actionEnabled: true
    signal actionRequested()
    signal dismissRequested()

    readonly property real messageCapHeight: {
        const h = metrics.capHeight
        return (h !== undefined && isFinite(h)) ? h : metrics.tightBoundingRect("H").height
    }
    readonly property real messageCapBandNudge: {
        const v = messageLabel.height / 2 - messageLabel.baselineOffset + messageCapHeight / 2
        return isFinite(v) ? v : 0
    }
    readonly property color markInk: skin.dark ? Qt.rgba(1, 1, 1, 1)
                                               : Qt.rgba(skin.color.text.r, skin.color.text.g, skin.color.text.b, 1)
    readonly property real markScale: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1
    readonly property int markPixels: pixelsFor(skin.metric.bannerMark, markScale)
    readonly property real markSide: markPixels / markScale
    readonly property bool paintSurface: skin.surfaceFill.a > 0

    // The mark's size in device pixels: the whole number nearest the ideal
    // size whose straight edges (13 and 26 of the mark's 38 units) fall
    // closest to pixel edges; a tie keeps the smaller.
    function pixelsFor(side, scale) {
        const ideal = Math.round(side * scale * 1000) / 1000
        const low = Math.floor(ideal), high = Math.ceil(ideal)
        if (low === high)
            return low
        function miss(n) {
            const a = 13 * n / 38, b = 26 * n / 38
            return Math.abs(a - Math.round(a)) + Math.abs(b - Math.round(b))
        }
        return miss(high) < miss(low) ? high : low
    }

    implicitWidth: row.implicitWidth + skin.metric.bannerPaddingStart + skin.metric.bannerPaddingX
    implicitHeight: row.implicitHeight + 2 * skin.metric.bannerPaddingY

    FontMetrics {
        id: metrics
        font: messageLabel.font
    }

    Rectangle {
        anchors.fill: parent
        visible: panel.paintSurface
        color: skin.surfaceFill
        radius: skin.metric.surfaceRadius
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: skin.metric.bannerPaddingStart
        anchors.rightMargin: skin.metric.bannerPaddingX
        anchors.topMargin: skin.metric.bannerPaddingY
        anchors.bottomMargin: skin.metric.bannerPaddingY
        spacing: skin.metric.bannerSpacing

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: skin.metric.bannerMarkGap

            Item {
                id: markCell
                Layout.preferredWidth: panel.markSide
                Layout.fillHeight: true
                implicitHeight: panel.markSide

                Image {
                    objectName: "statusBannerMark"
                    width: panel.markSide
                    height: panel.markSide
                    y: Math.round((markCell.height - height) / 2 * panel.markScale) / panel.markScale
                    transform: Translate { y: -skin.metric.bannerMarkLift }
                    smooth: false
                    source: skin.tintedImage("ic_brand", panel.markInk, panel.markPixels)
                    sourceSize.width: panel.markPixels
                    sourceSize.height: panel.markPixels
                }
            }

            VyLabel {
                id: messageLabel
                objectName: "statusBannerMessage"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                Layout.alignment: Qt.AlignVCenter
                content: panel.message
                style: "bannerTitle"
                elide: Text.ElideRight
                maximumLineCount: 1
                wrapMode: Text.NoWrap
                Accessible.name: content
                transform: Translate { y: panel.messageCapBandNudge - 0.75 }
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignVCenter
            spacing: skin.metric.bannerButtonGap

            VySmallBtn {
                visible: panel.actionVisible
                enabled: panel.actionEnabled
                content: panel.actionLabel
                glyphSource: skin.tintedImage("ic_velmo", skin.color.text)
                glyphSize: skin.metric.bannerActionGlyph
                glyphGap: skin.metric.bannerActionGap
                glyphLift: 0.75
                opticalCenterLabel: true
                textStyle: "bannerAction"
                padH: skin.metric.bannerButtonPadH
                minHeight: skin.metric.bannerButtonMinHeight
                labelLift: 0
                a11yId: "statusBannerResume"
                onClicked: panel.actionRequested()
            }

            VySmallBtn {
                square: true
                minHeight: skin.metric.bannerButtonMinHeight
                glyph: "close"
                glyphSize: skin.metric.bannerDismissGlyph
                a11yName: "Hide"
                a11yId: "statusBannerHide"
                onClicked: panel.dismissRequested()
            }
        }
    }

    Rectangle {
        anchors.fill: parent
        visible: panel.paintSurface && skin.color.surfaceBorder.a > 0
        color: "transparent"
        radius: skin.metric.surfaceRadius
        border.color: skin.color.surfaceBorder
        border.width: skin.metric.surfaceBorderWidth
    }
}
