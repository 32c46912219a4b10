import QtQuick
import QtQuick.Controls
import Qt5Compat.GraphicalEffects

// One numbered card of the wizard. The card owns three phases from
// `basePhase` (ask, busy, done) and, for the first card, the wait phase
// before them; what it draws follows the wizard's phase only.
Rectangle {
    id: step

    property int phase: -1
    property int basePhase: -1
    property int waitPhase: -1
    readonly property bool atWait: waitPhase >= 0 && phase === waitPhase
    readonly property bool atAsk: phase === basePhase
    readonly property bool atBusy: phase === basePhase + 1
    readonly property bool atDone: phase === basePhase + 2
    property int number: 1
    readonly property bool active: atWait || (basePhase >= 0 && phase >= basePhase)
    readonly property bool complete: basePhase >= 0 && phase >= basePhase + 2
    // Whether the disc shows the check once the card is complete: a card
    // left without doing its step (skipped) keeps its number.
    property bool finished: complete
    readonly property bool highlighted: active && (atWait || phase <= basePhase + 2)
    property bool isWarning: false
    property bool loading: false
    property bool pulses: false
    property string title: ""
    property var description: ""
    property string buttonText: ""
    property string secondaryButtonText: ""
    property int buttonWidth: 175
    property string busyText: ""
    property real busyProgress: -1
    property bool retryVisible: true
    property string retryText: "Retry"
    property bool retryEnabled: true
    property string busySecondaryButtonText: ""
    property string doneText: ""
    property string continueText: "Continue"
    property bool showContent: atAsk
    property bool busy: atBusy
    property bool showContinue: atDone
    property alias actionButton: action
    property alias secondaryButton: secondary
    property alias continueButton: continueBtn
    property alias retryButton: retry
    property alias busySecondaryButton: busySecondary
    default property alias extras: extrasColumn.data

    readonly property var paragraphs: (Array.isArray(description) ? description : [description]).filter(
                                          p => p !== undefined && p !== null && String(p) !== "")
    readonly property bool showRetry: retryVisible && retryText !== ""
    readonly property bool showBusySecondary: busySecondaryButtonText !== ""

    signal buttonClicked()
    signal secondaryClicked()
    signal continueClicked()
    signal retryClicked()

    implicitHeight: loading ? 80 : content.implicitHeight + 36
    height: implicitHeight
    radius: 8
    color: highlighted ? Qt.rgba(0.85, 0.55, 0.15, 0.07) : "transparent"
    border.width: 1
    border.color: highlighted ? Qt.rgba(0.85, 0.55, 0.15, 0.12) : "transparent"
    Behavior on color { ColorAnimation { duration: 300 } }
    Behavior on border.color { ColorAnimation { duration: 300 } }

    // The platform's busy indicator, brightened to white for the dark panel.
    component WhiteSpinner: Item {
        id: spinnerRoot
        property bool running: true
        BusyIndicator {
            id: indicator
            anchors.fill: parent
            running: spinnerRoot.running && spinnerRoot.visible
            visible: !skin.effects
            palette.dark: "#ffffff"
            palette.text: "#ffffff"
            palette.windowText: "#ffffff"
        }
        Loader {
            anchors.fill: parent
            active: skin.effects
            sourceComponent: Item {
                // Left visible: the effect hides it in place, and the
                // indicator only animates while it is visible.
                BusyIndicator {
                    id: plain
                    anchors.fill: parent
                    running: spinnerRoot.running && spinnerRoot.visible
                }
                BrightnessContrast {
                    anchors.fill: parent
                    source: plain
                    brightness: 1
                    contrast: 0.2
                }
            }
        }
    }

    WhiteSpinner {
        objectName: "loadingSpinner"
        visible: step.loading
        anchors.centerIn: parent
        width: 28
        height: 28
    }

    Row {
        id: row
        x: 14
        y: 14
        width: step.width - 28
        spacing: 12
        opacity: step.loading ? 0 : 1
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 200 } }

        Item {
            width: 26
            height: 26
            SetupIndicator {
                objectName: "indicator"
                visible: !step.isWarning
                number: step.number
                active: step.active
                complete: step.finished
                pulses: step.pulses && step.atAsk
            }
            // The warning triangle of a step that reports a fault.
            Canvas {
                objectName: "warning"
                visible: step.isWarning
                x: 1
                y: 2
                width: 24
                height: 22
                onPaint: {
                    const c = getContext("2d")
                    c.reset()
                    c.strokeStyle = "#ff8800"
                    c.fillStyle = "#ff8800"
                    c.lineWidth = 2
                    c.lineJoin = "round"
                    c.beginPath()
                    c.moveTo(12, 2)
                    c.lineTo(22.5, 20.5)
                    c.lineTo(1.5, 20.5)
                    c.closePath()
                    c.stroke()
                    c.fillRect(11.1, 8, 1.8, 6.5)
                    c.fillRect(11, 16, 2, 2)
                }
            }
        }

        Column {
            id: content
            objectName: "content"
            y: 5
            width: row.width - 26 - row.spacing
            spacing: 3

            VyLabel {
                width: parent.width
                style: "h3"
                wrapMode: Text.Wrap
                text: step.title
                color: "#ffffff"
                opacity: step.active ? 0.95 : 0.35
                Behavior on opacity { NumberAnimation { duration: 300 } }
            }

            Column {
                objectName: "paragraphs"
                width: parent.width
                spacing: 8
                visible: step.showContent && step.paragraphs.length > 0
                Repeater {
                    model: step.paragraphs
                    delegate: VyLabel {
                        required property var modelData
                        width: parent.width
                        style: "h4"
                        wrapMode: Text.Wrap
                        textFormat: Text.StyledText
                        text: String(modelData)
                        color: "#ffffff"
                        opacity: 0.5
                    }
                }
            }

            Item {
                width: parent.width
                height: 6
                visible: step.showContent && step.buttonText !== ""
            }
            Row {
                objectName: "askButtons"
                width: parent.width
                spacing: 8
                visible: step.showContent && step.buttonText !== ""
                readonly property bool pair: step.secondaryButtonText !== ""
                SetupButton {
                    id: action
                    objectName: "actionButton"
                    width: parent.pair ? (parent.width - 8) / 2 : Math.min(step.buttonWidth, parent.width)
                    text: step.buttonText
                    onClicked: step.buttonClicked()
                }
                SetupButton {
                    id: secondary
                    objectName: "secondaryButton"
                    visible: parent.pair
                    width: (parent.width - 8) / 2
                    primary: false
                    text: step.secondaryButtonText
                    onClicked: step.secondaryClicked()
                }
            }

            Column {
                id: extrasColumn
                width: parent.width
                spacing: 3
            }

            VyLabel {
                objectName: "busyText"
                width: parent.width
                visible: step.busy && !step.complete && step.busyText !== ""
                style: "h4"
                wrapMode: step.busyProgress >= 0 ? Text.NoWrap : Text.Wrap
                elide: step.busyProgress >= 0 ? Text.ElideRight : Text.ElideNone
                maximumLineCount: step.busyProgress >= 0 ? 1 : 100
                text: step.busyText
                color: "#ffffff"
                opacity: 0.4
            }

            Rectangle {
                objectName: "progressTrack"
                width: parent.width
                height: 5
                radius: height / 2
                visible: step.busy && !step.complete && step.busyProgress >= 0
                color: Qt.rgba(1, 1, 1, 0.1)
                Rectangle {
                    id: fill
                    objectName: "progressFill"
                    height: parent.height
                    radius: skin.effects ? 0 : height / 2
                    color: "#d4820a"
                    visible: !skin.effects
                    width: parent.width * Math.max(0, Math.min(1, step.busyProgress))
                    Behavior on width { NumberAnimation { duration: 260; easing.type: Easing.OutCubic } }
                }
                // With effects a short fill keeps the track's round ends.
                Loader {
                    anchors.fill: parent
                    active: skin.effects
                    sourceComponent: Item {
                        Item {
                            id: fillLayer
                            anchors.fill: parent
                            visible: false
                            Rectangle {
                                width: fill.width
                                height: parent.height
                                color: fill.color
                            }
                        }
                        Rectangle {
                            id: trackShape
                            anchors.fill: parent
                            radius: height / 2
                            visible: false
                        }
                        OpacityMask {
                            anchors.fill: parent
                            source: fillLayer
                            maskSource: trackShape
                        }
                    }
                }
            }

            // The wait: a white spinner centred on the whole card.
            Item {
                objectName: "waitSpinner"
                width: parent.width
                height: 8 + 22 + 6
                visible: step.atWait
                WhiteSpinner {
                    x: step.width / 2 - row.x - content.x - width / 2
                    y: 8
                    width: 22
                    height: 22
                    running: step.atWait
                }
            }

            Row {
                objectName: "busyRow"
                width: parent.width
                spacing: 8
                visible: step.busy && !step.complete && (step.showRetry || step.showBusySecondary)
                readonly property int shown: (step.showRetry ? 1 : 0) + (step.showBusySecondary ? 1 : 0)
                SetupButton {
                    id: retry
                    objectName: "retryButton"
                    visible: step.showRetry
                    enabled: step.retryEnabled
                    width: (parent.width - 8 * (parent.shown - 1)) / Math.max(1, parent.shown)
                    text: step.retryText
                    onClicked: step.retryClicked()
                }
                SetupButton {
                    id: busySecondary
                    objectName: "busySecondaryButton"
                    visible: step.showBusySecondary
                    width: (parent.width - 8 * (parent.shown - 1)) / Math.max(1, parent.shown)
                    primary: false
                    text: step.busySecondaryButtonText
                    onClicked: step.secondaryClicked()
                }
            }

            VyLabel {
                objectName: "doneText"
                width: parent.width
                visible: step.complete && step.doneText !== ""
                style: "h4"
                wrapMode: Text.Wrap
                text: step.doneText
                color: "#ffffff"
                opacity: 0.4
            }

            Item {
                width: parent.width
                height: 6
                visible: step.showContinue
            }
            SetupButton {
                id: continueBtn
                objectName: "continueButton"
                visible: step.showContinue
                width: Math.min(step.buttonWidth, parent.width)
                text: step.continueText
                onClicked: step.continueClicked()
            }
        }
    }
}
