import QtQuick
import Qt5Compat.GraphicalEffects

// The setup wizard: a dark panel that slides in from the right edge with a
// column of numbered cards, one per permission or step this run asks for,
// and the exit light once setup completes. The overlay passes every click
// through to the desktop except over the rectangles reported every 100 ms.
Window {
    id: setup

    // The phase being drawn: follows the model, except that the exit keeps
    // the last one on screen while it fades.
    property int phase: 0
    property real headOpacity: 0
    property real headY: 15
    property real descOpacity: 0
    property real descY: 12
    property real stepsOpacity: 0
    property real bgX: 380
    property real bgOpacity: 0
    property real swooshY: 800
    property real swooshOpacity: 0
    property real swooshSwell: 0
    property bool swooshRequested: false
    property bool completionHoldDone: false
    // Multiplies the wizard's own timers and animations; tests shorten them.
    property real timeScale: 1

    readonly property int bgW: 380
    readonly property bool preview: backend.setupPreview
    readonly property int insetTop: 60
    readonly property int insetLeft: 90
    readonly property int insetRight: 28
    readonly property int insetBottom: 40 + (preview ? 52 : 0)
    readonly property int columnWidth: bgW - insetLeft - insetRight
    readonly property real panelX: width - bgW
    // The shelf across the panel's top once the column has scrolled its
    // texts up to the close button: as deep as the button reaches and a
    // little more, then fading over shelfFade.
    readonly property int shelfHeight: insetTop + close.height + 8
    readonly property int shelfFade: 12
    readonly property real shelfFrom: column.y + descriptionBox.y + description.y - shelfHeight
    // Where the desktop does not compose windows the transparent half left
    // of the panel would come out black: only the lacquered panel shows, as
    // far as it has slid in, and nothing once it has faded (the native side
    // reads drawnRects and drawnRadius). There the window's fill is opaque
    // and a fading panel fades into it, not into the desktop: on the way out
    // the panel goes while it still stands out from the fill (at two fifths
    // it differs by some ten levels; below a third by a few, a flat dark
    // block).
    readonly property bool fadesIntoFill: color.a > 0
    readonly property real shownFrom: fadesIntoFill && exitRunning ? 0.4 : 0.01
    readonly property var drawnRects: bgOpacity > shownFrom ? [{ x: width - bgW + bgX, y: 0, w: bgW - bgX,
                                                                 h: height }] : []
    readonly property real drawnRadius: 0
    readonly property bool exitRunning: exitAnimation.running
    readonly property bool introRunning: introAnimation.running
    property bool waitLogged: false
    property string lastView: ""

    // Scrolling figures.
    readonly property real floorHeight: Math.max(1, view.height - (preview ? 52 : 0))
    readonly property bool overflow: view.contentHeight > floorHeight + 0.5
    readonly property real maxScroll: Math.max(0, view.contentHeight - floorHeight)
    readonly property Item focusCard: {
        const p = phase
        if (p === ph.complete && completion.visible)
            return completion
        const order = [[ph.port, portStep], [ph.audio, audioCard], [ph.direct, directCard],
                       [ph.network, networkCard], [ph.input, inputCard],
                       [ph.connecting, captureCard]]
        for (let i = 0; i < order.length; ++i) {
            const card = order[i][1]
            if (p >= order[i][0] && card && card.visible && card.height > 0)
                return card
        }
        return null
    }
    // The wizard opens at its top, its heading in view, and glides to the
    // card in focus only once its intro has played.
    readonly property real wantedScroll: {
        const card = focusCard
        if (!card || introRunning)
            return 0
        const top = card.mapToItem(column, 0, 0).y + column.y
        // Once the column has scrolled, nothing shows under the shelf.
        const aim = Math.min(top + card.height + 20 - floorHeight,
                             top - (overflow ? shelfHeight + shelfFade + 8 : 20))
        return Math.max(0, Math.min(aim, maxScroll))
    }
    property bool handScrolled: false
    // The exit light while it is loaded.
    readonly property var light: swooshLoader.item

    readonly property bool showsInput: backend.setupNeedsInput
    readonly property bool showsNetwork: backend.setupNeedsNetwork
    readonly property bool showsDirect: backend.setupNeedsDirect
    readonly property bool showsAudio: backend.setupNeedsAudio || (phase >= ph.audio && phase <= ph.audioDone)

    // The wizard's phases (the model's SetupPhase values).
    QtObject {
        id: ph
        readonly property int none: 0
        readonly property int connecting: 1
        readonly property int cap: 2
        readonly property int input: 5
        readonly property int network: 8
        readonly property int direct: 11
        readonly property int directBusy: 12
        readonly property int port: 14
        readonly property int portDone: 16
        readonly property int audio: 17
        readonly property int audioBusy: 18
        readonly property int audioDone: 19
        readonly property int complete: 20
    }

    function ms(v) {
        return Math.max(1, Math.round(v * timeScale))
    }

    // The instructions a permission card lists while the person is in
    // System Settings.
    component BusyLines: Column {
        property var lines: []
        width: parent ? parent.width : 0
        spacing: 3
        Repeater {
            model: parent.lines
            delegate: VyLabel {
                required property string modelData
                width: parent.width
                style: "h4"
                wrapMode: Text.Wrap
                textFormat: Text.StyledText
                text: modelData
                color: "#ffffff"
                opacity: 0.5
            }
        }
    }

    width: 2 * bgW
    height: 800
    flags: Qt.CustomizeWindowHint | Qt.BypassWindowManagerHint | Qt.ToolTip | Qt.FramelessWindowHint
           | Qt.NoDropShadowWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
    color: skin.windowFill
    visible: false
    opacity: backend.setupActive || exitRunning ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: setup.ms(800) } }

    function hideAll() {
        headOpacity = 0
        headY = 15
        descOpacity = 0
        descY = 12
        stepsOpacity = 0
        bgX = bgW
        bgOpacity = 0
    }

    function takePhase(p) {
        phase = p
        handScrolled = false
        Qt.callLater(aimScroll)
    }

    function aimScroll() {
        if (handScrolled)
            return
        glide.stop()
        if (Math.abs(view.contentY - wantedScroll) <= 0.5)
            return
        glide.to = wantedScroll
        glide.start()
    }

    function clampScroll() {
        if (view.contentY > maxScroll || view.contentY < 0) {
            glide.stop()
            view.contentY = Math.max(0, Math.min(view.contentY, maxScroll))
        }
    }

    function onModelPhase() {
        const p = backend.setupPhase
        if (p === ph.none && bgOpacity > 0.5) {
            introAnimation.stop()
            swooshY = height
            swooshOpacity = 0
            swooshSwell = 0
            exitAnimation.restart()
        } else if (p !== ph.none && !introRunning && bgOpacity < 0.01) {
            exitAnimation.stop()
            takePhase(p)
            glide.stop()
            view.contentY = 0
            hideAll()
            introAnimation.restart()
        } else {
            takePhase(p)
        }
    }

    // Completion is sent once the hold is done and everything the exit
    // draws has settled; a picture that failed to load counts as settled.
    function tryComplete() {
        if (phase !== ph.complete || preview || !completionHoldDone)
            return
        if (backend.setupPhase !== ph.complete)
            return
        if (swooshLoader.status !== Loader.Ready || !light || !light.ready)
            return
        backend.completeSetup()
    }

    function releaseLight() {
        releaseTimer.stop()
        swooshRequested = false
    }

    onPhaseChanged: {
        if (phase === ph.complete && !preview) {
            swooshRequested = false
            completionHoldDone = false
            waitLogged = false
            releaseTimer.stop()
            swooshDelay.restart()
        } else if (phase !== ph.none) {
            swooshDelay.stop()
            swooshRequested = false
            completionHoldDone = false
        }
    }
    onWantedScrollChanged: aimScroll()
    onMaxScrollChanged: clampScroll()

    Connections {
        target: backend
        function onSetupPhaseChanged() {
            setup.onModelPhase()
        }
    }

    Timer {
        id: swooshDelay
        interval: setup.ms(500)
        onTriggered: setup.swooshRequested = true
    }

    Timer {
        id: holdTimer
        interval: setup.ms(2000)
        running: setup.phase === ph.complete && !setup.introRunning && !setup.preview
        onTriggered: {
            setup.completionHoldDone = true
            const light = setup.light
            const allLoaded = light && light.ownLoaded && light.guideLoaded
            if (!allLoaded && !setup.waitLogged) {
                setup.waitLogged = true
                console.info("[setup] waiting for exit assets: "
                             + (light ? light.statusSummary : "main=0,back25=0,back50=0,back75=0,back100=0,guideReady=false"))
            }
            setup.tryComplete()
        }
    }

    Timer {
        id: releaseTimer
        interval: setup.ms(5000)
        onTriggered: setup.releaseLight()
    }

    Timer {
        id: rectsTimer
        interval: 100
        repeat: true
        triggeredOnStart: true
        running: backend.setupActive && setup.visible
        onTriggered: setup.reportRects()
        // Once the wizard is over nothing of it takes a click while it
        // fades: its close button there would quit the application.
        onRunningChanged: {
            if (!running)
                backend.setSetupClickableRects([])
        }
    }

    // Intro: the panel slides in, then the header, the description and the
    // cards follow.
    ParallelAnimation {
        id: introAnimation
        ParallelAnimation {
            NumberAnimation { target: setup; property: "bgX"; from: setup.bgW; to: 0; duration: setup.ms(1100); easing.type: Easing.OutCubic }
            NumberAnimation { target: setup; property: "bgOpacity"; from: 0; to: 1; duration: setup.ms(1100); easing.type: Easing.OutCubic }
        }
        SequentialAnimation {
            PauseAnimation { duration: setup.ms(550) }
            ParallelAnimation {
                NumberAnimation { target: setup; property: "headOpacity"; from: 0; to: 1; duration: setup.ms(1100); easing.type: Easing.OutCubic }
                NumberAnimation { target: setup; property: "headY"; from: 15; to: 0; duration: setup.ms(1100); easing.type: Easing.OutCubic }
            }
        }
        SequentialAnimation {
            PauseAnimation { duration: setup.ms(800) }
            ParallelAnimation {
                NumberAnimation { target: setup; property: "descOpacity"; from: 0; to: 1; duration: setup.ms(1100); easing.type: Easing.OutCubic }
                NumberAnimation { target: setup; property: "descY"; from: 12; to: 0; duration: setup.ms(1100); easing.type: Easing.OutCubic }
            }
        }
        SequentialAnimation {
            PauseAnimation { duration: setup.ms(2200) }
            NumberAnimation { target: setup; property: "stepsOpacity"; from: 0; to: 1; duration: setup.ms(1100); easing.type: Easing.OutCubic }
        }
    }

    // Exit: the content fades, the panel follows, and the light rises
    // through the window, swells and dies away.
    ParallelAnimation {
        id: exitAnimation
        objectName: "exitAnimation"
        NumberAnimation { target: setup; property: "headOpacity"; to: 0; duration: setup.ms(500); easing.type: Easing.OutCubic }
        NumberAnimation { target: setup; property: "descOpacity"; to: 0; duration: setup.ms(600); easing.type: Easing.OutCubic }
        NumberAnimation { target: setup; property: "stepsOpacity"; to: 0; duration: setup.ms(700); easing.type: Easing.OutCubic }
        SequentialAnimation {
            PauseAnimation { duration: setup.ms(320) }
            NumberAnimation { target: setup; property: "bgOpacity"; to: 0; duration: setup.ms(1000); easing.type: Easing.InOutSine }
        }
        NumberAnimation { target: setup; property: "swooshY"; to: -220; duration: setup.ms(950); easing.type: Easing.InOutCubic }
        NumberAnimation { target: setup; property: "swooshOpacity"; from: 0; to: 1; duration: setup.ms(180) }
        SequentialAnimation {
            NumberAnimation { target: setup; property: "swooshSwell"; from: 0; to: 1; duration: setup.ms(400) }
            ParallelAnimation {
                NumberAnimation { target: setup; property: "swooshSwell"; to: 0; duration: setup.ms(600) }
                NumberAnimation { target: setup; property: "swooshOpacity"; to: 0; duration: setup.ms(600) }
            }
        }
        onFinished: {
            if (setup.light && setup.light.guideReady)
                setup.releaseLight()
            else
                releaseTimer.restart()
        }
    }

    SetupBackground {
        id: background
        objectName: "background"
        x: setup.bgX
        width: setup.width
        height: setup.height
        opacity: setup.bgOpacity
        panelWidth: setup.bgW
    }

    Flickable {
        id: view
        objectName: "view"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.y + column.height + setup.insetBottom
        bottomMargin: setup.preview ? 52 : 0
        clip: true
        // Set by the wheel hook: the person scrolls by hand.
        property bool scrolling: false
        onScrollingChanged: {
            if (!scrolling)
                return
            glide.stop()
            setup.handScrolled = true
            scrolling = false
        }
        onHeightChanged: setup.clampScroll()
        onContentHeightChanged: setup.clampScroll()

        NumberAnimation {
            id: glide
            target: view
            property: "contentY"
            duration: setup.ms(520)
            easing.type: Easing.OutCubic
        }

        Column {
            id: column
            objectName: "column"
            x: setup.panelX + setup.insetLeft + setup.bgX
            y: setup.insetTop
            width: setup.columnWidth

            // Header.
            Column {
                width: parent.width
                opacity: setup.headOpacity
                transform: Translate { y: setup.headY }
                Item {
                    width: parent.width
                    height: 19
                    Image {
                        width: 19
                        height: 19
                        source: "qrc:/ic_brand.png"
                        sourceSize.width: 38
                        sourceSize.height: 38
                        smooth: true
                    }
                }
                Item { width: 1; height: 10 }
                VyLabel {
                    objectName: "heading"
                    width: parent.width
                    style: "h1"
                    text: "Orvane Mirror"
                    color: "#ffffff"
                    opacity: 0.95
                    wrapMode: Text.Wrap
                }
            }
            Item {
                id: descriptionBox
                width: parent.width
                height: description.visible ? description.height + 6 : 0
                opacity: setup.descOpacity
                transform: Translate { y: setup.descY }
                VyLabel {
                    id: description
                    objectName: "description"
                    y: 6
                    width: parent.width
                    visible: setup.phase >= ph.connecting
                    style: "h4"
                    wrapMode: Text.Wrap
                    color: "#ffffff"
                    opacity: 0.45
                    text: "To view your Mac on your KX-3, macOS needs us to ask for "
                          + (setup.showsNetwork || setup.showsDirect ? "some permissions" : "permission") + " first."
                }
            }
            Item { width: 1; height: 28 }

            // The cards.
            Column {
                id: cards
                objectName: "cards"
                width: parent.width
                opacity: setup.stepsOpacity

                Image {
                    anchors.horizontalCenter: parent.horizontalCenter
                    height: 22
                    fillMode: Image.PreserveAspectFit
                    source: "qrc:/ic_flourish@2x.png"
                    smooth: true
                }
                Item { width: 1; height: 27 }

                SetupStep {
                    id: captureCard
                    objectName: "captureCard"
                    width: parent.width
                    phase: setup.phase
                    number: 1
                    basePhase: ph.cap
                    waitPhase: ph.connecting
                    pulses: true
                    title: "Screen Capture"
                    description: "macOS requires this to mirror your display to your KX-3."
                    buttonText: "OK"
                    buttonWidth: 160
                    doneText: "Access granted."
                    continueText: setup.showsInput || setup.showsNetwork || setup.showsDirect || setup.showsAudio
                                  ? "Continue" : "Get Started"
                    loading: setup.phase === ph.directBusy && !setup.showsNetwork && !setup.showsDirect
                    onButtonClicked: backend.setupAction()
                    onContinueClicked: backend.setupAction()
                    onRetryClicked: backend.setupRetry()
                    BusyLines {
                        visible: captureCard.atBusy
                        lines: ["Click <b>Open System Settings</b>.", "Find <b>" + backend.appName + "</b> in the list.",
                            "Turn it on & enter your password."]
                    }
                }
                SetupConnector {
                    width: parent.width
                    visible: setup.showsInput
                    active: inputCard.active
                    fadeTop: captureCard.highlighted
                    fadeBottom: inputCard.highlighted
                }
                SetupStep {
                    id: inputCard
                    objectName: "inputCard"
                    width: parent.width
                    visible: setup.showsInput
                    phase: setup.phase
                    number: 2
                    basePhase: ph.input
                    title: "Accessibility Access"
                    description: "macOS requires this so your KX-3's keyboard, trackpad and stylus can control your Mac."
                    buttonText: "OK"
                    buttonWidth: 160
                    doneText: "Access granted."
                    continueText: setup.showsNetwork || setup.showsDirect || setup.showsAudio ? "Continue" : "Get Started"
                    onButtonClicked: backend.setupAction()
                    onContinueClicked: backend.setupAction()
                    onRetryClicked: backend.setupRetry()
                    BusyLines {
                        visible: inputCard.atBusy
                        lines: ["Click <b>Open System Settings</b>.", "Find <b>" + backend.appName + "</b> in the list.",
                            "Turn it on & enter your password.",
                            "Then press <b>Retry</b>. Already on? Toggle it off and on first."]
                    }
                }
                SetupConnector {
                    width: parent.width
                    visible: setup.showsNetwork
                    active: networkCard.active
                    fadeTop: (setup.showsInput ? inputCard : captureCard).highlighted
                    fadeBottom: networkCard.highlighted
                }
                SetupStep {
                    id: networkCard
                    objectName: "networkCard"
                    width: parent.width
                    visible: setup.showsNetwork
                    phase: setup.phase
                    number: setup.showsInput ? 3 : 2
                    basePhase: ph.network
                    title: "Network Discovery"
                    description: "Needed so your KX-3 can see your Mac on your local network."
                    buttonText: "OK"
                    busyText: "Requesting..."
                    doneText: atDone ? "If a popup appears, click \"Allow\"." : "Access granted."
                    continueText: setup.showsDirect || setup.showsAudio ? "Continue" : "Get Started"
                    onButtonClicked: backend.setupAction()
                    onContinueClicked: backend.setupAction()
                    onRetryClicked: backend.setupRetry()
                }
                SetupConnector {
                    width: parent.width
                    visible: setup.showsDirect
                    active: directCard.active
                    fadeTop: (setup.showsNetwork ? networkCard : setup.showsInput ? inputCard : captureCard).highlighted
                    fadeBottom: directCard.highlighted
                }
                SetupStep {
                    id: directCard
                    objectName: "directCard"
                    width: parent.width
                    visible: setup.showsDirect
                    phase: setup.phase
                    number: 2 + (setup.showsInput ? 1 : 0) + (setup.showsNetwork ? 1 : 0)
                    basePhase: ph.direct
                    title: "Direct Screen Access"
                    description: "This allows KX-3 to seamlessly connect to your Mac without interruption."
                    buttonText: "OK"
                    busyText: "Requesting..."
                    doneText: atDone ? "If a popup appears, click \"Allow\"." : "Access granted."
                    continueText: setup.showsAudio ? "Continue" : "Get Started"
                    onButtonClicked: backend.setupAction()
                    onContinueClicked: backend.setupAction()
                    onRetryClicked: backend.setupRetry()
                }
                SetupConnector {
                    width: parent.width
                    visible: setup.showsAudio
                    active: audioCard.active
                    fadeTop: (setup.showsDirect ? directCard : setup.showsNetwork ? networkCard
                              : setup.showsInput ? inputCard : captureCard).highlighted
                    fadeBottom: audioCard.highlighted
                }
                SetupStep {
                    id: audioCard
                    objectName: "audioCard"
                    width: parent.width
                    visible: setup.showsAudio
                    phase: setup.phase
                    number: 2 + (setup.showsInput ? 1 : 0) + (setup.showsNetwork ? 1 : 0) + (setup.showsDirect ? 1 : 0)
                    basePhase: ph.audio
                    title: backend.remoteMicSupportTitle
                    description: [backend.remoteMicSetupDescription, backend.remoteMicSupportDescription]
                    buttonText: backend.remoteMicSetupActionLabel
                    secondaryButtonText: "Skip"
                    busyText: backend.remoteMicInstallStatus !== "" ? backend.remoteMicInstallStatus
                                                                    : backend.remoteMicSupportDescription
                    busyProgress: backend.remoteMicInstalling ? backend.remoteMicInstallProgress : -1
                    retryVisible: backend.remoteMicInstallFailed && backend.remoteMicInstallCanRetry
                    // A retry waits until an abandoned installer has exited.
                    retryEnabled: !backend.remoteMicInstallerWaiting
                    retryText: backend.remoteMicInstallerWaiting ? "Please wait…" : "Try again"
                    busySecondaryButtonText: backend.remoteMicInstallFailed ? "Not now" : ""
                    // Only a microphone that works is called ready or gets
                    // the check: a step skipped or left after a failure ends
                    // without the claim (stage 11 is a completed
                    // installation).
                    readonly property bool micReady: !backend.remoteMicSupportNeedsAttention
                                                     || backend.remoteMicInstallStage === 11
                    finished: complete && micReady
                    doneText: micReady ? "Orvane Microphone is ready." : ""
                    continueText: "Get Started"
                    onButtonClicked: backend.setupAction()
                    onContinueClicked: backend.setupAction()
                    onRetryClicked: backend.setupRetry()
                    onSecondaryClicked: backend.skipRemoteMicSetup()
                }
                SetupConnector {
                    width: parent.width
                    visible: portStep.visible
                    active: true
                    fadeBottom: true
                }
                Loader {
                    id: portStep
                    objectName: "portStep"
                    width: parent.width
                    readonly property bool highlighted: setup.phase >= ph.port && setup.phase <= ph.portDone
                    visible: highlighted && status === Loader.Ready
                    height: visible ? implicitHeight : 0
                    source: "SetupPortConflict.qml"
                    onLoaded: {
                        const s = item
                        s.width = Qt.binding(() => portStep.width)
                        s.phase = Qt.binding(() => setup.phase)
                        s.processName = Qt.binding(() => backend.conflictProcessName)
                        s.processUser = Qt.binding(() => backend.conflictProcessUser)
                        s.isSameUser = Qt.binding(() => backend.conflictIsSameUser)
                        s.isTavro = Qt.binding(() => backend.conflictIsTavro)
                        s.port = Qt.binding(() => backend.conflictPort)
                        s.killFailed = Qt.binding(() => backend.conflictKillFailed)
                        s.killSuccess = Qt.binding(() => backend.conflictKillSuccess)
                        s.killCommand = Qt.binding(() => backend.conflictKillCommand)
                        s.processKnown = Qt.binding(() => backend.conflictPid > 0)
                        s.otherPort = Qt.binding(() => backend.conflictOtherPort)
                        s.loading = Qt.binding(() => backend.portConflictLoading)
                        s.finishes = Qt.binding(() => !setup.showsAudio)
                    }
                }
                Item {
                    width: 1
                    height: 20
                    visible: completion.visible
                }
                Loader {
                    id: completion
                    objectName: "completion"
                    anchors.horizontalCenter: parent.horizontalCenter
                    active: setup.phase === ph.complete
                    visible: active
                    sourceComponent: SetupComplete {}
                }
            }
        }
    }

    VyHook {
        anchors.fill: parent
        hook: view
    }

    // Once the column has scrolled its texts up to the close button, a
    // shelf of the panel's own lacquer across its top, down past the button
    // and fading out below it: what scrolls up goes beneath it whole, never
    // beneath the button alone, and a click on it reaches nothing hidden
    // beneath. It leaves the rim at the panel's edge.
    // A piece of the lacquer cut out where it stands in the shelf.
    component Lacquer: Item {
        id: lacquer
        clip: true
        Image {
            x: setup.bgX - shelf.x - lacquer.x
            y: -shelf.y - lacquer.y
            width: setup.width
            height: setup.height
            source: background.picture
            asynchronous: true
            smooth: true
            cache: true
            opacity: setup.bgOpacity
        }
    }
    Item {
        id: shelf
        objectName: "shelf"
        x: setup.panelX + setup.bgX + 2
        width: Math.max(0, setup.bgW - setup.bgX - 2)
        height: setup.shelfHeight + setup.shelfFade
        opacity: setup.overflow && view.contentY > setup.shelfFrom ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: setup.ms(200) } }
        Lacquer {
            width: shelf.width
            height: setup.shelfHeight
        }
        // The fade: thin bands of the lacquer, each fainter than the last
        // (no effect needed, so it draws on every scene graph).
        Repeater {
            model: setup.shelfFade / 2
            delegate: Lacquer {
                required property int index
                y: setup.shelfHeight + 2 * index
                width: shelf.width
                height: 2
                opacity: 1 - (index + 1) / (setup.shelfFade / 2 + 1)
            }
        }
        MouseArea {
            width: parent.width
            height: setup.shelfHeight
        }
    }

    // The close button and the mist behind it once the column has scrolled.
    Item {
        id: closeArea
        x: setup.width - setup.insetRight - close.width - 1 + setup.bgX
        y: setup.insetTop + setup.headY
        width: close.width
        height: close.height
        opacity: setup.headOpacity
        Item {
            anchors.fill: parent
            opacity: view.contentY > 4 ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
            VyMist {}
        }
        SetupClose {
            id: close
            objectName: "closeButton"
            onClicked: backend.quit()
        }
    }

    // Preview bar: steps through the phases and their variants.
    Item {
        id: previewBar
        objectName: "previewBar"
        visible: setup.preview
        x: setup.panelX + setup.insetLeft + setup.bgX
        y: setup.height - 16 - height
        width: setup.columnWidth
        height: 30

        Loader {
            anchors.fill: parent
            active: skin.effects
            sourceComponent: DropShadow {
                source: barFill
                radius: 12
                samples: 25
                verticalOffset: 2
                color: Qt.rgba(0, 0, 0, 0.5)
                transparentBorder: true
            }
        }
        Rectangle {
            id: barFill
            anchors.fill: parent
            radius: 6
            color: Qt.rgba(0, 0, 0, 0.55)
            border.width: 0.5
            border.color: Qt.rgba(1, 1, 1, 0.12)
        }
        Row {
            anchors.fill: parent
            anchors.margins: 8
            spacing: 8
            VySmallBtn {
                id: prevButton
                objectName: "previewPrev"
                anchors.verticalCenter: parent.verticalCenter
                minHeight: 0
                content: "Prev"
                onClicked: backend.previewStep(-1)
            }
            VyLabel {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - prevButton.width - nextButton.width - (altButton.visible ? altButton.width + 8 : 0) - 16
                elide: Text.ElideRight
                style: "h4"
                color: "#ffffff"
                opacity: 0.55
                text: backend.setupPhaseName + " (" + setup.phase + "/20)"
            }
            VySmallBtn {
                id: altButton
                objectName: "previewAlt"
                anchors.verticalCenter: parent.verticalCenter
                visible: (setup.phase >= ph.port && setup.phase <= ph.portDone)
                         || setup.phase === ph.audioBusy
                content: "Alt"
                onClicked: backend.previewVariant()
            }
            VySmallBtn {
                id: nextButton
                objectName: "previewNext"
                anchors.verticalCenter: parent.verticalCenter
                content: "Next"
                onClicked: backend.previewStep(1)
            }
        }
    }

    // The clickable rectangles, in window coordinates.
    function reportRects() {
        const named = []
        function add(name, item) {
            if (!item || !item.visible || item.width <= 0 || item.height <= 0)
                return
            const p = item.mapToItem(null, 0, 0)
            named.push({ "name": name, "x": p.x, "y": p.y, "w": item.width, "h": item.height })
        }
        add("close", close)
        add("s1.action", captureCard.actionButton)
        add("s1.continue", captureCard.continueButton)
        add("s1.retry", captureCard.retryButton)
        add("audio.action", audioCard.actionButton)
        add("audio.secondary", audioCard.secondaryButton)
        add("audio.continue", audioCard.continueButton)
        add("audio.retry", audioCard.retryButton)
        add("audio.busySecondary", audioCard.busySecondaryButton)
        add("input.action", inputCard.actionButton)
        add("input.continue", inputCard.continueButton)
        add("input.retry", inputCard.retryButton)
        add("s2.action", networkCard.actionButton)
        add("s2.continue", networkCard.continueButton)
        add("s2.retry", networkCard.retryButton)
        add("s3.action", directCard.actionButton)
        add("s3.continue", directCard.continueButton)
        add("s3.retry", directCard.retryButton)
        const port = portStep.visible ? portStep.item : null
        if (port) {
            add("port.action", port.actionButton)
            add("port.continue", port.continueButton)
            add("port.retry", port.retryButton)
            add("port.otherPort", port.otherPortButton)
        }
        add("preview.bar", previewBar)
        const rects = named.map(r => ({ "x": r.x, "y": r.y, "w": r.w, "h": r.h }))
        if (overflow)
            rects.push({ "x": panelX, "y": 0, "w": bgW, "h": height })
        backend.setSetupClickableRects(rects)
        if (!preview)
            return
        const focus = focusCard
        const line = "SETUP_VIEW phase=" + phase + " win=" + Math.round(x) + "," + Math.round(y) + ","
                   + Math.round(width) + "," + Math.round(height) + " content=" + Math.round(view.contentHeight)
                   + " floor=" + Math.round(floorHeight) + " focus=" + (focus && focus.visible ? Math.round(focus.height) : 0)
                   + " scroll=" + Math.round(view.contentY) + " max=" + Math.round(maxScroll) + " overflow="
                   + (overflow ? 1 : 0) + " | " + named.map(r => r.name + " " + Math.round(r.x) + " " + Math.round(r.y)
                                                             + " " + Math.round(r.w) + " " + Math.round(r.h)).join(" | ")
        if (line !== lastView) {
            lastView = line
            console.info(line)
        }
    }

    // The exit light: loaded half a second into the completion screen and
    // kept until after the exit.
    Loader {
        id: swooshLoader
        objectName: "swoosh"
        anchors.fill: parent
        active: setup.swooshRequested
        sourceComponent: SetupSwoosh {
            swooshY: setup.swooshY
            swooshOpacity: setup.swooshOpacity
            swooshSwell: setup.swooshSwell
            windowWidth: setup.width
        }
        onStatusChanged: setup.tryComplete()
    }
    Connections {
        target: swooshLoader.item
        ignoreUnknownSignals: true
        function onReadyChanged() {
            setup.tryComplete()
        }
        function onGuideReadyChanged() {
            // After the exit, the light goes as soon as the Guide's pictures are in.
            if (releaseTimer.running && backend.setupPhase === ph.none && setup.light.guideReady)
                setup.releaseLight()
        }
    }

    Component.onCompleted: {
        phase = backend.setupPhase
        backend.styleSetup(setup)
        visible = Qt.binding(() => backend.setupActive || setup.opacity > 0)
        if (backend.setupActive) {
            hideAll()
            introAnimation.restart()
        }
    }
}
