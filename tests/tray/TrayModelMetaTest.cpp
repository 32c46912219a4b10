// The tray model's meta-object, which QML binds by name: every property
// with its type, notify signal, access and value after construction; every
// signal, slot and invokable by signature; the four enums. A member renamed
// or retyped in the class fails here before a window silently misses it.
#include "TrayTestEnv.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"

#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSet>
#include <QTimer>

namespace {

// How QML may use a property: read only, written through the named slot,
// or constant.
struct PropertyRow {
    // Looked up with indexOfProperty(), so it must match the spelling in the class exactly. It
    // also names the row in the failure messages.
    const char* name;
    // Compared as text with what QMetaProperty::typeName() reports, so it has to be Qt's own
    // spelling of the type, such as "qulonglong" for the microphone counters.
    const char* type;
    // The bare signal name, without parentheses or arguments. Several properties may share one
    // signal: realIP and realPort both announce themselves through realIPChanged, so one emission
    // refreshes both bindings.
    const char* notify;  // "" for constants
    // Only whether this is empty matters to the test, which holds it against isWritable(). The
    // name itself is compared with nothing and is there for the reader.
    const char* writer;  // "" when read-only
    // Held against the property's value with QVariant's ==. The rows write it in the property's
    // own type, for example 0ull for a qulonglong and 0.0 for a double.
    QVariant initial;
};

// The expected texts are spelled out here instead of being taken from the model, so a change of
// wording there fails the test until it is repeated here. This one belongs to
// remoteMicSetupDescription.
const QString KMicSetupText =
    QStringLiteral("Orvane Microphone lets apps on your Mac use KX-3's microphone.");
// Expected for remoteMicDefaultInputDescription while the default input state is still 0, which
// the model names "Unknown".
const QString KMicDefaultText =
    QStringLiteral("Orvane Mirror selects Orvane Microphone when Remote Mic starts.");
// Used by two rows, remoteMicSupportMessage and remoteMicSupportDescription: with support value 0
// both properties give the same sentence.
const QString KMicReadyText = QStringLiteral("Orvane Microphone is ready.");

// Every property, by topic, with its value in a fresh model over default
// settings.
std::vector<PropertyRow> properties() {
    // Shared by the rows whose text property has nothing to show in a fresh model.
    const QString none;
    // The order of the rows is free, as each is looked up by name. Each name must stand here once,
    // because a property without a row is noticed only through the row count in the test. Numbers
    // that stand for an enum can be read off the key lists in enums(): state starts at 2, which is
    // the position of WaitingPermission in ServerState.
    return {
        // engine state
        {"state", "int", "stateChanged", "", 2},
        {"engineRelaunches", "int", "engineRelaunchesChanged", "", 0},
        {"clients", "int", "clientsChanged", "", 0},
        {"realIP", "QString", "realIPChanged", "", none},
        {"realPort", "int", "realIPChanged", "", 0},
        {"beaconHostname", "QString", "beaconChanged", "", none},
        {"beaconKind", "QString", "beaconChanged", "", none},
        {"beaconSupported", "bool", "beaconChanged", "", true},
        // tablet controls
        {"backlight", "int", "backlightChanged", "setBacklight", 50},
        {"warmth", "int", "warmthChanged", "setWarmth", 0},
        {"hasPellara", "int", "hasPellaraChanged", "", 0},
        {"hasWarmth", "int", "hasWarmthChanged", "", 0},
        {"portrait", "int", "portraitChanged", "", 0},
        // menu and Debug window
        {"menuShow", "int", "menuShowChanged", "setMenuShow", 0},
        {"debugShow", "bool", "debugShowChanged", "setDebugShow", false},
        // settings mirror and login item
        {"port", "int", "settingsChanged", "", 5901},
        {"hyperJPG", "int", "settingsChanged", "", 1},
        {"videoCodec", "bool", "settingsChanged", "", false},
        {"forceRichCursor", "bool", "settingsChanged", "", false},
        {"compatibilityMode", "bool", "settingsChanged", "", false},
        {"altBigText", "bool", "settingsChanged", "", false},
        {"serverSideCursor", "bool", "settingsChanged", "", false},
        {"crosshair", "bool", "settingsChanged", "", false},
        {"appleScale", "bool", "settingsChanged", "", false},
        {"grayscale", "bool", "settingsChanged", "", false},
        {"grayscaleRed", "bool", "settingsChanged", "", false},
        {"swapModifiers", "bool", "settingsChanged", "", false},
        {"clipboard", "bool", "settingsChanged", "", true},
        {"stickyKeys", "bool", "settingsChanged", "", false},
        {"fineScrolling", "bool", "settingsChanged", "", false},
        {"scrollInvertY", "bool", "settingsChanged", "", false},
        {"scrollInvertX", "bool", "settingsChanged", "", false},
        {"launchAtLogin", "bool", "launchAtLoginChanged", "", false},
        {"launchAtLoginNeedsApproval", "bool", "launchAtLoginChanged", "", false},
        {"launchAtLoginSupported", "bool", "", "", false},
        // constants
        {"echoCancelSupported", "bool", "", "", true},
        {"nativePushButton", "QVariantMap", "", "", NativeHelper::pushButtonGeometry()},
        {"debugBypassClient", "bool", "", "", false},
        {"debugGuideOnly", "bool", "", "", false},
        // desired display and display outcome
        {"resEnable", "int", "resEnableChanged", "setResEnable", 1},
        {"preset", "int", "presetChanged", "setPreset", 3},
        {"mirrorMode", "bool", "mirrorModeChanged", "", true},
        {"displaySupport", "int", "displaySupportChanged", "", 0},
        {"displayRepairing", "bool", "displayRepairingChanged", "", false},
        {"displayStale", "bool", "displayStaleChanged", "", false},
        {"displayInstalling", "bool", "displayInstallingChanged", "", false},
        {"displayBusy", "bool", "displayBusyChanged", "", false},
        {"displayOutcome", "int", "displayOutcomeChanged", "", 0},
        {"displayStatusText", "QString", "displayOutcomeChanged", "", none},
        {"separateSimulated", "QString", "separateSimulatedChanged", "", none},
        {"zoomScales", "QVariantList", "", "", QVariantList()},
        {"displayPackaged", "bool", "", "", false},
        // setup wizard
        {"setupPhase", "int", "setupPhaseChanged", "", 0},
        {"setupActive", "bool", "setupPhaseChanged", "", false},
        {"setupPhaseName", "QString", "setupPhaseChanged", "", QStringLiteral("None")},
        {"setupNeedsInput", "bool", "setupRequirementsChanged", "", true},
        {"setupNeedsNetwork", "bool", "setupRequirementsChanged", "", true},
        {"setupNeedsDirect", "bool", "setupRequirementsChanged", "", true},
        {"setupNeedsAudio", "bool", "remoteMicSupportChanged", "", false},
        {"setupPreview", "bool", "", "", false},
        {"appName", "QString", "", "", QStringLiteral("Orvane Mirror")},
        // port conflict
        {"hasPortConflict", "bool", "portConflictChanged", "", false},
        {"conflictProcessName", "QString", "portConflictChanged", "", none},
        {"conflictProcessUser", "QString", "portConflictChanged", "", none},
        {"conflictIsSameUser", "bool", "portConflictChanged", "", false},
        {"conflictIsTavro", "bool", "portConflictChanged", "", false},
        {"conflictPort", "int", "portConflictChanged", "", 0},
        {"conflictPid", "int", "portConflictChanged", "", 0},
        {"conflictKillFailed", "bool", "portConflictChanged", "", false},
        {"conflictKillSuccess", "bool", "portConflictChanged", "", false},
        {"conflictKillCommand", "QString", "portConflictChanged", "", none},
        {"conflictOtherPort", "int", "portConflictChanged", "", 0},
        {"portConflictLoading", "bool", "portConflictChanged", "", false},
        {"portConflictShow", "bool", "portConflictShowChanged", "", false},
        // windows, status-item position, Guide
        {"advShow", "int", "advShowChanged", "setAdvShow", 0},
        {"rememberIconPos", "bool", "rememberIconPosChanged", "", false},
        {"guideShow", "bool", "guideShowChanged", "", false},
        // USB
        {"usbStage", "int", "usbStateChanged", "", 0},
        {"usbFault", "int", "usbStateChanged", "", 0},
        {"usbRemediable", "bool", "usbStateChanged", "", false},
        {"usbMessage", "QString", "usbStateChanged", "", none},
        {"usbBlocker", "QString", "usbStateChanged", "", none},
        {"usbBlockerName", "QString", "usbStateChanged", "", none},
        {"usbBlockerSettingsFound", "bool", "usbStateChanged", "", false},
        {"usbSwitchShow", "bool", "usbSwitchChanged", "", false},
        {"usbInstalling", "bool", "usbInstallingChanged", "", false},
        {"usbNoticeShow", "bool", "usbNoticeChanged", "", false},
        {"usbNoticeFailed", "bool", "usbNoticeChanged", "", false},
        {"usbNoticeCommand", "QString", "usbNoticeChanged", "", none},
        // microphone state
        {"remoteMicKeepSelected", "bool", "remoteMicPolicyChanged", "setRemoteMicKeepSelected", true},
        {"remoteMicEchoCancel", "bool", "remoteMicPolicyChanged", "setRemoteMicEchoCancel", true},
        {"winAudioPackageState", "int", "winAudioPackageChanged", "", 5},
        {"winAudioPackageDetail", "QString", "winAudioPackageChanged", "", none},
        {"winAudioPackageVersion", "QString", "winAudioPackageChanged", "", none},
        {"winAudioInstalledVersion", "QString", "winAudioPackageChanged", "", none},
        {"winAudioPackageAvailable", "bool", "winAudioPackageChanged", "", false},
        {"winAudioPackageBusy", "bool", "winAudioPackageChanged", "", false},
        {"winAudioRestartRequired", "bool", "winAudioPackageChanged", "", false},
        {"remoteMicAvailable", "bool", "remoteMicStateChanged", "", false},
        {"remoteMicRuntimeReason", "QString", "remoteMicStateChanged", "", none},
        {"remoteMicRuntimeState", "int", "remoteMicStateChanged", "", 0},
        {"remoteMicRuntimeStateName", "QString", "remoteMicStateChanged", "", QStringLiteral("Unknown")},
        {"remoteMicDefaultInputState", "int", "remoteMicStateChanged", "", 0},
        {"remoteMicDefaultInputStateName", "QString", "remoteMicStateChanged", "", QStringLiteral("Unknown")},
        {"remoteMicDefaultInputDescription", "QString", "remoteMicStateChanged", "", KMicDefaultText},
        {"remoteMicDefaultRoleMask", "int", "remoteMicStateChanged", "", 0},
        {"remoteMicDefaultInputSelected", "bool", "remoteMicStateChanged", "", false},
        {"remoteMicActive", "bool", "remoteMicStateChanged", "", false},
        {"remoteMicQueuedMs", "int", "remoteMicStateChanged", "", 0},
        {"remoteMicReceived", "qulonglong", "remoteMicStateChanged", "", 0ull},
        {"remoteMicDropped", "qulonglong", "remoteMicStateChanged", "", 0ull},
        {"remoteMicUnderruns", "qulonglong", "remoteMicStateChanged", "", 0ull},
        {"remoteMicDeviceUnderrunFrames", "qulonglong", "remoteMicStateChanged", "", 0ull},
        {"remoteMicActiveReaders", "int", "remoteMicStateChanged", "", 0},
        // microphone support and installation
        {"remoteMicSupport", "int", "remoteMicSupportChanged", "", 0},
        {"remoteMicSupportMessage", "QString", "remoteMicSupportChanged", "", KMicReadyText},
        {"remoteMicPackaged", "bool", "remoteMicSupportChanged", "", false},
        {"remoteMicInstalling", "bool", "remoteMicSupportChanged", "", false},
        {"remoteMicInstallStage", "int", "remoteMicSupportChanged", "", 0},
        {"remoteMicInstallStatus", "QString", "remoteMicSupportChanged", "", none},
        {"remoteMicInstallProgress", "double", "remoteMicSupportChanged", "", 0.0},
        {"remoteMicInstallFailed", "bool", "remoteMicSupportChanged", "", false},
        {"remoteMicInstallCanRetry", "bool", "remoteMicSupportChanged", "", false},
        {"remoteMicInstallerWaiting", "bool", "remoteMicSupportChanged", "", false},
        {"remoteMicUiState", "int", "remoteMicSupportChanged", "", 0},
        {"remoteMicUiStateName", "QString", "remoteMicSupportChanged", "", QStringLiteral("Ready")},
        {"remoteMicSupportTitle", "QString", "remoteMicSupportChanged", "",
         QStringLiteral("Orvane Microphone ready")},
        {"remoteMicSupportDescription", "QString", "remoteMicSupportChanged", "", KMicReadyText},
        {"remoteMicSupportActionLabel", "QString", "remoteMicSupportChanged", "", none},
        {"remoteMicSetupDescription", "QString", "remoteMicSupportChanged", "", KMicSetupText},
        {"remoteMicSetupActionLabel", "QString", "remoteMicSupportChanged", "", none},
        {"remoteMicSupportActionable", "bool", "remoteMicSupportChanged", "", false},
        {"remoteMicSupportNeedsAttention", "bool", "remoteMicSupportChanged", "", false},
        {"remoteMicSupportVisible", "bool", "remoteMicSupportChanged", "", false},
        {"remoteMicSystemActionsAvailable", "bool", "", "", false},
    };
}

// Signatures in Qt's normalized form: no spaces, no parameter names, and a const reference written
// as the plain type. An entry typed as in the header, with "const QString&", would never match.
// The argument order counts too: receivers that pick arguments by position, like the spies on
// reqDisplay that read the request id at 6 and the origin at 7, depend on it.
const QStringList KSignals = {
    // engine state and control
    "stateChanged()", "engineRelaunchesChanged()", "realIPChanged()", "beaconChanged()", "clientsChanged()",
    "reqStart()", "reqStop()", "reqRestart()", "reqQuit()", "reqDisconnect()",
    // tablet controls
    "backlightChanged()", "warmthChanged()", "hasPellaraChanged()", "hasWarmthChanged()", "portraitChanged()",
    "reqBacklight(int)", "reqWarmth(int)",
    // menu, settings, login item
    "menuShowChanged()", "debugShowChanged()", "settingsChanged()", "launchAtLoginChanged()",
    // desired display and display outcome
    "resEnableChanged()", "presetChanged()", "mirrorModeChanged()", "displaySupportChanged()",
    "displayRepairingChanged()", "displayStaleChanged()", "displayInstallingChanged()",
    "displayBusyChanged()", "displayOutcomeChanged()", "separateSimulatedChanged()", "reqRescale(int,int)",
    "reqDisplay(bool,int,int,bool,bool,int,qulonglong,QString)", "displayTrace(QString)",
    // setup wizard
    "setupPhaseChanged()", "setupRequirementsChanged()", "reqSetupCap()", "reqSetupRetryCap()",
    "reqSetupInput()", "reqSetupRetryInput()", "reqSetupNetwork()", "reqSetupDirect()",
    // port conflict, windows, Guide
    "portConflictChanged()", "portConflictShowChanged()", "reqRetryAfterPortConflict()", "advShowChanged()",
    "rememberIconPosChanged()", "guideShowChanged()",
    // USB
    "usbStateChanged()", "usbInstallingChanged()", "usbNoticeChanged()", "usbSwitchChanged()",
    "reqUsbQuery()",
    // microphone
    "remoteMicPolicyChanged()", "remoteMicStateChanged()", "winAudioPackageChanged()",
    "remoteMicRepairNeeded()", "reqRemoteMicPolicy(bool)", "reqRemoteMicEchoCancel(bool)", "reqAudioQuery()",
    "remoteMicSupportChanged()"};

// moc registers one extra entry for each shorter call that default arguments allow. That is why
// applyDisplayState stands here seven times, from 13 arguments down to 7, and stagePortConflict
// twice. Adding or dropping a default value changes this list and its count, even when no slot is
// added.
const QStringList KSlots = {
    "setState(int)",
    "setRealIP(QString,int)",
    "setBeaconInfo(QString,QString,bool)",
    "setClients(int)",
    "setPresence(bool,bool)",
    "startServer()",
    "stopServer()",
    "restartServer()",
    "quit()",
    "disconnectClients()",
    "setBacklight(int)",
    "setWarmth(int)",
    "sendBacklight(int)",
    "sendWarmth(int)",
    "setHasPellara(bool)",
    "setHasWarmth(bool)",
    "setPortrait(bool)",
    "noteMenuVisible(bool)",
    "setMenuShow(bool)",
    "setDebugShow(bool)",
    "showToast(QString,int)",
    "applySettings(int,bool,bool,bool,bool,bool,bool,bool,bool,bool,bool,bool,bool,bool,bool,bool,bool)",
    "setResEnable(bool)",
    "setPreset(int)",
    "userSetPreset(int)",
    "applyDisplayState(bool,int,int,bool,bool,int,int,bool,bool,qulonglong,bool,int,QString)",
    "applyDisplayState(bool,int,int,bool,bool,int,int,bool,bool,qulonglong,bool,int)",
    "applyDisplayState(bool,int,int,bool,bool,int,int,bool,bool,qulonglong,bool)",
    "applyDisplayState(bool,int,int,bool,bool,int,int,bool,bool,qulonglong)",
    "applyDisplayState(bool,int,int,bool,bool,int,int,bool,bool)",
    "applyDisplayState(bool,int,int,bool,bool,int,int,bool)",
    "applyDisplayState(bool,int,int,bool,bool,int,int)",
    "setSeparateSimulated(QString)",
    "saveClientDebug(QString)",
    "noteUserInteraction()",
    "setPortConflict(int)",
    "stagePortConflict(QString,QString,bool,bool,bool,int,bool)",
    "stagePortConflict(QString,QString,bool,bool,bool,int)",
    "setAdvShow(bool)"};

// Invokables with their return types.
const QStringList KInvokables = {"void setLaunchAtLogin(bool)",
                                 "void refreshLaunchAtLogin()",
                                 "void openLoginItemSettings()",
                                 "void userSetMirrorMode(bool)",
                                 "void openDisplaySettings()",
                                 "void repairDisplayDriver()",
                                 "void installDisplayDriver()",
                                 "void setupAction()",
                                 "void setupRetry()",
                                 "void skipRemoteMicSetup()",
                                 "void completeSetup()",
                                 "void previewStep(int)",
                                 "void previewVariant()",
                                 "void dismissPortConflict()",
                                 "void killConflictingProcess()",
                                 "void clearPortConflict()",
                                 "void retryFromPortConflict()",
                                 "void confirmKillSuccess()",
                                 "void useOtherPort()",
                                 "void styleMenu(QObject*)",
                                 "void styleAdv(QObject*)",
                                 "void dragWindow(QObject*)",
                                 "void sizeMenu(int,int)",
                                 "void focusAdv()",
                                 "void showMenu(QObject*)",
                                 "void hideMenu()",
                                 "void showAdv(QObject*)",
                                 "void centerAdv(QObject*)",
                                 "void hideAdv(QObject*)",
                                 "QRect roomFor(QObject*,int)",
                                 "void placeWindow(QObject*,int,int,int,int)",
                                 "void styleDebug(QObject*)",
                                 "void setDebugClickableRects(QVariantList)",
                                 "void styleSetup(QObject*)",
                                 "void setSetupClickableRects(QVariantList)",
                                 "void setRememberIconPos(bool)",
                                 "void styleGuide(QObject*)",
                                 "int getIconX()",
                                 "bool isIconSuspect()",
                                 "void fixIconPosition()",
                                 "void showIconHiddenAlert()",
                                 "void hideGuide()",
                                 "void showUsbSwitch()",
                                 "void dismissUsbSwitch()",
                                 "void openUsbBlockerSettings()",
                                 "void installUsbDriver()",
                                 "void dismissUsbNotice()",
                                 "void repairWindowsAudioPackage()",
                                 "void uninstallWindowsAudioPackage()",
                                 "void refreshWindowsAudioPackage()",
                                 "void restartForRemoteMic()",
                                 "void openRemoteMicInputSettings()",
                                 "void openRemoteMicPrivacySettings()",
                                 "void copyRemoteMicDiagnostics()",
                                 "void installRemoteMic()",
                                 "void performRemoteMicSupportAction()",
                                 "void refreshRemoteMicSupport()"};

// Collects the model's own methods of one kind as text, in the form the lists above use. With
// withReturn the return type and a space go in front, as in "QRect roomFor(QObject*,int)"; without
// it the signature stands alone.
QStringList methodsOf(QMetaMethod::MethodType type, bool withReturn) {
    // The static meta-object describes the class itself, so no model has to be built to list its
    // methods.
    const QMetaObject& meta = Tray::staticMetaObject;
    QStringList out;
    // Indexes below methodOffset() belong to the base classes. Starting there keeps inherited
    // entries such as destroyed() and deleteLater() out of the result, so the lists need to name
    // only what the model declares.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        // Qt reports a method as exactly one kind: signals as Signal, slots as Slot, and functions
        // marked Q_INVOKABLE as Method. Moving a function from the invokables to the slots
        // therefore fails in two lists, as missing from one and unexpected in the other.
        if (m.methodType() != type) continue;
        const QString sig = QString::fromLatin1(m.methodSignature());
        // typeName() gives "void" for methods that return nothing, so those entries carry a return
        // type as well.
        out << (withReturn ? QString::fromLatin1(m.typeName()) + ' ' + sig : sig);
    }
    // Repeated signatures are kept, so that compareSets can notice them.
    return out;
}

// Both lists hold the same entries, each once.
void compareSets(const QStringList& got, const QStringList& want, int count) {
    // The list is checked against its own count first, so a slip in editing the list shows as such
    // and not as a difference in the model. On failure QCOMPARE by default returns from this
    // helper only; the calling test goes on with its next list.
    QCOMPARE(int(want.size()), count);
    // Sets make the comparison independent of order, so methods can be moved around in the class
    // without touching the lists.
    const QSet<QString> gotSet(got.begin(), got.end());
    const QSet<QString> wantSet(want.begin(), want.end());
    // A set drops repeats, so equal sizes prove that each entry of got is there once. Three
    // entries with one repeated would give a set of two.
    QCOMPARE(int(gotSet.size()), int(got.size()));
    QStringList missing, extra;
    // Entries the list promises and the class no longer has. A renamed method shows up here under
    // its old name and below, among the extras, under its new one.
    for (const QString& s : want)
        if (!gotSet.contains(s)) missing << s;
    // The opposite direction: entries the class has and the list lacks. Without it, a newly added
    // method would be reported only as a wrong count, without its name.
    for (const QString& s : got)
        if (!wantSet.contains(s)) extra << s;
    // Both directions go into one message, so a rename or a changed parameter can be read from a
    // single failure.
    QVERIFY2(missing.isEmpty() && extra.isEmpty(),
             qPrintable("missing: " + missing.join(' ') + " | not expected: " + extra.join(' ')));
    // By now both sides hold the same distinct entries, and got has no repeats, so this catches a
    // repeat in want. A list of 61 entries with one written twice has 60 distinct ones; got then
    // has 60 as well and fails against 61.
    QCOMPARE(int(got.size()), count);
}

}  // namespace

// Two of the tests build a model, to read its starting values; the other two work on the static
// meta-object alone. Whoever adds a member to the class has to extend the matching table and also
// the number that goes with it.
class TrayModelMetaTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs init() before each test function. The settings are one instance shared by the
    // whole process, so they are emptied before a model is built; a value left behind could
    // otherwise show up as a starting value.
    void init() { Settings::instance().clear(); }

    // Goes from the whole to the single row: first both counts, then each property's type, notify
    // signal, access and value. The first failed check ends the function, so a run reports one
    // wrong property at a time.
    void propertiesMatchTheTableAndStartAtTheirInitialValues() {
        const QMetaObject& meta = Tray::staticMetaObject;
        const std::vector<PropertyRow> rows = properties();
        // Guards the table itself. Together with the next line it ties table and class to the same
        // number, so a new property needs a row and a new number in both lines.
        QCOMPARE(int(rows.size()), 135);
        // Taking off the offset leaves out what the base class brings, such as QObject's
        // objectName. This count is what reveals a property without a row, since the loop below
        // visits only the names in the table.
        QCOMPARE(meta.propertyCount() - meta.propertyOffset(), 135);
        // One model serves all the rows. It is built after init() has emptied the settings, so
        // what is read below comes from the defaults.
        Tray tray;
        // The constructor ends with an inspection of the microphone package,
        // whose answer depends on the system: the table holds the support
        // values of a ready microphone in a bundle without the package.
        tray.applyRemoteMicSupport(0, false);
        for (const PropertyRow& row : rows) {
            // Most checks below pass this as their message, because a bare failure inside the loop
            // would not tell which property it was about.
            const QByteArray where = QByteArray("property ") + row.name;
            const int index = meta.indexOfProperty(row.name);
            // indexOfProperty() returns -1 for an unknown name and an index below the offset for
            // an inherited one. This one comparison rejects both.
            QVERIFY2(index >= meta.propertyOffset(), where.constData());
            const QMetaProperty p = meta.property(index);
            QVERIFY2(qstrcmp(p.typeName(), row.type) == 0, (where + " is " + p.typeName()).constData());
            // A row without a notify signal stands for a CONSTANT property; the test looks at the
            // first character of the text, not at the pointer.
            const bool constant = *row.notify == 0;
            // Works both ways: it fails when a constant property gains a notify signal in the
            // table, and when a property that should announce changes has been declared constant
            // in the class.
            QVERIFY2(p.isConstant() == constant, where.constData());
            if (!constant) {
                // Asked before the signal is used, since notifySignal() gives an invalid method
                // when there is none. This way the failure names the property.
                QVERIFY2(p.hasNotifySignal(), where.constData());
                // Compares the name only; the signal's arguments are covered by KSignals. Both
                // sides are QByteArray because QCOMPARE wants equal types.
                QCOMPARE(p.notifySignal().name(), QByteArray(row.notify));
            }
            // Fails as well when a property meant to be read only gains a setter, which would let
            // QML assign to it.
            QVERIFY2(p.isWritable() == (*row.writer != 0), where.constData());
            // Reads through the meta-object, the way a QML binding does, so the property's
            // declared getter is what runs.
            const QVariant value = p.read(&tray);
            // The message shows both values as text. Lists and maps have no such text, so a
            // mismatch in nativePushButton or zoomScales prints blanks and has to be looked at in
            // a debugger.
            QVERIFY2(value == row.initial, (where + " reads " + value.toString().toUtf8() + ", not " +
                                            row.initial.toString().toUtf8())
                                               .constData());
        }
    }

    // The plain members that are no properties start as the model defines them.
    void plainMembersStartCleared() {
        // A model of its own, so nothing the property test did to its model can be seen here.
        Tray tray;
        QVERIFY(!tray.streaming());
        QVERIFY(!tray.background());
        // A starting stream sets this flag, and the next orientation report uses it up by pushing
        // the display even when nothing changed. Set from the start, it would force a push that
        // belongs to no stream.
        QVERIFY(!tray.forceOrientation());
        QVERIFY(!tray.autoAdvance());
        // While this is set, a running model shows the attention picture in the status item
        // instead of the plain one.
        QVERIFY(!tray.setupDeferred());
        // Read as a data member, without a call; the meta-object does not list such members, so
        // the property table cannot cover it.
        QVERIFY(!tray.captureSeen);
        QVERIFY(!tray.inputSeen);
        QCOMPARE(tray.pendingCapabilities(), 15);
        QVERIFY(tray.extraEngineArgs.isEmpty());
        // Has to come first: the lines after it use the pointer, and a failed QVERIFY leaves the
        // function before they run.
        QVERIFY(tray.installPollTimer());
        // As a child of the model the timer is deleted together with it, so nothing else may
        // delete it.
        QCOMPARE(tray.installPollTimer()->parent(), &tray);
        // In milliseconds, and already set in a fresh model although the timer has not been
        // started.
        QCOMPARE(tray.installPollTimer()->interval(), 150);
        // The timer exists from the start but must be idle, so a model that installs nothing does
        // not poll.
        QVERIFY(!tray.installPollTimer()->isActive());
    }

    // The three kinds together cover the methods the model declares. Each call runs even when the
    // one before it failed, so one run shows the differences in all three lists.
    void signalsSlotsAndInvokables() {
        compareSets(methodsOf(QMetaMethod::Signal, false), KSignals, 61);
        // The 39 entries are 32 different names, because of the seven forms of applyDisplayState
        // and the two of stagePortConflict.
        compareSets(methodsOf(QMetaMethod::Slot, false), KSlots, 39);
        // Only here is the return type compared too: QML can use what an invokable returns, as
        // with roomFor and getIconX, so a changed type matters to the caller.
        compareSets(methodsOf(QMetaMethod::Method, true), KInvokables, 57);
    }

    // The numbers matter as much as the names: properties such as state and setupPhase are plain
    // ints, so code that compares them with a literal depends on each key keeping its value.
    void enums() {
        const QMetaObject& meta = Tray::staticMetaObject;
        // Counts the enums the model declares itself, so one added to the class fails here until
        // it has an entry below.
        QCOMPARE(meta.enumeratorCount() - meta.enumeratorOffset(), 4);
        // The position of a key in its list is its expected value, so the order must be that of
        // the class. In ServerState, Running stands at 3; in SetupPhase, the last of 21 keys,
        // PhaseComplete, has to be 20.
        const struct {
            const char* name;
            QStringList keys;
        } KEnums[] = {
            {"ServerState", {"Stopped", "Starting", "WaitingPermission", "Running"}},
            {"SetupPhase",
             {"PhaseNone",        "PhaseConnecting", "PhaseCap",        "PhaseCapBusy",    "PhaseCapDone",
              "PhaseInput",       "PhaseInputBusy",  "PhaseInputDone",  "PhaseNetwork",    "PhaseNetworkBusy",
              "PhaseNetworkDone", "PhaseDirect",     "PhaseDirectBusy", "PhaseDirectDone", "PhasePort",
              "PhasePortBusy",    "PhasePortDone",   "PhaseAudio",      "PhaseAudioBusy",  "PhaseAudioDone",
              "PhaseComplete"}},
            {"RemoteMicInstallStage",
             {"RemoteMicInstallIdle", "RemoteMicInstallAuthorizing", "RemoteMicInstallInstalling",
              "RemoteMicInstallConfiguring", "RemoteMicInstallStoppingService",
              "RemoteMicInstallClearingSession", "RemoteMicInstallRegisteringService",
              "RemoteMicInstallStartingService", "RemoteMicInstallReloadingAudio",
              "RemoteMicInstallWaitingForDevice", "RemoteMicInstallVerifying", "RemoteMicInstallComplete",
              "RemoteMicInstallFailed"}},
            {"RemoteMicUiState",
             {"RemoteMicReady", "RemoteMicMissing", "RemoteMicDisabled", "RemoteMicStale",
              "RemoteMicRestartRequired", "RemoteMicPackageMissing", "RemoteMicUnsupported",
              "RemoteMicFault"}},
        };
        for (const auto& e : KEnums) {
            const int index = meta.indexOfEnumerator(e.name);
            // The index is -1 when the class has no enum of that name; going on with it would give
            // an invalid QMetaEnum.
            QVERIFY2(index >= 0, e.name);
            const QMetaEnum metaEnum = meta.enumerator(index);
            // Needed beside the loop, which walks only the listed keys and would pass over one
            // added at the end. A key inserted in the middle fails here too, and a renamed one in
            // the loop, where keyToValue() returns -1.
            QCOMPARE(metaEnum.keyCount(), int(e.keys.size()));
            // Values are the positions in the list: 0, 1, 2, ...
            for (int i = 0; i < e.keys.size(); ++i)
                QCOMPARE(metaEnum.keyToValue(e.keys[i].toLatin1().constData()), i);
        }
    }
};

// The Q_OBJECT class is defined in a source file and not in a header, so its moc output is
// included below, after the full definition of the class.
TRAY_TEST_MAIN(TrayModelMetaTest)
#include "TrayModelMetaTest.moc"
