// The menu's opening: from "act menu open" to the menu window's first frame
// swapped, 50 openings of the tray's menu (Tray.qml as start-up builds it,
// drawn by the software scene graph), p50 and p99 in ms, offscreen and on
// Xvfb with openbox. Each platform runs in a child process of its own (the
// platform is chosen once per process), in a private HOME, settings and
// runtime folder and simulated world.
//
// Usage: bench_menu_open [openings]
#include "tests/platform/capture/XTestTools.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/UiTrace.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

// The tray's QML files, compiled into the tray's library.
static void initQmlResources() {
    Q_INIT_RESOURCE(qml);
}

namespace {

constexpr int KDefaultOpenings = 50;
constexpr int KWaitMs = 30000;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

bool spinUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(KWaitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The child: builds the menu and opens it again and again.
int measure(int argc, char** argv, int openings, const char* label) {
    initQmlResources();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Mirror"));
    const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
    Skin appSkin(def, Skin::App);
    Skin shellSkin(def, Skin::Shell);
    auto tray = std::make_unique<Tray>();
    tray->createIcon();
    QQmlApplicationEngine qml;
    Skins::install(&qml, def.name);
    Glyphs::install(&qml);
    qml.rootContext()->setContextProperty(QStringLiteral("backend"), tray.get());
    qml.rootContext()->setContextProperty(QStringLiteral("skin"), &appSkin);
    auto* context = new QQmlContext(qml.rootContext(), &qml);
    context->setContextProperty(QStringLiteral("skin"), &shellSkin);
    QQmlComponent component(&qml, QUrl(QStringLiteral("qrc:/qml/Tray.qml")),
                            QQmlComponent::PreferSynchronous);
    auto* menu = qobject_cast<QQuickWindow*>(component.create(context));
    if (!menu) {
        std::fprintf(stderr, "the menu did not build: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    qint64 swappedAt = 0;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(menu, &QQuickWindow::frameSwapped, menu, [&] {
        if (swappedAt == 0) swappedAt = clock.nsecsElapsed();
    });
    std::vector<double> ms;
    ms.reserve(size_t(openings));
    for (int i = 0; i < openings; ++i) {
        swappedAt = 0;
        const qint64 start = clock.nsecsElapsed();
        UiTrace::act(QStringLiteral("menu"), "open", QStringLiteral("bench"));
        NativeHelper::openTrayMenu();
        if (!spinUntil([&] { return swappedAt != 0; })) {
            std::fprintf(stderr, "%s: no frame after opening %d\n", label, i);
            return 1;
        }
        ms.push_back(double(swappedAt - start) / 1e6);
        NativeHelper::hideMenu();
        if (!spinUntil([] { return !NativeHelper::menuIsOpen(); })) return 1;
        QCoreApplication::processEvents();
    }
    std::printf("%-28s openings %d  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", label, openings,
                percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
    delete menu;
    return 0;
}

bool waitForWindowManager() {
    QDeadlineTimer deadline(KWaitMs);
    while (!deadline.hasExpired()) {
        std::string out;
        tavro_test::runTool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out);
        if (out.find("window id") != std::string::npos) return true;
        QThread::msleep(50);
    }
    return false;
}

int runChild(const QString& self, const QString& platform, const QString& label, int openings,
             const QString& root) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* sub : {"home", "config", "run", "sim"})
        QDir().mkpath(root + "/" + sub);
    QFile::setPermissions(root + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("HOME"), root + "/home");
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + "/config");
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + "/run");
    env.insert(QStringLiteral("TAVRO_SIM_DIR"), root + "/sim");
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    child.start(self, {QStringLiteral("--child"), label, QString::number(openings)});
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        return 1;
    }
    return child.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && QByteArray(argv[1]) == "--child") {
        const QByteArray label = argv[2];
        return measure(1, argv, std::max(1, QByteArray(argv[3]).toInt()), label.constData());
    }
    const int openings = argc > 1 ? std::max(1, std::atoi(argv[1])) : KDefaultOpenings;
    QCoreApplication app(argc, argv);
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/bench-menu-XXXXXX"));
    const QString self = QCoreApplication::applicationFilePath();
    int failures = runChild(self, QStringLiteral("offscreen"), QStringLiteral("raster, offscreen"), openings,
                            root.path() + "/offscreen");
    {
        tavro_test::Xvfb xvfb(1920, 1080);
        if (!xvfb.ok()) return 1;
        tavro_test::Child openbox({"openbox", "--sm-disable"});
        if (!waitForWindowManager()) return 1;
        failures += runChild(self, QStringLiteral("xcb"), QStringLiteral("raster, Xvfb+openbox"), openings,
                             root.path() + "/xvfb");
    }
    return failures == 0 ? 0 : 1;
}
