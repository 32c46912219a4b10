import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import ".."

// The Advanced window laid out as a Windows settings page: a drawn title bar,
// a heading, one scrolling column of titled groups with one setting per card,
// and Cancel and Apply in a footer band. It edits the same copy of the
// settings as the macOS window (AdvancedModel), so Cancel is simply not
// applying. The model builds it when the window is wanted and destroys it
// when it is not; each opening takes a fresh copy and places the window
// before it is shown.
Window {
    id: adv

    // The combo box's width; the port field matches it so the two
    // right-hand fields of the Developer group line up.
    readonly property int fieldWidth: 160
    // The model's wish, seen only when it really changes; the first value
    // is the one the window is built with, handled once it is complete.
    readonly property bool wanted: backend.advShow
    property bool complete: false
    // The page's height as laid out for this opening. Edits that grow the
    // page later (the compatibility extras) scroll inside the window rather
    // than move it.
    property real pageHeight: 0

    // Takes the copy, places the window for the room it has now (the scale
    // may have changed since it was last up) and only then shows it.
    function open() {
        backend.refreshLaunchAtLogin()
        backend.refreshRemoteMicSupport()
        edit.snapshot()
        layOutPage()
        room.measure()
        adv.show()
        backend.showAdv(adv)
        adv.raise()
    }

    // A hidden window's layouts wait for it to be drawn before they size
    // anything. The page is laid out here instead, pass after pass until its
    // height holds (wrapped text grows once its width is known), so that the
    // window is placed at its final size before it is first shown.
    // The scrolling column is a layout of its own inside the page's: both
    // have to hold still.
    function layOutPage() {
        for (let pass = 0; pass < 8; ++pass) {
            const before = [page.implicitHeight, sections.implicitHeight]
            polishTree(page)
            if (pass > 0 && page.implicitHeight === before[0] && sections.implicitHeight === before[1])
                break
        }
        pageHeight = page.implicitHeight
    }
    function polishTree(item) {
        item.ensurePolished()
        for (let i = 0; i < item.children.length; ++i)
            polishTree(item.children[i])
    }

    function cancel() {
        backend.advShow = false
    }

    // The window goes first (it is destroyed later, with this copy), then
    // the copy reaches the model in one call.
    function applyAndClose() {
        edit.settlePort(portField.text)
        backend.advShow = false
        edit.apply()
    }

    visible: false
    width: skin.metric.sheetWidth
    color: skin.windowFill
    title: skin.word.advanced

    onWantedChanged: {
        if (complete)
            wanted ? open() : hide()
    }
    // Asked for again while up (the shortcut, a second start): raised again,
    // keeping what the person has edited so far.
    Connections {
        target: backend
        function onAdvShowChanged() {
            if (backend.advShow && adv.visible) {
                backend.showAdv(adv)
                adv.raise()
            }
        }
    }
    // A close from the system is Cancel; the window hides through the model.
    onClosing: function (close) {
        close.accepted = false
        adv.cancel()
    }
    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: adv.cancel()
    }

    AdvancedModel {
        id: edit
    }

    // As tall as the page or the room, whichever is less, on the 4-pixel
    // grid; never narrower than a card whose description reads on one line.
    VyRoom {
        id: room
        window: adv
        edge: skin.metric.sheetEdge
        wantWidth: skin.metric.sheetWidth
        leastWidth: skin.metric.sheetWidth
        wantHeight: adv.pageHeight > 0 ? 4 * Math.floor(Math.min(adv.pageHeight, room.room.height > 0
                                                                 ? room.room.height : adv.pageHeight) / 4) : 0
    }

    // The login item can be switched off in the system settings meanwhile.
    Timer {
        interval: 1500
        repeat: true
        running: adv.visible && backend.launchAtLoginSupported
        onTriggered: backend.refreshLaunchAtLogin()
    }

    // The window has no system frame in this skin: this corner is its corner.
    Rectangle {
        anchors.fill: parent
        radius: skin.metric.surfaceRadius
        color: skin.surfaceFill
        visible: skin.surfaceFill.a > 0
    }

    // A switch over one setting of the copy.
    component Toggle: VySwitch {
        required property string setting
        on: edit[setting]
        onRequested: want => edit[setting] = want
    }

    // Sized by the window, not anchored to its content item, which a hidden
    // window leaves at zero.
    ColumnLayout {
        id: page
        objectName: "adv.page"
        width: adv.width
        height: adv.height
        spacing: 0

        VyCaption {
            Layout.fillWidth: true
            window: adv
            title: skin.word.advanced
            glyph: "settings"
            a11yId: "adv.caption"
            onClosed: adv.cancel()
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: skin.metric.sheetPad
            Layout.leftMargin: skin.metric.sheetPad
            Layout.rightMargin: skin.metric.sheetPad
            spacing: skin.metric.sectionBelow

            RowLayout {
                Layout.fillWidth: true
                spacing: skin.metric.sheetPad

                VyLabel {
                    id: heading
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    style: "title"
                    text: skin.word.advanced
                }
                // The wordmark's baseline is its row 25: it sits on the
                // heading's baseline.
                Image {
                    objectName: "adv.wordmark"
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: Math.round(heading.baselineOffset) - 25
                    opacity: 0.75
                    source: skin.effects ? "qrc:/ic_title.png" : skin.tintedImage("ic_title", skin.color.text)
                    layer.enabled: skin.effects
                    layer.effect: ColorOverlay {
                        color: skin.color.text
                    }
                }
            }
            VyLabel {
                objectName: "adv.restartNote"
                Layout.fillWidth: true
                visible: backend.clients > 0
                style: "caption"
                role: "textSecondary"
                wrapMode: Text.WordWrap
                text: "Applying changes will restart screen sharing and close active connections."
            }
        }

        Flickable {
            id: scroller
            objectName: "adv.scroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: skin.metric.sectionAbove
            Layout.preferredHeight: sections.implicitHeight
            Layout.minimumHeight: 0
            contentWidth: width
            contentHeight: sections.implicitHeight
            clip: true

            VyHook {
                anchors.fill: parent
                hook: scroller
            }

            ColumnLayout {
                id: sections
                width: scroller.width
                spacing: 0

                VySection {
                    inset: skin.metric.sheetPad
                    visible: backend.launchAtLoginSupported
                    title: "Startup"

                    // The login item is the system's registration: it takes
                    // effect at the click and Cancel cannot undo it.
                    VyRow {
                        title: "Launch Orvane Mirror at logon"
                        desc: edit.compatibilityMode ? "Allow KX-3 connection as soon as you log onto Windows."
                                                     : "Allow your KX-3 to connect as soon as you sign in to Windows."
                        glyph: "startup"
                        a11yId: "adv.launchAtLogin"
                        VySwitch {
                            on: backend.launchAtLogin
                            onRequested: want => backend.setLaunchAtLogin(want)
                        }
                    }
                    VyRow {
                        visible: backend.launchAtLoginNeedsApproval
                        title: "Waiting for permission to run in the background"
                        desc: "Windows needs to approve this app before it can start with your session."
                        glyph: "warning"
                        VyButton {
                            content: "Open Settings"
                            onClicked: backend.openLoginItemSettings()
                        }
                    }
                }

                VySection {
                    inset: skin.metric.sheetPad
                    visible: backend.remoteMicSupportVisible
                    title: "Microphone"

                    VyRow {
                        id: micStatus
                        readonly property bool installing: backend.remoteMicInstalling
                        readonly property bool failed: backend.remoteMicInstallFailed
                        title: backend.remoteMicActive ? "Streaming from KX-3" : backend.remoteMicSupportTitle
                        desc: installing || failed ? backend.remoteMicInstallStatus
                                                   : backend.remoteMicSupportDescription
                        glyph: backend.remoteMicSupportNeedsAttention ? "warning" : "diagnostic"
                        a11yId: "adv.remoteMic.status"
                        VyButton {
                            // A retry also waits until an abandoned installer has exited.
                            readonly property bool waits: micStatus.installing || backend.remoteMicInstallerWaiting
                            visible: micStatus.installing || backend.remoteMicSupportActionable
                            enabled: !waits && (!micStatus.failed || backend.remoteMicInstallCanRetry)
                            content: waits ? "Please wait…" : backend.remoteMicSupportActionLabel
                            onClicked: backend.performRemoteMicSupportAction()
                        }
                    }
                    VyRow {
                        title: "Keep Orvane Microphone selected"
                        desc: edit.remoteMicKeepSelected ? "KX-3 microphone always used during connections."
                                                         : "Manual microphone selection respected."
                        glyph: "input"
                        a11yId: "adv.remoteMic.keepSelected"
                        Toggle {
                            setting: "remoteMicKeepSelected"
                        }
                    }
                    VyRow {
                        visible: backend.echoCancelSupported
                        title: "Cancel echo from the computer’s speakers"
                        desc: "Removes what the speakers play from the KX-3 microphone."
                        glyph: "input"
                        a11yId: "adv.remoteMic.echoCancel"
                        Toggle {
                            setting: "remoteMicEchoCancel"
                        }
                    }
                }

                VySection {
                    inset: skin.metric.sheetPad
                    title: "Screen"

                    VyRow {
                        title: "Non-changing mouse pointer appearance"
                        desc: "Reduce motion with one consistent pointer shape instead of matching this PC."
                        glyph: "cursor"
                        a11yId: "adv.crosshair"
                        Toggle {
                            setting: "crosshair"
                        }
                    }
                    // Phrased positively: on means the shadow is sent.
                    VyRow {
                        title: "Show mouse pointer shadow"
                        desc: "Send your pointer's drop shadow to the client."
                        glyph: "cursor"
                        a11yId: "adv.cursorShadow"
                        VySwitch {
                            on: !edit.forceRichCursor
                            onRequested: want => edit.forceRichCursor = !want
                        }
                    }
                    VyRow {
                        id: bigText
                        title: "Alternate maximum text size display mode"
                        desc: "Use an alternative Windows resolution mode when 200% zoom is selected, which prevents "
                              + "content near screen edges from being clipped, at the cost of graphics appearing "
                              + "more pixelated."
                        glyph: "display"
                        a11yId: "adv.altBigText"
                        Toggle {
                            setting: "altBigText"
                            a11yId: "adv.altBigText.switch"
                            a11yName: bigText.title
                        }
                    }
                }

                VySection {
                    inset: skin.metric.sheetPad
                    title: "Developer"
                    sub: "These settings are intended for development use only."

                    VyRow {
                        title: "Port"
                        desc: "The port clients connect to. Changing it restarts screen sharing."
                        glyph: "network"
                        a11yId: "adv.port"
                        TextField {
                            id: portField
                            objectName: "adv.port"
                            width: adv.fieldWidth
                            implicitHeight: skin.metric.buttonHeight
                            horizontalAlignment: TextInput.AlignHCenter
                            verticalAlignment: TextInput.AlignVCenter
                            color: skin.color.text
                            selectionColor: skin.color.accent
                            selectedTextColor: skin.color.textOnAccent
                            font.family: skin.type.body.family
                            font.pixelSize: skin.type.body.pixelSize
                            background: VyFace {
                                fill: portField.hovered ? skin.color.fillHover : skin.color.fill
                                elevated: !portField.activeFocus
                                focused: portField.activeFocus
                            }
                            text: String(edit.port)
                            inputMethodHints: Qt.ImhDigitsOnly
                            validator: IntValidator {
                                bottom: 1
                                top: 65535
                            }
                            Accessible.name: "Port"
                            onTextEdited: edit.takePort(text)
                        }
                    }
                    VyRow {
                        title: "Render the cursor on this PC"
                        desc: "Draw the pointer into the picture rather than sending it separately."
                        glyph: "display"
                        a11yId: "adv.serverSideCursor"
                        Toggle {
                            setting: "serverSideCursor"
                        }
                    }
                    VyRow {
                        title: "Debug using external clients"
                        desc: "Accept connections from VNC-compatible clients instead of Orvane products."
                        glyph: "diagnostic"
                        a11yId: "adv.compatibilityMode"
                        Toggle {
                            setting: "compatibilityMode"
                        }
                    }
                    // Only an external client sees the effect of these two.
                    VyRow {
                        visible: edit.compatibilityMode
                        title: "Smart compression"
                        desc: "Maximizes clarity when bandwidth allows."
                        glyph: "speed"
                        a11yId: "adv.hyperJpg"
                        Toggle {
                            setting: "hyperJPG"
                        }
                    }
                    VyRow {
                        visible: edit.compatibilityMode
                        title: "Color"
                        desc: "How color is sent to external clients."
                        glyph: "color"
                        ComboBox {
                            id: colourBox
                            width: adv.fieldWidth
                            implicitHeight: skin.metric.buttonHeight
                            font.family: skin.type.body.family
                            font.pixelSize: skin.type.body.pixelSize
                            // The style's arrows and list in the page's colours.
                            palette.dark: skin.color.text
                            palette.text: skin.color.text
                            palette.buttonText: skin.color.text
                            palette.window: skin.windowFill.a > 0 ? skin.windowFill : skin.surfaceFill
                            palette.light: skin.color.fillHover
                            palette.midlight: skin.color.fillHover
                            background: VyFace {
                                fill: colourBox.pressed ? skin.color.fillPressed
                                                        : colourBox.hovered ? skin.color.fillHover : skin.color.fill
                                elevated: !colourBox.pressed
                                focused: colourBox.visualFocus
                            }
                            contentItem: VyLabel {
                                leftPadding: skin.metric.buttonPadH
                                verticalAlignment: Text.AlignVCenter
                                elide: Text.ElideRight
                                text: colourBox.displayText
                            }
                            model: ["Color", "Grayscale", "Red"]
                            currentIndex: edit.colorMode
                            Accessible.name: "Color"
                            onActivated: index => edit.setColorMode(index)
                        }
                    }
                }

                VySection {
                    inset: skin.metric.sheetPad
                    visible: edit.compatibilityMode
                    title: "Keyboard"

                    VyRow {
                        title: "Swap Windows and Alt"
                        desc: "Remap modifier keys clients send the other way around."
                        glyph: "input"
                        a11yId: "adv.swapModifiers"
                        Toggle {
                            setting: "swapModifiers"
                        }
                    }
                    VyRow {
                        title: "Clipboard synchronisation"
                        desc: "Share what you copy between this PC and clients."
                        glyph: "clipboard"
                        a11yId: "adv.clipboard"
                        Toggle {
                            setting: "clipboard"
                        }
                    }
                    VyRow {
                        title: "Sticky Keys"
                        desc: "Combine modifier keys one at a time instead of pressing keys simultaneously."
                        glyph: "input"
                        a11yId: "adv.stickyKeys"
                        Toggle {
                            setting: "stickyKeys"
                        }
                    }
                }

                VySection {
                    inset: skin.metric.sheetPad
                    visible: edit.compatibilityMode
                    title: "Mouse"

                    VyRow {
                        title: "Precision scrolling"
                        desc: "Scroll pixel-by-pixel rather than per notch."
                        glyph: "mouse"
                        a11yId: "adv.fineScrolling"
                        Toggle {
                            setting: "fineScrolling"
                        }
                    }
                    VyRow {
                        title: "Reverse horizontal scrolling"
                        glyph: "scrollAcross"
                        a11yId: "adv.scrollInvertX"
                        Toggle {
                            setting: "scrollInvertX"
                        }
                    }
                    VyRow {
                        title: "Reverse vertical scrolling"
                        glyph: "scrollDown"
                        a11yId: "adv.scrollInvertY"
                        Toggle {
                            setting: "scrollInvertY"
                        }
                    }
                }

                Item {
                    Layout.preferredHeight: skin.metric.sheetPad
                }
            }
        }

        VyFooter {
            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: skin.metric.footerHeight
            }
            VyButton {
                content: "Cancel"
                a11yId: "adv.cancel"
                onClicked: adv.cancel()
            }
            VyButton {
                content: "Apply"
                highlighted: true
                a11yId: "adv.apply"
                onClicked: adv.applyAndClose()
            }
        }
    }

    // The window's edge, over the footer band and the close button's wash so
    // that neither covers it.
    Rectangle {
        objectName: "adv.edge"
        anchors.fill: parent
        radius: skin.metric.surfaceRadius
        color: "transparent"
        border.width: skin.metric.surfaceBorderWidth
        border.color: skin.color.surfaceBorder
        visible: skin.color.surfaceBorder.a > 0
    }

    // Styled first: the frame it is given decides what is measured next.
    // Built by the very change that shows it, it opens at once.
    Component.onCompleted: {
        complete = true
        backend.styleAdv(adv)
        adv.title = skin.word.advanced
        if (backend.advShow) {
            open()
        } else {
            layOutPage()
            room.measure()
        }
    }
}

