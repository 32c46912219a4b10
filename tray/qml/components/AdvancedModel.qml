import QtQml

// What the Advanced window edits: a copy of the engine settings taken when
// the window opens. The controls change only this copy; apply() hands the
// whole of it back to the tray model in one call, and Cancel simply never
// calls it, so unapplied edits vanish with the window.
QtObject {
    property int port: 5901
    property bool hyperJPG: true
    property bool videoCodec: false
    property bool forceRichCursor: false
    property bool compatibilityMode: false
    property bool serverSideCursor: false
    property bool crosshair: false
    property bool grayscale: false
    property bool grayscaleRed: false
    property bool swapModifiers: false
    property bool clipboard: true
    property bool stickyKeys: false
    property bool fineScrolling: false
    property bool scrollInvertY: false
    property bool scrollInvertX: false
    property bool remoteMicKeepSelected: true
    property bool remoteMicEchoCancel: true
    property bool altBigText: false
    property bool appleScale: false
    readonly property int colorMode: grayscaleRed ? 2 : (grayscale ? 1 : 0)

    function snapshot() {
        port = backend.port
        hyperJPG = backend.hyperJPG !== 0
        videoCodec = backend.videoCodec
        forceRichCursor = backend.forceRichCursor
        compatibilityMode = backend.compatibilityMode
        serverSideCursor = backend.serverSideCursor
        crosshair = backend.crosshair
        grayscale = backend.grayscale
        grayscaleRed = backend.grayscaleRed
        swapModifiers = backend.swapModifiers
        clipboard = backend.clipboard
        stickyKeys = backend.stickyKeys
        fineScrolling = backend.fineScrolling
        scrollInvertY = backend.scrollInvertY
        scrollInvertX = backend.scrollInvertX
        remoteMicKeepSelected = backend.remoteMicKeepSelected
        remoteMicEchoCancel = backend.remoteMicEchoCancel
        altBigText = backend.altBigText
        appleScale = backend.appleScale
    }

    // The port a field's text names, or 0 when it names none (a cleared
    // field, 0, 70000).
    function portIn(text) {
        const value = /^[0-9]{1,5}$/.test(text) ? parseInt(text, 10) : 0
        return value >= 1 && value <= 65535 ? value : 0
    }
    // Every edit of the port field: a port becomes the copy's; other edits
    // are ignored.
    function takePort(text) {
        if (portIn(text) !== 0)
            port = portIn(text)
    }
    // At Apply: a field left holding no port keeps the stored one, so a
    // valid value met on the way while typing (7000 on the way to 70000)
    // is never what Apply sends.
    function settlePort(text) {
        if (portIn(text) === 0)
            port = backend.port
    }

    // The model's argument order: crosshair fifth, altBigText and appleScale
    // last. The two microphone settings apply live and restart nothing.
    function apply() {
        backend.applySettings(port, hyperJPG, videoCodec, forceRichCursor, crosshair, compatibilityMode,
                              serverSideCursor, grayscale, grayscaleRed, swapModifiers, clipboard, stickyKeys,
                              fineScrolling, scrollInvertY, scrollInvertX, altBigText, appleScale)
        backend.remoteMicKeepSelected = remoteMicKeepSelected
        backend.remoteMicEchoCancel = remoteMicEchoCancel
    }

    function setColorMode(want) {
        grayscale = want === 1
        grayscaleRed = want === 2
    }
}
