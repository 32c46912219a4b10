/*
 * Connects the engine host, tray model, banners, instance guard and application to one another, so
 * that engine reports end as setters on the tray and user requests end as text lines to the
 * engine. connectAll makes the connections in a fixed order through the connectEngineStatus
 * functions and connectRequests; nearly all the rest of the code is the handlers they install. The
 * handlers share one TrayContext, held by reference, and read its banner, link and quit flag at
 * the moment a signal arrives. The context must therefore outlive the tray, which is the receiver
 * that the connections hang on. displayAction and applicationActive are the two handlers with
 * decisions of their own, about a command string and about what to bring to the front.
 */
#include "tray/shell/app/Wiring.h"

#include "shared/DisplayCodec.h"
#include "shared/MacPermissions.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/model/Tray.h"
#include "tray/shell/InstanceGuard.h"
#include "tray/shell/LaunchContext.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/TrayDisplay.h"
#include "tray/shell/UiTrace.h"
#include "tray/shell/app/Quit.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/host/EngineHost.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <iostream>
#include <limits>

namespace Wiring {

namespace {

using P = Tray;

// A line is dropped without a word when the link has no sender, so callers must not count on
// delivery.
void send(TrayContext& c, const QString& line) {
    if (c.link.send) c.link.send(line);
}

QString bit(bool v) {
    return v ? QStringLiteral("1") : QStringLiteral("0");
}

// Resets banner and tray together, for both the starting and the stopped report. Without it, the
// streaming state of an engine that has gone would stay on display.
void clearPresence(TrayContext& c) {
    if (c.banner) c.banner->setSnapshot(false, false, 0, false, false, false, false);
    c.tray->setPresence(false, false);
}

void setRelaunches(TrayContext& c, int n) {
    c.tray->setEngineRelaunches(n);
}

// Address and beacon data go in before the state turns to Running, so whatever reacts to that
// state finds them in place. Coming up also ends a series of relaunches and settles an earlier
// port conflict, hence the count of 0 and the cleared conflict.
void started(TrayContext& c, const QString& ip, int port, const QString& hostname, const QString& kind,
             bool beacon) {
    Tray& t = *c.tray;
    t.setRealIP(ip, port);
    t.setBeaconInfo(hostname, kind, beacon);
    t.setState(P::Running);
    setRelaunches(c, 0);
    t.clearPortConflict();
    t.onEngineStarted();
}

// The audio report of an engine that stopped: nothing available or running,
// and the availability fault -1, which leaves a broker refusal as it was.
void clearMicReport(Tray& tray) {
    tray.applyRemoteMicState(false, false, 0, 0, 0, 0, 0, 0, 0, 0, QString(), 0, 0, 0, 0, 0, 0, 0, QString(),
                             -1);
}

void connectEngineStatus(TrayContext& c) {
    EngineHost* e = c.engine;
    Tray* t = c.tray;
    // Can arrive twice for one attempt: EngineHost emits it in start() and again when that start
    // fails and a relaunch is scheduled. The handler therefore just sets fixed values and can be
    // repeated without harm.
    QObject::connect(e, &EngineHost::starting, t, [&c] {
        clearPresence(c);
        c.tray->setState(P::Starting);
        c.tray->setClients(0);
        c.tray->setRealIP(QString(), 0);
    });
    // Follows the starting signal of a scheduled relaunch. The count stays on the tray until the
    // engine reports started or stopped, both of which set it back to 0; the delay is not used.
    QObject::connect(e, &EngineHost::relaunching, t, [&c](int attempt, int) { setRelaunches(c, attempt); });
    // During a quit the handler ends after the relaunch count and the presence, so the tray keeps
    // its last state, client count and address while the program goes down.
    QObject::connect(e, &EngineHost::stopped, t, [&c] {
        setRelaunches(c, 0);
        clearPresence(c);
        if (c.appQuitting) return;
        c.tray->setState(P::Stopped);
        c.tray->setClients(0);
        c.tray->setRealIP(QString(), 0);
        clearMicReport(*c.tray);
    });
    QObject::connect(e, &EngineHost::started, t,
                     [&c](const QString& ip, int port, const QString& host, const QString& kind,
                          bool beacon) { started(c, ip, port, host, kind, beacon); });
    // This report carries no port, so the one already known is passed back in. A plain 0 here
    // would wipe what the started report had set.
    QObject::connect(e, &EngineHost::beaconIP, t,
                     [t](const QString& ip) { t->setRealIP(ip, t->realPort()); });
    QObject::connect(e, &EngineHost::beaconSupportedChanged, t, [t](bool supported) {
        t->setBeaconInfo(t->beaconHostname(), t->beaconKind(), supported);
    });
    // Warmth, orientation and the like describe a connected client, so they go when the last one
    // leaves. A drop from 2 clients to 1 keeps them; a drop to 0 clears them.
    QObject::connect(e, &EngineHost::clientCountChanged, t, [t](int count) {
        t->setClients(count);
        if (count != 0) return;
        t->setHasPellara(false);
        t->setHasWarmth(false);
        t->setPortrait(false);
    });
    // The signal has eleven values; the unnamed ones are ignored here. EngineHost sends the same
    // signal with everything false when an engine ends outside a quit, and that is what takes back
    // someoneIsWatching, since clearPresence does not touch it.
    QObject::connect(e, &EngineHost::presenceSnapshot, t,
                     [&c](bool streaming, bool background, bool, quint64 resumeTarget, bool reachable, int,
                          quint64, int, bool asleep, bool canWake, bool locked) {
                         Tavro::someoneIsWatching(streaming);
                         c.tray->setPresence(streaming, background);
                         if (c.banner)
                             c.banner->setSnapshot(streaming, background, resumeTarget, reachable, asleep,
                                                   canWake, locked);
                     });
}

void connectEngineStatusRest(TrayContext& c) {
    EngineHost* e = c.engine;
    Tray* t = c.tray;
    // The banner is hidden before the answer goes out, so the engine does not hear that the stream
    // may begin while the banner has yet to be told. Session and epoch are echoed unchanged: 7 and
    // 3 give "STREAM_READY 7 3".
    QObject::connect(e, &EngineHost::streamArm, t, [&c](quint64 session, quint64 epoch) {
        if (c.banner) c.banner->hideAndFence();
        send(c, QStringLiteral("STREAM_READY %1 %2").arg(session).arg(epoch));
    });
    QObject::connect(e, &EngineHost::resumeResult, t, [&c](quint64 session, bool accepted) {
        if (c.banner) c.banner->setResumeResult(session, accepted);
    });
    QObject::connect(e, &EngineHost::clientBacklight, t, [t](int level) { t->setBacklight(level); });
    // The value 255 stands for a client without a warmth setting. It turns the feature off and
    // leaves the stored warmth alone, while 40, say, turns it on and is stored.
    QObject::connect(e, &EngineHost::clientWarmth, t, [t](int warmth) {
        t->setHasPellara(true);
        if (warmth == 255) {
            t->setHasWarmth(false);
        } else {
            t->setHasWarmth(true);
            t->setWarmth(warmth);
        }
    });
    QObject::connect(e, &EngineHost::clientOrientation, t, [t](bool portrait) { t->setPortrait(portrait); });
    QObject::connect(e, &EngineHost::clientDebugBeam, t,
                     [t](const QString& content) { t->saveClientDebug(content); });
    QObject::connect(e, &EngineHost::capNeeded, t, [t] { t->onCapNeeded(); });
    QObject::connect(e, &EngineHost::capWaiting, t, [t] { t->onCapWaiting(); });
    QObject::connect(e, &EngineHost::capGranted, t, [t] { t->onCapGranted(); });
    QObject::connect(e, &EngineHost::inputNeeded, t, [t] { t->onInputNeeded(); });
    QObject::connect(e, &EngineHost::inputGranted, t, [t] { t->onInputGranted(); });
    QObject::connect(e, &EngineHost::inputWaiting, t, [t] { t->onInputWaiting(); });
}

void connectEngineStatusLast(TrayContext& c) {
    EngineHost* e = c.engine;
    Tray* t = c.tray;
    // This is a callback and not a signal connection, so destroying the tray does not remove it.
    // It reaches the tray through the context each time it is called.
    Tavro::MacPermissions::watchInputTrust([&c](bool trusted) { c.tray->onInputTrustReport(trusted); });
    QObject::connect(e, &EngineHost::networkDone, t, [t] { t->onNetworkDone(); });
    QObject::connect(e, &EngineHost::portConflict, t,
                     [&c](int port) { c.tray->onPortConflict(port, c.requiredCapabilities); });
    // These signals go straight to members of Tray, so the parameter lists on both sides must be
    // kept compatible. A change to applyRemoteMicState also concerns clearMicReport, which calls
    // it with a full set of resting values.
    QObject::connect(e, &EngineHost::displayState, t, &Tray::applyDisplayState);
    QObject::connect(e, &EngineHost::separateDisplaySimulated, t, &Tray::setSeparateSimulated);
    QObject::connect(e, &EngineHost::usbState, t, &Tray::applyUsbState);
    QObject::connect(e, &EngineHost::audioState, t, &Tray::applyRemoteMicState);
}

void connectRequests(TrayContext& c) {
    Tray* t = c.tray;
    QObject* ctx = t;
    // Builds a handler for a command without arguments. The line is copied into the inner lambda
    // because the parameter is gone by the time the signal fires; the context stays a reference.
    auto sender = [&c](const QString& line) { return [&c, line] { send(c, line); }; };
    QObject::connect(t, &Tray::reqUsbQuery, ctx, sender(QStringLiteral("USB_QUERY")));
    QObject::connect(t, &Tray::reqStart, ctx, [&c] { c.link.start(); });
    QObject::connect(t, &Tray::reqStop, ctx, [&c] { c.link.stop(); });
    QObject::connect(t, &Tray::reqRestart, ctx, [&c] { c.link.restart(); });
    // The request's id travels as the intent's sequence and the epoch is always 0 from here. The
    // text form is left to the shared codec, so a new field has to be added there as well.
    QObject::connect(t, &Tray::reqDisplay, ctx,
                     [&c](bool enabled, int w, int h, bool hidpi, bool mirror, int scale, quint64 requestID,
                          const QString& origin) {
                         Tavro::DisplayIntent intent;
                         intent.sequence = requestID;
                         intent.epoch = 0;
                         intent.origin = origin.toStdString();
                         intent.enabled = enabled;
                         intent.width = w;
                         intent.height = h;
                         intent.hidpi = hidpi;
                         intent.mirror = mirror;
                         intent.scale = scale;
                         send(c, Tavro::encodeDisplayIntent(intent));
                     });
    QObject::connect(t, &Tray::displayTrace, ctx, [&c](const QString& line) {
        if (c.debugStore) c.debugStore->recordDisplayTrace(line);
    });
    QObject::connect(t, &Tray::reqBacklight, ctx,
                     [&c](int v) { send(c, QStringLiteral("BACKLIGHT %1").arg(v)); });
    QObject::connect(t, &Tray::reqWarmth, ctx, [&c](int v) { send(c, QStringLiteral("WARMTH %1").arg(v)); });
    QObject::connect(t, &Tray::reqRemoteMicPolicy, ctx,
                     [&c](bool keep) { send(c, QStringLiteral("REMOTE_MIC_POLICY ") + bit(keep)); });
    QObject::connect(t, &Tray::reqRemoteMicEchoCancel, ctx,
                     [&c](bool v) { send(c, QStringLiteral("REMOTE_MIC_ECHO_CANCEL ") + bit(v)); });
    QObject::connect(t, &Tray::reqRescale, ctx,
                     [&c](int w, int h) { send(c, QStringLiteral("CAPTURE_RESIZE %1 %2").arg(w).arg(h)); });
    // Tested once, at wiring time, because connect needs the object. A store put into the context
    // later would get display traces, whose handler looks it up on each call, but its capture
    // requests would reach nobody.
    if (c.debugStore)
        QObject::connect(c.debugStore, &DebugStore::captureRequested, ctx,
                         [&c](quint32 id) { send(c, QStringLiteral("CAPTURE_DISPLAY %1").arg(id)); });
    QObject::connect(t, &Tray::reqQuit, ctx, [&c] { Quit::request(c, true); });
    QObject::connect(t, &Tray::reqDisconnect, ctx, [&c] {
        std::cout << "[tray] disconnect requested" << std::endl;
        c.link.disconnectClients();
    });
    // The system is asked just when the permission is absent, but the command goes to the engine
    // in both cases, so the engine has to cope with a permission that is still undecided.
    QObject::connect(t, &Tray::reqSetupCap, ctx, [&c] {
        if (!Tavro::MacPermissions::captureGranted()) Tavro::MacPermissions::requestCapture();
        send(c, QStringLiteral("SETUP_CAP"));
    });
    QObject::connect(t, &Tray::reqSetupRetryCap, ctx, [&c] {
        if (!Tavro::MacPermissions::captureGranted()) Tavro::MacPermissions::requestCapture();
        send(c, QStringLiteral("SETUP_RETRY_CAP"));
    });
    QObject::connect(t, &Tray::reqSetupInput, ctx, [&c] {
        if (!Tavro::MacPermissions::inputTrusted()) Tavro::MacPermissions::requestInputTrust();
        send(c, QStringLiteral("SETUP_INPUT"));
    });
    QObject::connect(t, &Tray::reqSetupRetryInput, ctx, [&c] {
        Tavro::MacPermissions::openInputSettings();
        c.link.restart();
    });
    QObject::connect(t, &Tray::reqSetupNetwork, ctx, sender(QStringLiteral("SETUP_NETWORK")));
    QObject::connect(t, &Tray::reqSetupDirect, ctx, sender(QStringLiteral("SETUP_DIRECT")));
    // After a port conflict the engine may have exited, and a command would then have no reader. A
    // running engine is told to go on directly; otherwise, or when the link cannot tell, a new one
    // is started.
    QObject::connect(t, &Tray::reqRetryAfterPortConflict, ctx, [&c] {
        if (c.link.running && c.link.running())
            send(c, QStringLiteral("SETUP_DIRECT"));
        else
            c.link.start();
    });
}

}  // namespace

// Decides what an activation brings up. Setup comes before the menu, and the menu opens just when
// none of the tray's own surfaces is showing, so that switching back to an open window does not
// put a menu over it.
void applicationActive(TrayContext& c) {
    Tray& t = *c.tray;
    // In launch mode 1 an activation is ignored until the user has interacted, so nothing pops up
    // by itself after such a start.
    if (c.launch && c.launch->mode == 1 && !c.launch->userInteracted) return;
    if (t.setupPhase() != P::PhaseNone) {
        UiTrace::act(QStringLiteral("setup"), "reshow", QStringLiteral("app became active"));
        NativeHelper::reshowSetup();
        return;
    }
    if (t.menuShow() || t.advShow() || t.debugShow() || t.guideShow()) return;
    UiTrace::act(QStringLiteral("menu"), "open", QStringLiteral("app became active, nothing visible"));
    NativeHelper::openTrayMenu();
}

// Takes "key:value" with exactly one colon. "preset:2" selects preset 2 and "mirror:0" turns
// mirroring off; "preset" and "preset:2:3" split into one and three parts and are ignored, as is
// an unknown key.
void displayAction(TrayContext& c, const QString& action) {
    const QStringList parts = action.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() != 2) return;
    bool ok = false;
    const qlonglong wide = parts[1].toLongLong(&ok, 10);
    // The number is read as 64 bits and then checked against int, so a large one is not cut down
    // to some other value. Text such as "abc" and an oversized 3000000000 both become 0, which the
    // on/off keys take as off.
    const int value = ok && wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max()
                          ? int(wide)
                          : 0;
    const QString& key = parts[0];
    Tray& t = *c.tray;
    if (key == QLatin1String("best"))
        t.setResEnable(value != 0);
    else if (key == QLatin1String("preset"))
        t.setPreset(value);
    else if (key == QLatin1String("mirror"))
        t.userSetMirrorMode(value != 0);
    else if (key == QLatin1String("portrait"))
        t.setPortrait(value != 0);
    else if (key == QLatin1String("advanced"))
        t.setAdvShow(value != 0);
}

// Needs a tray and an engine in the context; guard and banner may be null. Call it once, since a
// second call would double the connections and send commands twice.
void connectAll(TrayContext& c) {
    Tray* t = c.tray;
    // Requests of the application and the instance guard (before quitReady).
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QObject::connect(app, &QGuiApplication::applicationStateChanged, t, [&c](Qt::ApplicationState state) {
            // Activations before the event loop runs belong to start-up and are skipped. Focus on
            // the status item's own window is skipped too, because a click there also activates
            // the application and would otherwise open the menu a second way.
            if (state == Qt::ApplicationActive && c.eventLoopStarted &&
                !NativeHelper::isStatusItemWindow(QGuiApplication::focusWindow()))
                applicationActive(c);
        });
    if (c.guard) {
        // Someone asked for the tray explicitly, so this counts as interaction and, unlike
        // applicationActive, opens the menu even if another window is showing.
        QObject::connect(c.guard, &InstanceGuard::showRequested, t, [&c] {
            c.tray->noteUserInteraction();
            if (c.tray->setupPhase() != P::PhaseNone)
                NativeHelper::reshowSetup();
            else
                NativeHelper::openTrayMenu();
        });
        QObject::connect(c.guard, &InstanceGuard::displayActionRequested, t,
                         [&c](const QString& action) { displayAction(c, action); });
    }
    // EngineHost emits this when no engine process is running any more, so the event loop ends
    // after the engine and not before it.
    QObject::connect(c.engine, &EngineHost::quitReady, t, [] {
        NativeHelper::hideMenu();
        QCoreApplication::quit();
    });
    // A request that comes in while a quit is under way is dropped, so the shutdown is not begun
    // again.
    if (c.guard)
        QObject::connect(c.guard, &InstanceGuard::quitRequested, t, [&c] {
            if (!c.appQuitting) Quit::request(c, true);
        });
    connectEngineStatus(c);
    if (c.banner)
        QObject::connect(c.banner, &StatusBannerHost::resumeRequested, t,
                         [&c](quint64 session) { send(c, QStringLiteral("RESUME_VELMO %1").arg(session)); });
    connectEngineStatusRest(c);
    QObject::connect(t, &Tray::remoteMicRepairNeeded, t,
                     [&c] { c.tray->onRemoteMicRepairNeeded(c.appQuitting); });
    QObject::connect(t, &Tray::reqAudioQuery, t, [&c] { send(c, QStringLiteral("AUDIO_QUERY")); });
    connectEngineStatusLast(c);
    connectRequests(c);
}

}  // namespace Wiring
