// The scene-graph choice, each case in a fresh process since it is made
// before the application object exists (--gfx= against the environment, what
// Qt Quick is told, the graphics and screens sections of the log, offscreen
// and on a real X display); the window material and the window frame.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "tests/platform/capture/XTestTools.h"
#include "tray/skins/GfxProbe.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSGRendererInterface>

namespace {

// Each scene-graph case goes through runCase, which starts the probe program with a chosen
// environment and sorts its log lines by tag for the test slots to compare. The tray's own
// start-up is checked the same way, by running the bundled program and searching its log. The
// window material, its names and the frame are checked inside this process, where Backdrop keeps
// one report that resolve() overwrites, so the order of the slots matters. The reason texts below
// are expected word for word, on a line of their own and again inside the "chosen=" line.
const QString KHardwareReason = QStringLiteral("Qt picks the graphics API, nothing to change");
const QString KEnvironmentReason = QStringLiteral("left alone, the environment already asked for a backend");
const QString KWarpReason = QStringLiteral(
    "forced: a software adapter, where the graphics API lets one be picked "
    "(QSG_RHI_PREFER_SOFTWARE_RENDERER=1)");
const QString KDefaultReason = QStringLiteral("forced: Qt's default backend");
const QString KRasterReason = QStringLiteral("forced: software scene graph");

struct CaseRun {
    QString facts;     // the program's stdout
    QStringList gfx;   // texts of the log's "gfx" lines, in order
    QStringList diag;  // texts of the log's "diag" lines
    // Stays -1 when the probe does not finish, so the callers must compare it with 0 before they
    // take last() or first() of the lists.
    int exitCode = -1;
};

// Runs the probe program with the arguments and, on top of an environment
// without any scene-graph variable, the given NAME=VALUE settings.
CaseRun runCase(const QStringList& args, const QStringList& env, const QString& platform) {
    // One directory per run, so the log holds this case's lines only; it is deleted on return,
    // which is why the log is parsed before that.
    QTemporaryDir dir;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Must come before the settings in env are inserted: a variable set on the developer's machine
    // would otherwise decide the case, and removing later would undo the case's own settings.
    for (const char* name : {"QSG_RHI_BACKEND", "QT_QUICK_BACKEND", "QSG_RHI_PREFER_SOFTWARE_RENDERER"})
        environment.remove(QString::fromLatin1(name));
    // Offscreen cases do not reach for an X display the machine may have.
    if (platform == QLatin1String("offscreen")) environment.remove(QStringLiteral("DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    // Splits at the first '=' only, so a value may contain more of them; "QSG_RHI_BACKEND=" gives
    // the name with an empty value, which the rows on empty variables rely on.
    for (const QString& setting : env)
        environment.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(GFX_PROBE_CASE_PATH),
                QStringList{QStringLiteral("--log-file=") + dir.path() + QStringLiteral("/case.log")} + args);
    CaseRun run;
    // Also false when the program could not be started. After kill() the second wait lets the
    // process end before the QProcess object is destroyed.
    if (!probe.waitForFinished(15000)) {
        probe.kill();
        probe.waitForFinished(2000);
        return run;
    }
    run.exitCode = probe.exitCode();
    // trimmed() takes off the newline printf adds, so callers can test how the line ends.
    run.facts = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    // "[  seconds] I <tag, 9 wide><thread mark> text".
    static const QRegularExpression line(QStringLiteral("^\\[[ \\d.]+\\] I (.{9}). (.*)$"));
    for (const QString& text : TrayTest::logText(dir.path() + "/case.log").split(u'\n')) {
        const QRegularExpressionMatch m = line.match(text);
        // Lines of another level or shape, and the empty piece after the last newline, are passed
        // over.
        if (!m.hasMatch()) continue;
        const QString tag = m.captured(1).trimmed();
        if (tag == QLatin1String("gfx")) run.gfx << m.captured(2);
        if (tag == QLatin1String("diag")) run.diag << m.captured(2);
    }
    return run;
}

// The first "gfx" line of a report. %2 stands twice because effects are expected exactly when
// there is an alpha buffer: ("default", true) ends in "alphaBuffer=1 effects=1".
QString firstLine(const QString& backend, bool alpha) {
    return QStringLiteral("backend=%1 rhiPorted=1 composition=1 alphaBuffer=%2 effects=%2")
        .arg(backend)
        .arg(int(alpha));
}

}  // namespace

// Qt Test runs the slots in the order they are declared, and a slot named with _data feeds the
// rows of the one without it. Keep backdropBeforeAnySkin ahead of materials and
// backdropSectionAndFrame, since those two change the shared Backdrop report.
class GfxProbeTest : public QObject {
    Q_OBJECT

    QString mLog;

private slots:
    // Qt Test calls this before the other slots; backdropSectionAndFrame later reads the log at
    // this path.
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::home()); }

    // Runs first: nothing in this process has asked for a material yet.
    void backdropBeforeAnySkin() {
        // The untouched report already carries the reason text of a Solid result, with radius 0
        // and the flags off.
        const Backdrop::Report& r = Backdrop::report();
        QCOMPARE(int(r.requested), int(SkinDefs::Solid));
        QCOMPARE(int(r.resolved), int(SkinDefs::Solid));
        QCOMPARE(r.radius, 0);
        QCOMPARE(r.reason, QStringLiteral("no window material on this platform"));
        QVERIFY(!r.composition && !r.transparency && !r.remote && !r.highContrast);
        QCOMPARE(r.build, 0);
    }

    // args and env go to the child process; the other columns are what it should report. An empty
    // override means that no "override" line is expected at all, and an empty preferSoftware that
    // the variable is unset or empty.
    void apply_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("alpha");
        QTest::addColumn<QString>("override");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("preferSoftware");
        const QString def = QStringLiteral("default"), warp = QStringLiteral("rhi-software(warp)"),
                      raster = QStringLiteral("raster(software scenegraph)");
        QTest::newRow("no option, no environment")
            << QStringList{} << QStringList{} << def << true << QString() << KHardwareReason << QString();
        // The mode is matched without regard to case and logged in lower case.
        QTest::newRow("raster, upper case") << QStringList{"--gfx=RASTER"} << QStringList{} << raster << false
                                            << "--gfx=raster" << KRasterReason << QString();
        QTest::newRow("software") << QStringList{"--gfx=software"} << QStringList{} << warp << true
                                  << "--gfx=software" << KWarpReason << "1";
        // Same outcome as "software", but the override line keeps the word that was given.
        QTest::newRow("warp") << QStringList{"--gfx=warp"} << QStringList{} << warp << true << "--gfx=warp"
                              << KWarpReason << "1";
        QTest::newRow("hardware") << QStringList{"--gfx=hardware"} << QStringList{} << def << true
                                  << "--gfx=hardware" << KDefaultReason << QString();
        QTest::newRow("d3d11, mixed case") << QStringList{"--gfx=D3d11"} << QStringList{} << def << true
                                           << "--gfx=d3d11" << KDefaultReason << QString();
        // An unknown mode counts as no option: no override line, and the same reason as a plain
        // start.
        QTest::newRow("not a mode") << QStringList{"--gfx=vulkan"} << QStringList{} << def << true
                                    << QString() << KHardwareReason << QString();
        QTest::newRow("empty value") << QStringList{"--gfx="} << QStringList{} << def << true << QString()
                                     << KHardwareReason << QString();
        // The variable is named as the override, yet backend and alpha stay those of the default;
        // only --gfx=raster turns the report into the raster one.
        QTest::newRow("environment decides")
            << QStringList{} << QStringList{"QT_QUICK_BACKEND=software"} << def << true
            << "QT_QUICK_BACKEND=software" << KEnvironmentReason << QString();
        QTest::newRow("not a mode, environment decides")
            << QStringList{"--gfx=vulkan"} << QStringList{"QT_QUICK_BACKEND=software"} << def << true
            << "QT_QUICK_BACKEND=software" << KEnvironmentReason << QString();
        // An explicit mode wins, and the variable is then no longer mentioned.
        QTest::newRow("raster over the environment")
            << QStringList{"--gfx=raster"} << QStringList{"QT_QUICK_BACKEND=software"} << raster << false
            << "--gfx=raster" << KRasterReason << QString();
        QTest::newRow("hardware over the environment")
            << QStringList{"--gfx=hardware"} << QStringList{"QSG_RHI_BACKEND=opengl"} << def << true
            << "--gfx=hardware" << KDefaultReason << QString();
        // Both variables are set, but only QSG_RHI_BACKEND is reported although it is listed
        // second here: the order of the lookup decides, not the order of the settings.
        QTest::newRow("first variable in order")
            << QStringList{} << QStringList{"QT_QUICK_BACKEND=software", "QSG_RHI_BACKEND=opengl"} << def
            << true << "QSG_RHI_BACKEND=opengl" << KEnvironmentReason << QString();
        // The empty first variable is skipped and the next one is reported. The "1" in the last
        // column comes from the environment here, not from a forced mode.
        QTest::newRow("empty variable does not count")
            << QStringList{} << QStringList{"QSG_RHI_BACKEND=", "QSG_RHI_PREFER_SOFTWARE_RENDERER=1"} << def
            << true << "QSG_RHI_PREFER_SOFTWARE_RENDERER=1" << KEnvironmentReason << "1";
        QTest::newRow("only empty variables") << QStringList{} << QStringList{"QT_QUICK_BACKEND="} << def
                                              << true << QString() << KHardwareReason << QString();
    }
    // Checks the "gfx" lines by position: the fixed opening lines, the api line, the chosen line,
    // then Qt's own line. The api line is read first but judged last, because its right value
    // depends on Qt's line.
    void apply() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, env);
        QFETCH(QString, backend);
        QFETCH(bool, alpha);
        QFETCH(QString, override);
        QFETCH(QString, reason);
        QFETCH(QString, preferSoftware);
        const CaseRun run = runCase(args, env, QStringLiteral("offscreen"));
        QCOMPARE(run.exitCode, 0);
        // The order matters, since the list is compared with the start of the log. It has three
        // entries, or four with an override.
        QStringList expected{firstLine(backend, alpha), QStringLiteral("adapter=(unknown)")};
        if (!override.isEmpty()) expected << QStringLiteral("override ") + override;
        expected << reason;
        QCOMPARE(run.gfx.mid(0, expected.size()), expected);
        // The graphics API by the name of the one Qt's own line gives
        // (OpenGL here, the software scene graph when that is forced).
        const QString api = run.gfx.value(expected.size());
        // value() gives an empty string past the end, so a log that is too short fails the
        // comparison instead of stopping the test program.
        const QString chosen = run.gfx.value(expected.size() + 1);
        QCOMPARE(chosen, QStringLiteral("chosen=%1 (%2)").arg(backend, reason));
        // Adding both lines moves the index on: without an override api was at 3 and chosen at 4,
        // so expected.size() is now 5, the place of Qt's line.
        expected << api << chosen;
        const QString facts = QStringLiteral("alpha=%1 effects=%1 defaultAlphaBuffer=%1").arg(int(alpha));
        QVERIFY2(run.facts.startsWith(facts + " sceneGraph="), qPrintable(run.facts));
        // With an empty preferSoftware this still checks something: the line has to end right
        // after the '='.
        QVERIFY2(run.facts.endsWith(" preferSoftware=" + preferSoftware), qPrintable(run.facts));
        const QString qtLine = run.gfx.value(expected.size());
        QVERIFY2(qtLine.startsWith(QStringLiteral("QQuickWindow::graphicsApi=")), qPrintable(qtLine));
        // Takes the text between the first and second '=' and cuts it at the first space, so
        // "graphicsApi=2 name=value" gives 2.
        const int qtApi = qtLine.section(u'=', 1).section(u' ', 0, 0).toInt();
        // A software scene graph counts as api=software whatever number Qt gives for the graphics
        // API.
        const bool softwareGraph = qtLine.contains(QLatin1String(" sceneGraphBackend=software "));
        QCOMPARE(api, softwareGraph || qtApi == QSGRendererInterface::Software
                          ? QStringLiteral("api=software")
                      : qtApi == QSGRendererInterface::OpenGL ? QStringLiteral("api=opengl")
                                                              : QStringLiteral("api=?"));
        QVERIFY2(qtLine.endsWith(QStringLiteral(" defaultAlphaBuffer=%1").arg(int(alpha))),
                 qPrintable(qtLine));
        // Only the forced raster rows fix the scene-graph name; the rows decided by the
        // environment leave it open.
        if (backend.startsWith(QLatin1String("raster"))) {
            QVERIFY2(run.facts.contains(" sceneGraph=software "), qPrintable(run.facts));
            QVERIFY2(qtLine.contains(" sceneGraphBackend=software "), qPrintable(qtLine));
        }
    }

    // The sections in order, and the screens as the platform plug-in has them.
    void screensOffscreen() {
        const CaseRun run = runCase({"--gfx=raster"}, {}, QStringLiteral("offscreen"));
        QCOMPARE(run.exitCode, 0);
        // The filter keeps the section headings, and comparing the whole list checks their order
        // and that there is no third one.
        QCOMPARE(run.diag.filter(QStringLiteral("----")),
                 (QStringList{"---- graphics ----", "---- screens ----"}));
        const QStringList screens = run.gfx.filter(QRegularExpression(QStringLiteral("^screen ")));
        QCOMPARE(screens.size(), 1);
        // The machine may vary in size, dpi, depth and refresh rate, so those are any digits; the
        // origin, the ratio of 1 and the final "primary" are fixed.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^screen \".*\" geom=\\d+x\\d+\\+0\\+0 avail=\\d+x\\d+\\+0\\+0 "
                                              "dpr=1 logicalDpi=\\d+ depth=\\d+ refresh=\\d+ primary$"))
                .match(screens.first())
                .hasMatch(),
            qPrintable(screens.first()));
        QCOMPARE(run.gfx.last(), QStringLiteral("platform=offscreen"));
    }

    // On a real X display: Qt Quick takes its hardware interface unless the
    // software scene graph is forced, and the screen is Xvfb's.
    void screensOnX() {
        // A missing Xvfb fails the test rather than skipping it.
        QVERIFY2(tavro_test::haveTool("Xvfb"), "missing tool Xvfb (run scripts/install-deps)");
        // An X server resets by default when its last client leaves; -noreset keeps it steady
        // between the two probe runs. The object has to outlive both runs.
        tavro_test::Xvfb xvfb(640, 480, {"-noreset"});
        QVERIFY(xvfb.ok());
        // With "xcb" runCase leaves DISPLAY as this process has it.
        const CaseRun hardware = runCase({}, {}, QStringLiteral("xcb"));
        const CaseRun raster = runCase({"--gfx=raster"}, {}, QStringLiteral("xcb"));
        QCOMPARE(hardware.exitCode, 0);
        QCOMPARE(raster.exitCode, 0);
        for (const CaseRun* run : {&hardware, &raster}) {
            QCOMPARE(run->gfx.last(), QStringLiteral("platform=xcb"));
            const QStringList screens = run->gfx.filter(QRegularExpression(QStringLiteral("^screen ")));
            QCOMPARE(screens.size(), 1);
            QVERIFY2(screens.first().contains(" geom=640x480+0+0 avail=640x480+0+0 dpr=1 "),
                     qPrintable(screens.first()));
            QVERIFY(screens.first().endsWith(" primary"));
        }
        // The space right after the '=' shows that the backend name is empty.
        QVERIFY2(hardware.facts.contains(" sceneGraph= "), qPrintable(hardware.facts));
        // filter() looks for the text anywhere in a line, so the size of 1 means exactly one line
        // reports this pair.
        QVERIFY2(hardware.gfx.filter("sceneGraphBackend=(rhi) defaultAlphaBuffer=1").size() == 1,
                 qPrintable(hardware.gfx.join('\n')));
        QVERIFY2(raster.gfx.filter("sceneGraphBackend=software defaultAlphaBuffer=0").size() == 1,
                 qPrintable(raster.gfx.join('\n')));
    }

    // The tray's own start-up report: the scene-graph choice reaches the
    // window material and every skin (corner, window fill, effects).
    void startUpReport_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("backdrop");
        QTest::addColumn<int>("corner");
        QTest::addColumn<bool>("alpha");
        QTest::newRow("mac") << QStringList{} << "requested=vibrancy resolved=vibrancy radius=6" << 6 << true;
        QTest::newRow("mac, raster") << QStringList{"--gfx=raster"}
                                     << "requested=vibrancy resolved=vibrancy radius=0" << 0 << false;
        QTest::newRow("winui") << QStringList{"--skin=winui"} << "requested=acrylic resolved=solid radius=8"
                               << 8 << true;
        QTest::newRow("winui, raster") << QStringList{"--skin=winui", "--gfx=raster"}
                                       << "requested=acrylic resolved=solid radius=0" << 0 << false;
    }
    void startUpReport() {
        QFETCH(QStringList, args);
        QFETCH(QString, backdrop);
        QFETCH(int, corner);
        QFETCH(bool, alpha);
        QTemporaryDir dir;
        const QString log = dir.path() + QStringLiteral("/tray.log");
        QProcess tray;
        // The child inherits this process's environment, and the last check expects it to run on
        // the offscreen platform.
        tray.start(QStringLiteral(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro"),
                   QStringList{"--log-file=" + log, "--diagnose"} + args);
        QVERIFY(tray.waitForFinished(15000));
        QCOMPARE(tray.exitCode(), 0);
        const QString text = TrayTest::readFile(log);
        // The " build=0 " after the expected text also closes the radius, so "radius=6" cannot
        // match a longer number.
        QVERIFY2(text.contains(QStringLiteral(" I backdrop   ") + backdrop + " build=0 "), qPrintable(text));
        // Captures the window fill, the corner and the effects flag. '.' does not match a newline,
        // so the three come from one line, the one with follow=app.
        const QRegularExpression appSkin(
            QStringLiteral(" I skin       active=\\S+ family=\\S+ follow=app .* "
                           "windowFill=(#[0-9a-f]{8}) .* corner=(\\d+) "
                           "textRenderType=\\d effects=(\\d)\n"));
        const QRegularExpressionMatch skin = appSkin.match(text);
        QVERIFY2(skin.hasMatch(), qPrintable(text));
        QCOMPARE(skin.captured(2).toInt(), corner);
        QCOMPARE(skin.captured(3).toInt(), int(alpha));
        const QRegularExpressionMatch surface =
            QRegularExpression(QStringLiteral(" I skin       surface=(#[0-9a-f]{8}) ")).match(text);
        QVERIFY(surface.hasMatch());
        // With an alpha buffer the window is cleared to transparent and the
        // material shows through; without one it is filled opaque.
        QCOMPARE(skin.captured(1), alpha ? QStringLiteral("#00000000") : surface.captured(1));
        // The colours are written with alpha first, so "#ff" means opaque; this is asked only of
        // the cases without an alpha buffer.
        QVERIFY2(alpha || surface.captured(1).startsWith(QLatin1String("#ff")),
                 qPrintable(surface.captured(1)));
        QVERIFY(text.contains(QLatin1String(" I gfx        platform=offscreen\n")));
    }

    // Only vibrancy resolves to itself here; the others, and the out-of-range 9, end as Solid with
    // the same reason.
    void materials_data() {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("radius");
        QTest::addColumn<int>("resolved");
        QTest::addColumn<QString>("reason");
        const QString none = QStringLiteral("no window material on this platform");
        QTest::newRow("vibrancy") << int(SkinDefs::Vibrancy) << 10 << int(SkinDefs::Vibrancy)
                                  << "NSVisualEffectView behind the NSMenu";
        QTest::newRow("mica") << int(SkinDefs::Mica) << 8 << int(SkinDefs::Solid) << none;
        QTest::newRow("acrylic") << int(SkinDefs::Acrylic) << 8 << int(SkinDefs::Solid) << none;
        QTest::newRow("solid") << int(SkinDefs::Solid) << 0 << int(SkinDefs::Solid) << none;
        QTest::newRow("unknown value") << 9 << 4 << int(SkinDefs::Solid) << none;
    }
    void materials() {
        QFETCH(int, requested);
        QFETCH(int, radius);
        QFETCH(int, resolved);
        QFETCH(QString, reason);
        // resolve() returns the result and also stores it in the report, which keeps the requested
        // value as given, even 9, and the radius unchanged.
        QCOMPARE(int(Backdrop::resolve(SkinDefs::Material(requested), radius)), resolved);
        const Backdrop::Report& r = Backdrop::report();
        QCOMPARE(int(r.requested), requested);
        QCOMPARE(int(r.resolved), resolved);
        QCOMPARE(r.radius, radius);
        QCOMPARE(r.reason, reason);
    }

    void materialNames() {
        const std::pair<int, const char*> names[] = {{0, "vibrancy"}, {1, "mica"},  {2, "acrylic"},
                                                     {3, "solid"},    {4, "solid"}, {-1, "solid"}};
        for (const auto& [material, name] : names) {
            QCOMPARE(Backdrop::name(SkinDefs::Material(material)), name);
            // The two functions part ways outside the range: 4 and -1 are named "solid", but
            // isNative is false for 3 alone.
            QCOMPARE(Backdrop::isNative(SkinDefs::Material(material)), material != 3);
        }
    }

    void backdropSectionAndFrame() {
        // Sets a known report first; its radius of 12 turns up in the log line below.
        Backdrop::resolve(SkinDefs::Vibrancy, 12);
        // The length of the log so far, used both to show that the frame report adds nothing and
        // as the offset where the backdrop section starts.
        const qsizetype before = TrayTest::logText(mLog).size();
        SystemFrame::logReport();
        QCOMPARE(TrayTest::logText(mLog).size(), before);  // nothing here
        QVERIFY(!SystemFrame::systemDraws());
        Backdrop::logReport();
        // Skipping empty parts drops the piece after the final newline, so the count is of real
        // lines; it is checked before the list is indexed.
        const QStringList written = TrayTest::logText(mLog).mid(before).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(written.size(), 3);
        QVERIFY(written[0].endsWith(" I diag       ---- backdrop ----"));
        // Compared from the end, because each line begins with a time that differs from run to
        // run.
        QVERIFY2(written[1].endsWith(" I backdrop   requested=vibrancy resolved=vibrancy radius=12 build=0 "
                                     "composition=0 transparency=0 remote=0 highContrast=0"),
                 qPrintable(written[1]));
        QVERIFY(written[2].endsWith(" I backdrop   reason: NSVisualEffectView behind the NSMenu"));
    }

    // The help text is compared whole, including the column alignment and the final newline, so a
    // change of wording in usage() has to be made here too.
    void usageText() {
        QCOMPARE(
            GfxProbe::usage(),
            QStringLiteral("  --gfx=MODE         auto (default), hardware, warp or raster; forces the\n"
                           "                     scene-graph path so all three can be tested anywhere\n"));
    }
};

// The class is declared in a .cpp file, so its moc output is included below, where the class is
// already complete.
TRAY_TEST_MAIN(GfxProbeTest)
#include "GfxProbeTest.moc"
