// Choosing the skin: --skin= resolution and its warning, the --help line,
// the Controls style fallback, and the QML file selector that swaps in a
// skin's component overrides.

#include "tests/tray/skins/SkinLog.h"
#include "tray/skins/Skins.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QtTest>

#include <memory>

// Feeds fixed input to the skin-choosing functions and compares what they return and, where it
// matters, what they log under the tag "skin". The log is started once, when the test object is
// built, and all slots share it, so each reads only what came after the mark set by init(). The
// style check also needs a process in which nobody has asked for those two styles before, because
// a repeated request logs nothing.
class SkinsTest : public QObject {
    Q_OBJECT

    SkinTestLog::Tail mLog;

private slots:
    // Qt Test runs this before each data row too, so one row's warning can't be counted in the
    // next.
    void init() { mLog.mark(); }

    void resolve_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("warnings");
        QTest::newRow("none") << QStringList{"Tavro"} << "mac" << QStringList();
        QTest::newRow("winui") << QStringList{"Tavro", "--skin=winui"} << "winui" << QStringList();
        QTest::newRow("last wins") << QStringList{"--skin=winui", "--skin=mac"} << "mac" << QStringList();
        QTest::newRow("empty value") << QStringList{"--skin="} << "mac" << QStringList();
        QTest::newRow("empty value last") << QStringList{"--skin=winui", "--skin="} << "mac" << QStringList();
        // Names match case-sensitively. The result is "mac" either way, so only the warning shows
        // that "Mac" was not accepted.
        QTest::newRow("unknown") << QStringList{"--skin=Mac"} << "mac"
                                 << QStringList{"no skin called Mac; known skins are mac, winui. Using mac."};
        QTest::newRow("option is case-sensitive") << QStringList{"--SKIN=winui"} << "mac" << QStringList();
    }
    void resolve() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QFETCH(QStringList, warnings);
        QCOMPARE(Skins::resolve(arguments), expected);
        QStringList logged;
        // Only warnings count, and their number and order must match; an empty expected list
        // demands silence.
        for (const SkinTestLog::Line& line : mLog.since(QStringLiteral("skin")))
            if (line.level == QLatin1Char('W')) logged << line.text;
        QCOMPARE(logged, warnings);
    }

    void usage() {
        QCOMPARE(Skins::usage(),
                 QStringLiteral("  --skin=NAME    which design language to draw (mac|winui; default mac)"));
    }

    // Qt 6.4 has neither the "macOS" nor the "FluentWinUI3" Controls style;
    // an absent style would make every window fail to load, so it becomes
    // "Basic", said once per style.
    void controlsStyle() {
        QCOMPARE(Skins::controlsStyle(SkinDefs::mac()), QStringLiteral("Basic"));
        QCOMPARE(Skins::controlsStyle(SkinDefs::mac()), QStringLiteral("Basic"));
        QCOMPARE(Skins::controlsStyle(SkinDefs::winui()), QStringLiteral("Basic"));
        const QStringList lines = mLog.texts(QStringLiteral("skin"));
        // Three calls, two lines: the second mac request adds none.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith(QLatin1String("the Qt Quick Controls style \"macOS\" is not installed")),
                 qPrintable(lines[0]));
        QVERIFY2(lines[1].contains(QLatin1String("\"FluentWinUI3\"")), qPrintable(lines[1]));
        // A copy, so the edits below leave the shared mac definition alone.
        SkinDefs::Definition fusion = SkinDefs::mac();
        fusion.controlsStyle = QStringLiteral("Fusion");
        QCOMPARE(Skins::controlsStyle(fusion), QStringLiteral("Fusion"));
        // An empty style comes back empty and is not turned into "Basic".
        fusion.controlsStyle.clear();
        QCOMPARE(Skins::controlsStyle(fusion), QString());
    }

    void fileSelector_data() {
        QTest::addColumn<QString>("skin");
        QTest::addColumn<QString>("drawnBy");
        QTest::newRow("winui overrides") << "winui"
                                         << "winui";
        QTest::newRow("mac has none") << "mac"
                                      << "base";
    }
    void fileSelector() {
        QFETCH(QString, skin);
        QFETCH(QString, drawnBy);
        // The first call has no engine, the second has one; together they may log just one line,
        // for mac too.
        Skins::install(nullptr, skin);
        QQmlApplicationEngine engine;
        Skins::install(&engine, skin);
        QCOMPARE(mLog.texts(QStringLiteral("skin")),
                 QStringList{QStringLiteral("component overrides will be read from /qml/+%1/").arg(skin)});
        // Loaded only after install(), so that for winui the plain URL can resolve to
        // /qml/+winui/Probe.qml; drawnBy tells which file was used.
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qml/Probe.qml")));
        std::unique_ptr<QObject> probe(component.create());
        QVERIFY2(probe, qPrintable(component.errorString()));
        QCOMPARE(probe->property("drawnBy").toString(), drawnBy);
    }
};

TRAY_TEST_MAIN(SkinsTest)
#include "SkinsTest.moc"
