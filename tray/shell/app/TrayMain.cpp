#include "tray/shell/app/TrayMain.h"

#include "platform/shell/Desktop.h"
#include "platform/world/World.h"
#include "shared/MacPermissions.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/diagnostics/SkinAudit.h"
#include "tray/diagnostics/TrayStage.h"
#include "tray/diagnostics/UiProbe.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/model/Tray.h"
#include "tray/shell/Capabilities.h"
#include "tray/shell/Compositor.h"
#include "tray/shell/Diag.h"
#include "tray/shell/DisplayProbe.h"
#include "tray/shell/InstanceGuard.h"
#include "tray/shell/LaunchContext.h"
#include "tray/shell/LoginItem.h"
#include "tray/shell/NameMigration.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"
#include "tray/shell/UiTrace.h"
#include "tray/shell/app/Quit.h"
#include "tray/shell/app/SetupEntry.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"
#include "tray/skins/DesktopAppearance.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/SkinFonts.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

namespace {

constexpr int KQuitWaitMs = 20000;
constexpr int KDisplayActionWaitMs = 2000;
constexpr int KForceDelayMs = 1500;
constexpr const char* KVersion = "26.11.17";
constexpr const char* KDomain = "halvenworks.com";

QString helpText() {
    return QStringLiteral("Orvane Mirror tray\n\nAppearance:\n") + Skins::usage() +
           QStringLiteral("\n\nDiagnostics:\n") + Diag::usage() + GfxProbe::usage() + Glyphs::usage() +
           Settings::usage() + UiProbe::usage() + TrayStage::usage() + SkinAudit::usage() +
           LaunchContext::usage();
}

// The first argument after the program name that begins with prefix; its
// rest, else fallback.
QString firstValue(const QStringList& args, const QString& prefix, const QString& fallback) {
    for (qsizetype i = 1; i < args.size(); ++i)
        if (args[i].startsWith(prefix)) return args[i].mid(prefix.size());
    return fallback;
}

// The tray's own options: whole words, and prefixes whose rest is a value.
// "--set" and "--login-item" may take their value as the next argument;
// everything after "--engine" is the engine's.
const char* const KOptionWords[] = {
    "--help",    "-h",      "--quit",        "--show-advanced", "--reset",    "--login",
    "--verbose", "-v",      "--log-console", "--no-log-file",   "--diagnose", "--audit",
    "--gallery", "--stage", "--probe",       "--setup-preview", "--set",      "--login-item",
};
const char* const KOptionPrefixes[] = {
    "--display-test=", "--login-item=", "--setup-preview=", "--set=",         "--log-file=",
    "--log-dir=",      "--gfx=",        "--icons=",         "--skin=",        "--audit-dir=",
    "--audit-diff=",   "--probe=",      "--probe-shots=",   "--stage-shoot=",
};

// The arguments after the program name that no part of the tray reads.
// macOS starts applications with arguments of its own, so these are named
// and otherwise ignored.
QStringList unknownArguments(const QStringList& args) {
    QStringList unknown;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--engine")) break;
        if (a == QLatin1String("--set") || a == QLatin1String("--login-item")) {
            ++i;
            continue;
        }
        const bool word = std::any_of(std::begin(KOptionWords), std::end(KOptionWords),
                                      [&a](const char* w) { return a == QLatin1String(w); });
        const bool prefixed = std::any_of(std::begin(KOptionPrefixes), std::end(KOptionPrefixes),
                                          [&a](const char* p) { return a.startsWith(QLatin1String(p)); });
        if (!word && !prefixed) unknown << a;
    }
    return unknown;
}

// The runs that need no simulated world, all of which end before the
// settings are read: the requests to a running copy (over the instance
// socket), the dump comparison and the diagnosis.
bool worldlessRun(const QStringList& args) {
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--quit") || a == QLatin1String("--show-advanced") ||
            a == QLatin1String("--diagnose") || a.startsWith(QLatin1String("--display-test=")) ||
            a.startsWith(QLatin1String("--audit-diff=")))
            return true;
    }
    return false;
}

// Names a loaded window after its file and traces it.
void nameWindow(QObject* object, const QUrl& url) {
    if (!object) {
        Diag::error("tray")
            << QStringLiteral("failed to load %1 (the QML errors above say why)").arg(url.toString());
        return;
    }
    auto* window = qobject_cast<QWindow*>(object);
    if (!window) return;
    const QString name = url.fileName().section(QLatin1Char('.'), 0, 0).toLower();
    window->setObjectName(name);
    UiTrace::watch(window, name);
}

QObject* buildComponent(QQmlApplicationEngine& engine, const QString& name, Skin* skin) {
    const QUrl url(QStringLiteral("qrc:/qml/%1.qml").arg(name));
    auto* context = new QQmlContext(engine.rootContext(), &engine);
    context->setContextProperty(QStringLiteral("skin"), skin);
    QQmlComponent component(&engine);
    // Test hook: the component named by TAVRO_TEST_BREAK_QML is built from
    // text that does not parse, so that a failed build can be seen.
    if (qEnvironmentVariable("TAVRO_TEST_BREAK_QML") == name)
        component.setData("import QtQuick\nWindow {", url);
    else
        component.loadUrl(url, QQmlComponent::PreferSynchronous);
    QObject* object = nullptr;
    if (component.isReady()) object = component.create(context);
    if (object) {
        object->setParent(context);
    } else {
        Diag::error("tray")
            << QStringLiteral("failed to build %1: %2").arg(name, component.errorString().trimmed());
    }
    nameWindow(object, url);
    return object;
}

// Lines of text into the log file only, under the tag of the stream they
// are printed on.
void logLines(Diag::Level level, const char* tag, const std::string& text) {
    for (const QString& line : QString::fromStdString(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        Diag::logOnly(level, tag, line);
}

// A one-shot command's answer: into the log file and onto the real
// standard output, which the caller reads (once: it is not echoed).
void answer(const std::string& text) {
    logLines(Diag::Info, "stdout", text);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Runs a command whose lines are written on std::cout and std::cerr, and
// hands them to the log and to the real standard streams.
int answerCaptured(const std::function<int()>& command) {
    std::ostringstream out, err;
    std::streambuf* savedOut = std::cout.rdbuf(out.rdbuf());
    std::streambuf* savedErr = std::cerr.rdbuf(err.rdbuf());
    const int code = command();
    std::cout.rdbuf(savedOut);
    std::cerr.rdbuf(savedErr);
    answer(out.str());
    logLines(Diag::Warn, "stderr", err.str());
    std::fputs(err.str().c_str(), stderr);
    std::fflush(stderr);
    return code;
}

}  // namespace

// True for the command lines that only answer, compare or drive the login
// item and show no window.
static bool needsNoScreen(const QStringList& args) {
    for (const QString& a : args)
        if (a == QLatin1String("--help") || a == QLatin1String("-h") || a == QLatin1String("--quit") ||
            a == QLatin1String("--show-advanced") || a.startsWith(QLatin1String("--display-test=")) ||
            a.startsWith(QLatin1String("--audit-diff=")) || a == QLatin1String("--login-item") ||
            a.startsWith(QLatin1String("--login-item=")))
            return true;
    return false;
}

static void initQmlResources() {
    Q_INIT_RESOURCE(qml);
}

int runTray(int argc, char** argv) {
    // The help, before anything else: it changes nothing, writes no log
    // (a log file would push an older one out) and prints only itself.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--help") == 0 || qstrcmp(argv[i], "-h") == 0) {
            const QByteArray help = helpText().toLocal8Bit();
            std::fwrite(help.constData(), 1, size_t(help.size()), stdout);
            std::fflush(stdout);
            return 0;
        }
    }
    initQmlResources();
    // Name migration, the log, the scene-graph path.
    NameMigration::moveFolders();
    Diag::start(argc, argv);
    QStringList rawArgs;
    for (int i = 0; i < argc; ++i)
        rawArgs << QString::fromLocal8Bit(argv[i]);
    // The simulated Mac's folder, first: without it every stand-in the tray
    // reaches would act on its defaults and keep nothing. Only the requests
    // to a running copy, the dump comparison and the diagnosis go on.
    if (const std::string unusable = platform::world::unusableReason(); !unusable.empty()) {
        const bool needsWorld = !worldlessRun(rawArgs);
        Diag::error("tray") << QString::fromStdString(unusable) +
                                   (needsWorld ? QStringLiteral("; stopping") : QString());
        if (needsWorld) {
            Diag::stop();
            return 1;
        }
    }
    GfxProbe::apply(firstValue(rawArgs, QStringLiteral("--gfx="), QStringLiteral("auto")));
    // The skins' faces: fontconfig reads its file when Qt loads the first
    // font, so the bundle's file is named before the application exists.
    SkinFonts::useBundledConfig();

    // The application object and its identity, signals, settings. The
    // one-shot commands and the dump comparison show nothing, so they run
    // without a display: Qt's platform would abort where none answers.
    // Every other run takes the desktop that answers (the probe names the
    // platform, so that Qt never tries a named Wayland display that does
    // not); without one it runs offscreen too (the diagnosis, the reset,
    // the scripted runs that only write files), and a run that would show
    // the tray ends below with a line saying why.
    bool headless = false;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        const DisplayProbe::Desktop desktop =
            needsNoScreen(rawArgs) ? DisplayProbe::Desktop::Neither : DisplayProbe::probe();
        headless = !needsNoScreen(rawArgs) && desktop == DisplayProbe::Desktop::Neither;
        if (desktop == DisplayProbe::Desktop::Wayland)
            qputenv("QT_QPA_PLATFORM", "wayland");
        else if (desktop == DisplayProbe::Desktop::X11 && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            qputenv("QT_QPA_PLATFORM", "xcb");
        else if (desktop == DisplayProbe::Desktop::Neither)
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane Mirror"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvane Mirror"));
    QApplication::setOrganizationName(QStringLiteral("Orvane"));
    QApplication::setOrganizationDomain(QString::fromLatin1(KDomain));
    QApplication::setApplicationVersion(QString::fromLatin1(KVersion));
    QApplication::setQuitOnLastWindowClosed(false);
    platform::shell::setActivationPolicy(1);
    Quit::installSignalHandler();
    qputenv("QML_DISABLE_DISTANCEFIELD", "1");
    const QStringList args = rawArgs;
    Settings::overrideFrom(args);
    // What Qt took for itself is gone from argv by now.
    QStringList left;
    for (int i = 0; i < argc; ++i)
        left << QString::fromLocal8Bit(argv[i]);
    if (const QStringList unknown = unknownArguments(left); !unknown.isEmpty()) {
        QStringList quoted;
        for (const QString& a : unknown)
            quoted << QLatin1Char('"') + a + QLatin1Char('"');
        Diag::warn("tray") << QStringLiteral("ignoring arguments the tray does not know: ") +
                                  quoted.join(QLatin1Char(' '));
    }

    // The one-shot commands (the help has been answered above).
    if (args.contains(QStringLiteral("--quit"))) {
        const InstanceGuard::Quit result = InstanceGuard::requestQuit(KQuitWaitMs);
        answer(std::string(InstanceGuard::quitResultName(result)) + "\n");
        Diag::stop();
        return result == InstanceGuard::NoAnswer || result == InstanceGuard::Refused ? 1 : 0;
    }
    if (args.contains(QStringLiteral("--show-advanced"))) {
        const bool sent =
            InstanceGuard::requestDisplayAction(QStringLiteral("advanced:1"), KDisplayActionWaitMs);
        answer(sent ? "advanced-shown\n" : "no-tray\n");
        Diag::stop();
        return sent ? 0 : 1;
    }
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (!args[i].startsWith(QLatin1String("--display-test="))) continue;
        const bool sent = InstanceGuard::requestDisplayAction(args[i].mid(15), KDisplayActionWaitMs);
        answer(sent ? "display-action-sent\n" : "display-action-failed\n");
        Diag::stop();
        return sent ? 0 : 1;
    }
    int diffCode = 0;
    // The comparison's answer is its log lines.
    if (std::any_of(args.begin(), args.end(),
                    [](const QString& a) { return a.startsWith(QLatin1String("--audit-diff=")); }))
        Diag::skipHeldEcho();
    if (SkinAudit::diffRequested(args, diffCode)) {
        Diag::stop();
        return diffCode;
    }

    // Skin, icons, the three skin objects.
    const QString skinName = Skins::resolve(args);
    const SkinDefs::Definition& def = *SkinDefs::byName(skinName);
    const QString controlsStyle = Skins::controlsStyle(def);
    if (!controlsStyle.isEmpty()) QQuickStyle::setStyle(controlsStyle);
    Glyphs::apply(firstValue(args, QStringLiteral("--icons="), QStringLiteral("auto")));
    // The desktop's appearance (the simulated desktop's file) for the
    // palette and the skins, followed until the skins are gone.
    DesktopAppearance::Follower desktop;
    auto appSkin = std::make_unique<Skin>(def, Skin::App);
    auto shellSkin = std::make_unique<Skin>(def, Skin::Shell);
    auto nightSkin = std::make_unique<Skin>(def, Skin::Night);
    SkinAudit::configure(def.name, appSkin->metric().value(QStringLiteral("grid"), 0).toDouble());

    // The build report; --diagnose ends here.
    Diag::section("build");
    Diag::info("env") << QStringLiteral("Tavro %1 qt=%2 (built against %3) style=%4")
                             .arg(QApplication::applicationVersion(), QString::fromLatin1(qVersion()),
                                  QStringLiteral(QT_VERSION_STR), QQuickStyle::name());
    Diag::info("env") << QStringLiteral("exe=") + QApplication::applicationFilePath();
    GfxProbe::logReport();
    SystemFrame::logReport();
    Backdrop::logReport();
    SkinFonts::logReport();
    appSkin->logReport();
    shellSkin->logReport();
    Diag::section("shell");
    Diag::info("env") << QStringLiteral("systemTrayAvailable=%1 notifications=%2")
                             .arg(QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0)
                             .arg(QSystemTrayIcon::supportsMessages() ? 1 : 0);
    if (CompositorWatch::instance().watching()) Diag::info("gfx") << CompositorWatch::instance().describe();
    if (Diag::diagnoseOnly()) {
        Diag::stop();
        return 0;
    }

    // Launch context, plans, settings, the login-item command.
    LaunchContext launch(args);
    const UiProbe::Plan probePlan = UiProbe::planFrom(args);
    const TrayStage::Plan stagePlan = TrayStage::planFrom(args);
    const SkinAudit::Plan auditPlan = SkinAudit::planFrom(args);
    const bool stageRun = stagePlan.stage;
    const bool scripted = auditPlan.audit || auditPlan.gallery || stageRun || probePlan.seconds > 0;
    NameMigration::retireOldApp();
    NameMigration::moveSettings();
    Settings::instance();
    Diag::info("tray") << QStringLiteral("launch ") + launch.describe();
    bool loginItemCommand = args.contains(QStringLiteral("--login-item"));
    for (const QString& a : args)
        loginItemCommand = loginItemCommand || a.startsWith(QLatin1String("--login-item="));
    if (loginItemCommand)
        return answerCaptured([&launch] { return LoginItem::runCommand(launch.loginItem); });

    // Reset, the single-instance lock.
    if (launch.reset) {
        LoginItem::setEnabled(false);
        Settings::instance().clear();
        std::cout << "[tray] reset all settings to defaults" << std::endl;
    }
    auto guard = std::make_unique<InstanceGuard>();
    if (!launch.preview) {
        if (scripted) {
            LidKeep::recover();
        } else if (!guard->acquire()) {
            return 0;
        } else {
            LidKeep::recover();
        }
    }
    // Without a desktop only the runs that write files go on; a start
    // handed over to a running copy has already ended above.
    const bool interactive = (auditPlan.gallery || (stageRun && stagePlan.shootDir.isEmpty()));
    if (headless && (!scripted || interactive)) {
        std::cerr << "[tray] no display to show the tray on (no X display or Wayland compositor answers)"
                  << std::endl;
        Diag::stop();
        return 1;
    }
    // This run is the tray: its start-up report reaches the echo now.
    Diag::releaseEcho();

    // The model, the debug store, the engine host.
    TrayContext context;
    context.launch = &launch;
    context.requiredCapabilities = Capabilities::required();
    auto tray = std::make_unique<Tray>();
    const qsizetype engineAt = args.indexOf(QStringLiteral("--engine"));
    if (engineAt >= 0) tray->extraEngineArgs = args.mid(engineAt + 1);
    tray->launch = &launch;
    tray->createIcon();
    auto debugStore = std::make_unique<DebugStore>();
    auto engineHost = std::make_unique<EngineHost>();
    engineHost->debugStore = debugStore.get();
    Tray* trayPtr = tray.get();
    engineHost->argsProvider = [trayPtr](const QString& socket) { return trayPtr->getArgs(socket); };
    context.tray = tray.get();
    context.engine = engineHost.get();
    context.link = EngineLink::of(engineHost.get());
    context.debugStore = debugStore.get();
    context.guard = guard.get();
    platform::shell::setAlertPresenter(NativeHelper::presentAlert);

    // Login item, the setup decision.
    if (!launch.preview) LoginItem::revalidate();
    SetupEntry::Inputs inputs;
    inputs.required = context.requiredCapabilities;
    inputs.capture = Tavro::MacPermissions::captureGranted();
    inputs.input = Tavro::MacPermissions::inputTrusted();
    inputs.kind = launch.preview ? SetupEntry::RunKind::Preview
                  : scripted     ? SetupEntry::RunKind::Scripted
                                 : SetupEntry::RunKind::Ordinary;
    inputs.previewPhase = launch.previewPhase;
    SetupEntry::decide(*tray, &launch, inputs);

    // The QML engine and windows, the banners, the connections.
    auto qml = std::make_unique<QQmlApplicationEngine>();
    Skins::install(qml.get(), skinName);
    Glyphs::install(qml.get());
    qml->rootContext()->setContextProperty(QStringLiteral("backend"), tray.get());
    qml->rootContext()->setContextProperty(QStringLiteral("debugStore"), debugStore.get());
    qml->rootContext()->setContextProperty(QStringLiteral("skin"), appSkin.get());
    UiTrace::watchApp();
    QObject::connect(qml.get(), &QQmlApplicationEngine::objectCreated, qml.get(), nameWindow);
    buildComponent(*qml, QStringLiteral("Tray"), shellSkin.get());
    buildComponent(*qml, QStringLiteral("Setup"), nightSkin.get());
    qml->load(QUrl(QStringLiteral("qrc:/qml/Debug.qml")));
    if (auditPlan.gallery) qml->load(QUrl(QStringLiteral("qrc:/qml/Gallery.qml")));
    if (stagePlan.stage && stagePlan.shootDir.isEmpty()) {
        auto* picker = new TrayStage::Picker(
            *engineHost, *tray, [] { NativeHelper::openTrayMenu(); }, &app);
        qml->rootContext()->setContextProperty(QStringLiteral("stage"), picker);
        qml->load(QUrl(QStringLiteral("qrc:/qml/Stage.qml")));
    }
    tray->setEngine(qml.get());
    auto* banner = new StatusBannerHost(qml.get(), tray.get(), &app);
    context.banner = banner;
    auto suppress = [&context] {
        context.banner->setSuppressed(context.tray->setupPhase() != Tray::PhaseNone ||
                                      context.tray->guideShow());
    };
    suppress();
    QObject::connect(tray.get(), &Tray::setupPhaseChanged, banner, suppress);
    QObject::connect(tray.get(), &Tray::guideShowChanged, banner, suppress);
    if (qEnvironmentVariableIsSet("TAVRO_BANNER_FORCE"))
        QTimer::singleShot(KForceDelayMs, banner, [banner] {
            banner->setSnapshot(false, true, 4660, true, false, false, false);
            banner->setSuppressed(false);
        });
    if (qEnvironmentVariableIsSet("TAVRO_ADVANCED_FORCE"))
        QTimer::singleShot(KForceDelayMs, tray.get(), [trayPtr] { trayPtr->setAdvShow(true); });

    QMetaObject::invokeMethod(
        &app,
        [&context] {
            const Tray& t = *context.tray;
            const bool login = context.launch->mode == 1 && !context.launch->userInteracted;
            if (!login && !t.menuShow() && !t.advShow() && !t.debugShow() &&
                t.setupPhase() == Tray::PhaseNone && !t.guideShow())
                NativeHelper::deactivate();
            context.eventLoopStarted = true;
            Diag::info("tray") << "event loop started";
        },
        Qt::QueuedConnection);
    Wiring::connectAll(context);
    QTimer* signalTimer = Quit::install(context);

    // The engine, the probe hooks.
    if (!launch.preview && !stageRun) engineHost->start();
    UiProbe::setPlacement([](QWindow* window) {
        return window && window == NativeHelper::menuWindow() ? NativeHelper::menuPanelOnScreen() : QRect();
    });
    UiProbe::Hooks hooks;
    hooks.openMenu = [] { NativeHelper::openTrayMenu(); };
    hooks.closeMenu = [] { NativeHelper::hideMenu(); };
    hooks.menuWindow = [] { return NativeHelper::menuWindow(); };
    hooks.menuIsOpen = [] { return NativeHelper::menuIsOpen(); };
    hooks.onMenuStateChanged = [](std::function<void(bool)> f) {
        NativeHelper::onMenuStateChanged(std::move(f));
    };
    hooks.menuComposedByShell = NativeHelper::menuComposedByShell();
    hooks.setAdvancedShown = [trayPtr](bool show) { trayPtr->setAdvShow(show); };
    hooks.quit = [&context] { Quit::request(context, false); };
    TrayStage::shoot(stagePlan, *engineHost, *tray, hooks);
    UiProbe::run(probePlan, hooks);

    // The event loop and the shutdown.
    const int result = app.exec();
    engineHost->shutdownBlocking();
    UiTrace::logSummary();
    Diag::info("tray") << QStringLiteral("exit %1").arg(result);
    Diag::stop();
    delete signalTimer;
    delete banner;
    qml.reset();
    engineHost.reset();
    debugStore.reset();
    tray.reset();
    guard.reset();
    nightSkin.reset();
    shellSkin.reset();
    appSkin.reset();
    return result;
}

EngineLink EngineLink::of(EngineHost* host) {
    EngineLink link;
    link.send = [host](const QString& line) { host->send(line); };
    link.start = [host] { host->start(); };
    link.stop = [host] { host->stop(); };
    link.restart = [host] { host->restart(); };
    link.quit = [host](bool force) { host->quit(force); };
    link.disconnectClients = [host] { host->disconnectClients(); };
    link.running = [host] { return host->running(); };
    return link;
}
