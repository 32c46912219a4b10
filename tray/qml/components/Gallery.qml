import QtQuick
import QtQuick.Layouts

// The skin gallery: every component the skin draws, each in a resting and a
// chosen state, on one surface that exists to be pictured and audited. It
// reads only the skin and drives itself: every tick flips the states and
// turns the page, unless a pointer rests on it.
Window {
    id: gallery

    // The second of the two states every component is drawn in.
    property bool alt: false
    // Tests shorten the page timer's period with this factor.
    property real timeScale: 1

    // A status strip at the width its content asks for, never narrower
    // than the page. The strip lives in a banner window as wide as a
    // display allows, not in the popup: squeezed to the popup's width it
    // would cut its message to nothing, so a strip wider than the page is
    // shown whole, scaled down to the page's width.
    component Strip: Item {
        id: strip

        property alias message: panel.message
        property alias actionLabel: panel.actionLabel
        property alias actionVisible: panel.actionVisible
        property alias actionEnabled: panel.actionEnabled

        Layout.fillWidth: true
        implicitHeight: panel.height * panel.scale

        VyStatusBannerPanel {
            id: panel

            width: Math.max(strip.width, Math.ceil(implicitWidth))
            height: Math.ceil(implicitHeight)
            transformOrigin: Item.TopLeft
            scale: width > 0 ? strip.width / width : 1
        }
    }

    title: "Skin gallery"
    visible: true
    x: 0
    y: 0
    width: skin.metric.popupWidth
    height: Math.min(column.implicitHeight, Screen.desktopAvailableHeight - 2 * skin.metric.pageInset)
    // Opaque: the audit reads contrast off these pixels.
    color: skin.color.surface

    Rectangle {
        anchors.fill: parent
        color: skin.surfaceFill
        visible: skin.surfaceFill.a > 0
    }

    Flickable {
        id: page
        objectName: "gallery.page"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true

        HoverHandler {
            id: hover
        }

        ColumnLayout {
            id: column
            width: page.width
            spacing: skin.metric.pageInset

            // The status strip in each of its states.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: skin.metric.pageInset
                Layout.leftMargin: skin.metric.pageInset
                Layout.rightMargin: skin.metric.pageInset
                spacing: skin.metric.groupGap

                Strip {
                    message: "KX-3 currently using another app"
                    actionEnabled: true
                }
                Strip {
                    message: "KX-3 currently using another app"
                    actionEnabled: false
                }
                Strip {
                    message: "KX-3 is asleep"
                    actionLabel: "Wake KX-3"
                    actionEnabled: true
                }
                Strip {
                    message: "KX-3 is asleep. Press its power button"
                    actionVisible: false
                }
            }

            // The type ramp: every text style, then the secondary, tertiary
            // and disabled roles.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: skin.metric.pageInset
                Layout.leftMargin: skin.metric.pageInset
                Layout.rightMargin: skin.metric.pageInset
                spacing: 0

                VyLabel { style: "h1"; content: "Heading one" }
                VyLabel { style: "h2"; content: "Heading two" }
                VyLabel { style: "h3"; content: "Heading three" }
                VyLabel { style: "h4"; content: "Heading four" }
                VyLabel { style: "body"; content: "Body: the quick brown fox" }
                VyLabel { style: "caption"; content: "Caption" }
                VyLabel { style: "small"; content: "Small" }
                VyLabel { style: "body"; role: "textSecondary"; content: "Secondary" }
                VyLabel { style: "body"; role: "textTertiary"; content: "Tertiary" }
                VyLabel { style: "body"; role: "textDisabled"; content: "Disabled" }
            }

            // A separator between the type and the controls.
            VySep {}

            // The switch off and on, one to a row: the mac switch's nudge
            // margins place it against the popup's edge.
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: skin.metric.pageInset
                Layout.rightMargin: skin.metric.pageInset
                spacing: skin.metric.pageInset

                VyLabel {
                    Layout.fillWidth: true
                    style: "h4"
                    content: "Switch, " + (firstSwitch.on ? "on" : "off")
                }
                VySwitch {
                    id: firstSwitch
                    on: !gallery.alt
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: skin.metric.pageInset
                Layout.rightMargin: skin.metric.pageInset
                spacing: skin.metric.pageInset

                VyLabel {
                    Layout.fillWidth: true
                    style: "h4"
                    content: "Switch, " + (secondSwitch.on ? "on" : "off")
                }
                VySwitch {
                    id: secondSwitch
                    on: gallery.alt
                }
            }

            // The brightness slider, low and high.
            VySlider {
                Layout.fillWidth: true
                Layout.leftMargin: skin.metric.pageInset
                Layout.rightMargin: skin.metric.pageInset
                level: gallery.alt ? 90 : 10
            }

            // The warmth slider, its warm end on the left.
            VySlider {
                Layout.fillWidth: true
                Layout.leftMargin: skin.metric.pageInset
                Layout.rightMargin: skin.metric.pageInset
                Layout.bottomMargin: skin.metric.sliderStackGap
                glyph: "warmth"
                warmLeft: true
                a11yName: "Warmth"
                level: gallery.alt ? 35 : 70
            }

            // The buttons: enabled, disabled, with glyphs.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: skin.metric.pageInset
                Layout.rightMargin: skin.metric.pageInset
                spacing: skin.metric.groupGap

                RowLayout {
                    Layout.fillWidth: true
                    spacing: skin.metric.footerSpacing

                    VyButton { content: "Standard" }
                    VyButton { content: "Accent"; highlighted: true }
                    VyButton { content: "Subtle"; flat: true }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: skin.metric.footerSpacing

                    VyButton { content: "Standard"; enabled: false }
                    VyButton { content: "Accent"; highlighted: true; enabled: false }
                    VyButton { content: "Subtle"; flat: true; enabled: false }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: skin.metric.footerSpacing

                    VyButton { glyph: "settings"; a11yName: "Settings" }
                    VyButton { glyph: "exit"; content: "With a glyph" }
                }
            }

            // A choice of three options, the chosen one moving with `alt`.
            VySection {
                title: "Mode"

                VyChoice {
                    VyOption {
                        text: "Mirror " + skin.word.thisComputer
                        src: "qrc:/ic_mirror.png"
                        glyph: "mirror"
                        checked: gallery.alt
                    }
                    VyOption {
                        text: skin.word.separateDisplay
                        src: "qrc:/ic_extend.png"
                        glyph: "extend"
                        checked: !gallery.alt
                    }
                    VyOption {
                        text: "Best for KX-3"
                        src: "qrc:/ic_kx3.png"
                        glyph: "fit"
                        checked: false
                    }
                }
            }

            // The same choice disabled: a disabled Windows-style control
            // draws its chosen option differently, so both are shown.
            VySection {
                title: "Unavailable"

                VyChoice {
                    enabled: false

                    VyOption {
                        text: "Chosen"
                        src: "qrc:/ic_mirror.png"
                        glyph: "mirror"
                        checked: true
                    }
                    VyOption {
                        text: "Not chosen"
                        src: "qrc:/ic_extend.png"
                        glyph: "extend"
                        checked: false
                    }
                }
            }

            // Setting rows: one with a switch, one that leads elsewhere.
            VySection {
                title: "A setting"

                VyRow {
                    title: "Clipboard synchronisation"
                    desc: "Share what you copy between this PC and the client."
                    glyph: "settings"

                    VySwitch {
                        on: gallery.alt
                    }
                }
                VyRow {
                    title: "Opens something else"
                    desc: "A row that leads somewhere rather than changing something."
                    glyph: "display"
                    clickable: true
                }
            }

            // The microphone rows: its state with a repair button, and two
            // switches.
            VySection {
                title: "Remote Mic"

                VyRow {
                    title: gallery.alt ? "Streaming from KX-3" : "Remote Mic unavailable"
                    desc: gallery.alt ? "Orvane Microphone is the default; one Mac app is recording."
                                      : "The audio device was removed. Repair Remote Mic to reinstall it."
                    glyph: gallery.alt ? "diagnostic" : "warning"
                    wrap: true

                    VyButton {
                        content: "Repair"
                        visible: !gallery.alt
                    }
                }
                VyRow {
                    title: "Keep selected until tablet disconnects"
                    // Longer than the popup leaves a titled row: it wraps.
                    wrap: true
                    desc: "A manual microphone selection is respected by default."
                    glyph: "input"

                    VySwitch {
                        on: gallery.alt
                    }
                }
                VyRow {
                    title: "Cancel echo from the computer’s speakers"
                    // Longer than the popup leaves a titled row: it wraps.
                    wrap: true
                    desc: "Removes what the speakers play from the KX-3 microphone."
                    glyph: "input"

                    VySwitch {
                        on: !gallery.alt
                    }
                }
            }

            // The four zoom presets, the chosen one moving with `alt`.
            VySection {
                title: "Zoom"
                sub: "To adjust text size, select Best for KX-3."
                icon: true

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: skin.metric.tileGutter
                    Layout.rightMargin: skin.metric.tileGutter
                    spacing: skin.metric.tileSpacing

                    VySize {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        level: 0
                        content: skin.word.smallest
                        src: "qrc:/ic_zoom0.png"
                    }
                    VySize {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        level: 1
                        src: "qrc:/ic_zoom1.png"
                    }
                    VySize {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        level: 2
                        content: skin.word.moreSpace
                        src: "qrc:/ic_zoom2.png"
                        checked: gallery.alt
                    }
                    VySize {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        level: 3
                        content: skin.word.defaultSize
                        src: "qrc:/ic_zoom3.png"
                        bold: true
                        checked: !gallery.alt
                    }
                }
            }

            // Steps: one short step and one that has to wrap.
            VySteps {
                Layout.fillWidth: true
                Layout.leftMargin: skin.metric.pageInset
                Layout.rightMargin: skin.metric.pageInset
                steps: [
                    "Open <b>SuperDisplay Settings</b>",
                    "Under <b>Advanced settings</b>, turn off <b>Enable AOAP</b>, "
                        + "which is the setting that holds the cable",
                    "Unplug your KX-3, then plug it back in"
                ]
            }

            // The connect card with and without beacon support, and in
            // the external-client mode.
            VyIntro {
                address: "192.168.64.9"
                port: 5900
                hostname: "DESKTOP-4KX3QT7"
                supported: !gallery.alt
            }
            VyIntro {
                address: "192.168.64.9"
                port: 5900
                compat: true
            }

            // The footer.
            RowLayout {
                Layout.fillWidth: true
                Layout.bottomMargin: skin.metric.pageInset
                Layout.leftMargin: skin.metric.footerGutter
                Layout.rightMargin: skin.metric.footerGutter
                spacing: skin.metric.footerSpacing

                VyLogo {}
                VyLabel {
                    style: "small"
                    role: "textTertiary"
                    content: "v" + Qt.application.version
                }
                Item {
                    Layout.fillWidth: true
                }
                VySmallBtn {
                    glyph: "settings"
                }
                VySmallBtn {
                    glyph: "exit"
                    content: "Exit"
                }
            }
        }
    }

    // Flips every state and turns the page; rests while a pointer is over it.
    Timer {
        objectName: "gallery.pageTimer"
        interval: Math.max(1, Math.round(2500 * gallery.timeScale))
        repeat: true
        running: !hover.hovered
        onTriggered: {
            gallery.alt = !gallery.alt
            const next = page.contentY + page.height
            page.contentY = next >= page.contentHeight ? 0 : next
        }
    }
}
