// The skin audit's walk, checks, report and dump on small QML windows,
// offscreen with the software scene graph. Fixtures are loaded under a
// qrc:/qml/ address, as the tray's own windows are, unless a case says
// otherwise.
#include "AuditLog.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/diagnostics/SkinAudit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <memory>

namespace {

const QString KLongText = QStringLiteral(
    "00-abcdefgh 01-abcdefgh 02-abcdefgh 03-abcdefgh 04-abcdefgh 05-abcdefgh 06-abcdefgh 07-abcdefgh "
    "08-a");

SkinAudit::Plan plan(double grid = 0, const QString& dir = QString()) {
    SkinAudit::Plan p;
    p.audit = true;
    p.dir = dir;
    p.skin = QStringLiteral("mac");
    p.grid = grid;
    return p;
}

// The lines of one finding kind's block: its count line and the sample
// lines below it.
QStringList block(const QStringList& lines, const QString& header) {
    const qsizetype start = lines.indexOf(header);
    if (start < 0) return {};
    QStringList out{lines[start]};
    for (qsizetype i = start + 1; i < lines.size() && lines[i].startsWith(QLatin1String("W     ")); ++i)
        out.append(lines[i]);
    return out;
}

// An image of the given size in one colour, with the pixels of `area`
// painted in row-major order by runs of (colour, count).
QImage pattern(QSize size, QRgb elsewhere, QRect area = {}, const QList<QPair<QRgb, int>>& runs = {}) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(elsewhere);
    int index = 0;
    for (const auto& [colour, count] : runs) {
        for (int n = 0; n < count; ++n, ++index) {
            const int x = area.x() + index % area.width();
            const int y = area.y() + index / area.width();
            if (y < area.bottom() + 1) image.setPixel(x, y, colour);
        }
    }
    return image;
}

}  // namespace

class SkinAuditTest : public QObject {
    Q_OBJECT

    QQmlEngine* engine = nullptr;
    QString picturePath;

    // The fixture in a window of its root's size, shown and drawn once so
    // that layouts have placed their members.
    std::unique_ptr<QQuickWindow> load(const QString& fixture, bool trayQml = true) {
        QFile file(QStringLiteral(DIAG_FIXTURES "/audit/") + fixture);
        if (!file.open(QIODevice::ReadOnly)) return nullptr;
        const QUrl url = trayQml ? QUrl(QStringLiteral("qrc:/qml/audit/") + fixture)
                                 : QUrl::fromLocalFile(file.fileName());
        QQmlComponent component(engine);
        component.setData(file.readAll(), url);
        auto* root = qobject_cast<QQuickItem*>(component.create());
        if (!root) {
            qWarning().noquote() << component.errorString();
            return nullptr;
        }
        auto window = std::make_unique<QQuickWindow>();
        root->setParent(window.get());
        root->setParentItem(window->contentItem());
        window->resize(int(root->width()), int(root->height()));
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) return nullptr;
        window->grabWindow();
        return window;
    }

    QStringList audit(QQuickWindow* window, const SkinAudit::Plan& p, const QString& name,
                      const QImage& windowImage = {}, const QImage& screenImage = {}) {
        return AuditTest::auditLines([&] { SkinAudit::inspect(window, windowImage, screenImage, name, p); });
    }

    QJsonObject readDump(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

private slots:
    void initTestCase() {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        AuditTest::startLog();
        engine = new QQmlEngine(this);
        picturePath = TrayTest::root().path() + QStringLiteral("/picture.png");
        QImage picture(20, 10, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(picturePath));
        engine->rootContext()->setContextProperty(QStringLiteral("picture"),
                                                  QUrl::fromLocalFile(picturePath));
    }

    // Nothing is walked or written without a window or without the plan's
    // audit flag.
    void nothingWithoutWindowOrAudit() {
        auto window = load(QStringLiteral("eleven.qml"));
        QVERIFY(window);
        SkinAudit::Plan off = plan(4, TrayTest::root().path() + QStringLiteral("/off"));
        off.audit = false;
        QCOMPARE(audit(window.get(), off, QStringLiteral("off")), QStringList());
        QCOMPARE(audit(nullptr, plan(4), QStringLiteral("none")), QStringList());
        QVERIFY(!QFileInfo::exists(off.dir + QStringLiteral("/off.mac.json")));
    }

    // A window with nothing in it is clean and dumps an empty item array.
    void emptyWindowIsClean() {
        const QString dir = TrayTest::root().path() + QStringLiteral("/empty");
        QQuickWindow window;
        window.resize(64, 48);
        const QStringList lines = audit(&window, plan(0, dir), QStringLiteral("empty"));
        const QString file = dir + QStringLiteral("/empty.mac.json");
        QCOMPARE(lines, (QStringList{"I empty 64x48 items=0 hidden=0 grid=off", "I empty: clean",
                                     "I wrote " + file + " (0 items)"}));
        const QJsonObject dump = readDump(file);
        QCOMPARE(dump.value("window").toString(), QStringLiteral("empty"));
        QCOMPARE(dump.value("skin").toString(), QStringLiteral("mac"));
        QCOMPARE(dump.value("width").toInt(), 64);
        QCOMPARE(dump.value("height").toInt(), 48);
        QVERIFY(dump.value("items").isArray());
        QCOMPARE(dump.value("items").toArray().size(), 0);
    }

    // Visible siblings of one type are numbered in order; a hidden sibling is
    // counted, takes no number and its subtree is not walked.
    void pathsSkipHiddenSiblings() {
        const QString dir = TrayTest::root().path() + QStringLiteral("/paths");
        auto window = load(QStringLiteral("paths.qml"));
        QVERIFY(window);
        const QStringList lines = audit(window.get(), plan(0, dir), QStringLiteral("paths"));
        QCOMPARE(lines.value(0), QStringLiteral("I paths 200x100 items=4 hidden=1 grid=off"));
        QStringList paths;
        for (const QJsonValue& item :
             readDump(dir + QStringLiteral("/paths.mac.json")).value("items").toArray())
            paths << item.toObject().value("path").toString();
        QCOMPARE(paths,
                 (QStringList{"/Rectangle", "/Rectangle/Text", "/Rectangle/Text[1]", "/Rectangle/Text[2]"}));
    }

    // A layout that lays out nothing (its members hidden, or only such
    // layouts in it) is left out with its subtree: Qt no longer sizes it, so
    // its rectangle would be whatever an earlier state left.
    void emptyLayoutsAreNotWalked() {
        const QString dir = TrayTest::root().path() + QStringLiteral("/emptied");
        auto window = load(QStringLiteral("emptied.qml"), false);
        QVERIFY(window);
        QQuickItem* member = window->findChild<QQuickItem*>(QStringLiteral("member"));
        QVERIFY(member);
        member->setVisible(false);
        window->grabWindow();
        QCOMPARE(audit(window.get(), plan(0, dir), QStringLiteral("emptied")).value(0),
                 QStringLiteral("I emptied 200x100 items=2 hidden=2 grid=off"));
        QStringList paths;
        for (const QJsonValue& item :
             readDump(dir + QStringLiteral("/emptied.mac.json")).value("items").toArray())
            paths << item.toObject().value("path").toString();
        QCOMPARE(paths, (QStringList{"/ColumnLayout", "/ColumnLayout/Rectangle"}));
    }

    // Collapsed at 0.5 px, not at 0.51; truncated 0.52 px short of the wanted
    // size, not 0.5; wrapped text by its content height; padded pictures only.
    void collapsedAndTruncated() {
        auto window = load(QStringLiteral("sizes.qml"));
        QVERIFY(window);
        const QStringList lines = audit(window.get(), plan(), QStringLiteral("sizes"));
        QCOMPARE(
            block(lines, "W sizes collapsed x2"),
            (QStringList{"W sizes collapsed x2", "W     /Item/Text (sizes.qml) drawn at 0.0,0.0 0.5x14.0",
                         "W     /Item/Item (sizes.qml) drawn at 0.0,40.0 10.0x0.5"}));
        QCOMPARE(block(lines, "W sizes truncated x4"),
                 (QStringList{"W sizes truncated x4",
                              "W     /Item/Text[1] (sizes.qml) wants 80.2x14.0, has 0.0,20.0 200.0x0.5",
                              "W     /Item/Text[3] (sizes.qml) wants 90.3x14.0, has 0.0,90.0 89.8x14.0",
                              "W     /Item/Text[4] (sizes.qml) wants 58.6x56.0, has 0.0,110.0 60.0x10.0",
                              "W     /Item/Image (sizes.qml) wants 20.0x10.0, has 0.0,150.0 10.0x10.0"}));
        // The 0.5 px short label, the stretched picture and the faint label
        // are never reported.
        QVERIFY(!lines.join('\n').contains("/Item/Text[2] "));
        QVERIFY(!lines.join('\n').contains("/Item/Image[1]"));
        QVERIFY(!lines.join('\n').contains("/Item/Text[5]"));
    }

    // Outside the window is overflow, outside a clipping box or a scrolled
    // Flickable's content is clipped; 0.4 px over is within the slack.
    void clippedAndOverflow() {
        auto window = load(QStringLiteral("escapes.qml"));
        QVERIFY(window);
        const QStringList lines = audit(window.get(), plan(), QStringLiteral("escapes"));
        QCOMPARE(
            lines,
            (QStringList{
                "I escapes 200x200 items=12 hidden=0 grid=off",
                "W escapes clipped x2",
                "W     /Item/Rectangle[2]/Rectangle (escapes.qml) at 40.0,40.0 20.0x10.0 escapes -0.5,39.5 "
                "51.0x51.0",
                "W     /Item/Flickable/Item/Rectangle[1] (escapes.qml) at 160.0,120.0 20.0x10.0 escapes "
                "-30.5,99.5 201.0x51.0",
                "W escapes overflow x1",
                "W     /Item/Rectangle (escapes.qml) at 190.0,0.0 20.0x10.0 escapes -0.5,-0.5 201.0x201.0",
            }));
    }

    // Items that are not from the tray's own QML are never clipped, off the
    // window or off the grid.
    void onlyTrayQmlIsPlaced() {
        for (const QString fixture : {"escapes.qml", "grid.qml"}) {
            auto window = load(fixture, false);
            QVERIFY(window);
            const QStringList lines = audit(window.get(), plan(4), fixture);
            QCOMPARE(lines.value(1), "I " + fixture + ": clean");
        }
    }

    // Members of one layout that share more than the slack overlap; effects,
    // faint members, touching members and free items do not.
    void overlapInLayouts() {
        auto window = load(QStringLiteral("layouts.qml"));
        QVERIFY(window);
        const QStringList lines = audit(window.get(), plan(), QStringLiteral("layouts"));
        QCOMPARE(lines.mid(1),
                 (QStringList{"W layouts overlap x1",
                              "W     /Item/RowLayout/Rectangle and /Item/RowLayout/Rectangle[1] share "
                              "20.5,0.5 9.0x19.0 (in layouts.qml)"}));
    }

    // At grid 4, 30 and 29 px boxes are off (remainders 2 and 1), a tray
    // component too; 28.4, 31.6 and 32 px are on; 7 px is too small to
    // judge; pills, mouse areas, boxes filling a parent 2 px taller, boxes
    // holding text and plain items are passed over.
    void gridRemainders() {
        auto window = load(QStringLiteral("grid.qml"));
        QVERIFY(window);
        QStringList lines = audit(window.get(), plan(4), QStringLiteral("grid"));
        QCOMPARE(lines, (QStringList{"I grid 300x300 items=16 hidden=0 grid=4", "W grid grid x4",
                                     "W     /Item/Rectangle (grid.qml) is 30.0 high",
                                     "W     /Item/Rectangle[1] (grid.qml) is 29.0 high",
                                     "W     /Item/Rectangle[7] (grid.qml) is 30.0 high",
                                     "W     /Item/VyBox (grid.qml) is 30.0 high"}));
        // Grid 0 turns the check off; a fractional grid is printed as is.
        lines = audit(window.get(), plan(0), QStringLiteral("grid"));
        QCOMPARE(lines, (QStringList{"I grid 300x300 items=16 hidden=0 grid=off", "I grid: clean"}));
        lines = audit(window.get(), plan(1.99), QStringLiteral("grid"));
        QCOMPARE(lines.value(0), QStringLiteral("I grid 300x300 items=16 hidden=0 grid=off"));
        lines = audit(window.get(), plan(4.5), QStringLiteral("grid"));
        QCOMPARE(lines.value(0), QStringLiteral("I grid 300x300 items=16 hidden=0 grid=4.5"));
    }

    // Eleven findings of a kind: the count, the first 8 samples and "... and
    // 3 more", for a kind counted one by one and for the grid's count.
    void elevenFindingsKeepEightSamples() {
        auto window = load(QStringLiteral("eleven.qml"));
        QVERIFY(window);
        const QStringList lines = audit(window.get(), plan(4), QStringLiteral("eleven"));
        QCOMPARE(lines.value(0), QStringLiteral("I eleven 100x400 items=13 hidden=0 grid=4"));
        QCOMPARE(lines.size(), 1 + 2 * 10);
        for (const QString kind : {"grid", "overflow"}) {
            const QStringList found = block(lines, QStringLiteral("W eleven %1 x11").arg(kind));
            QCOMPARE(found.size(), 10);
            QVERIFY2(found[1].startsWith("W     /Item/Rectangle ("), qPrintable(found[1]));
            QVERIFY2(found[8].startsWith("W     /Item/Rectangle[7] ("), qPrintable(found[8]));
            QCOMPARE(found[9], QStringLiteral("W     ... and 3 more"));
        }
        QVERIFY(lines.indexOf("W eleven grid x11") < lines.indexOf("W eleven overflow x11"));
    }

    // WCAG contrast over white: 4.5:1 for body text, 3:1 for tertiary, bold
    // 14 pt (18.67 px) and 24 px text; disabled labels are never judged;
    // effective opacity blends the text into the background; long text is
    // cut to 24 characters.
    void contrastThresholds() {
        auto window = load(QStringLiteral("contrast.qml"));
        QVERIFY(window);
        const QImage white = pattern(window->size(), qRgb(255, 255, 255));
        const QStringList lines = audit(window.get(), plan(), QStringLiteral("contrast"), QImage(), white);
        const QString on = QStringLiteral(" on #ffffff = ");
        QCOMPARE(block(lines, "W contrast contrast x6"),
                 (QStringList{
                     "W contrast contrast x6",
                     "W     /Rectangle/Column/Text[1] (contrast.qml) \"regular low\" #ff777777" + on +
                         "4.48:1, needs 4.5:1",
                     "W     /Rectangle/Column/Text[3] (contrast.qml) \"tertiary low\" #ff969696" + on +
                         "2.96:1, needs 3.0:1",
                     "W     /Rectangle/Column/Text[5] (contrast.qml) \"medium 14pt\" #ff777777" + on +
                         "4.48:1, needs 4.5:1",
                     "W     /Rectangle/Column/Text[7] (contrast.qml) \"nearly large 23px\" #ff777777" + on +
                         "4.48:1, needs 4.5:1",
                     "W     /Rectangle/Column/Item/Text (contrast.qml) \"faded\" #ffbfbfbf" + on +
                         "1.84:1, needs 4.5:1",
                     "W     /Rectangle/Column/Text[10] (contrast.qml) \"" + KLongText.left(24) +
                         "\" #ff777777" + on + "4.48:1, needs 4.5:1",
                 }));
        QVERIFY(!lines.join('\n').contains("labels had nothing readable"));
    }

    // Which colour the sampling takes for the label's 100 x 20 px area, from
    // the screen picture first and the window picture second.
    void backgroundSampling_data() {
        QTest::addColumn<QImage>("screen");
        QTest::addColumn<QImage>("own");
        QTest::addColumn<QString>("background");  // empty: nothing readable
        const QSize size(200, 100);
        const QRect area(10, 10, 100, 20);
        const QRgb white = qRgb(255, 255, 255), light = qRgb(0xee, 0xee, 0xee), pale = qRgb(0xdd, 0xdd, 0xdd);
        const QRgb clear = qRgba(0, 0, 0, 0), nearText = qRgb(0x78, 0x78, 0x78),
                   almost = qRgba(255, 255, 255, 249);
        QTest::newRow("screen only") << pattern(size, white) << QImage() << "#ffffff";
        QTest::newRow("window only") << QImage() << pattern(size, light) << "#eeeeee";
        QTest::newRow("screen before window") << pattern(size, white) << pattern(size, light) << "#ffffff";
        QTest::newRow("translucent screen, window behind")
            << pattern(size, white, area, {{almost, 1001}}) << pattern(size, light) << "#eeeeee";
        QTest::newRow("half translucent still reads")
            << pattern(size, white, area, {{clear, 1000}}) << QImage() << "#ffffff";
        QTest::newRow("glyph pixels ignored, 6 percent wins")
            << pattern(size, white, area, {{nearText, 1880}, {light, 120}}) << QImage() << "#eeeeee";
        QTest::newRow("4 percent is too little")
            << pattern(size, white, area, {{nearText, 1920}, {light, 80}}) << QImage() << "";
        QTest::newRow("most frequent wins")
            << pattern(size, white, area, {{light, 1200}, {pale, 800}}) << QImage() << "#eeeeee";
        QTest::newRow("most frequent wins, swapped")
            << pattern(size, white, area, {{light, 800}, {pale, 1200}}) << QImage() << "#dddddd";
        QImage noise(size, QImage::Format_ARGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                noise.setPixel(x, y, qRgb(x, y, 200));
        QTest::newRow("no colour covers 5 percent") << noise << QImage() << "";
        QTest::newRow("screen at twice the window's scale")
            << pattern(size * 2, white, QRect(20, 20, 200, 40), {{light, 8000}}) << QImage() << "#eeeeee";
        QTest::newRow("clipped to a small picture")
            << pattern(QSize(200, 12), light) << QImage() << "#eeeeee";
        QTest::newRow("clipped below two pixels") << pattern(QSize(200, 11), light) << QImage() << "";
        QTest::newRow("premultiplied picture")
            << pattern(size, light).convertToFormat(QImage::Format_ARGB32_Premultiplied) << QImage()
            << "#eeeeee";
    }
    void backgroundSampling() {
        QFETCH(QImage, screen);
        QFETCH(QImage, own);
        QFETCH(QString, background);
        auto window = load(QStringLiteral("label.qml"));
        QVERIFY(window);
        const QStringList lines = audit(window.get(), plan(), QStringLiteral("label"), own, screen);
        const QString text = lines.join('\n');
        if (background.isEmpty()) {
            QVERIFY2(!text.contains(" contrast x"), qPrintable(text));
            QVERIFY2(lines.contains("T 1 labels had nothing readable behind them, contrast unchecked"),
                     qPrintable(text));
        } else {
            QVERIFY2(text.contains("\"sample\" #ff777777 on " + background + " = "), qPrintable(text));
            QVERIFY(!text.contains("nothing readable"));
        }
    }

    // Over a transparent window without a screen picture no label can be
    // judged; without any picture contrast is not checked at all.
    void unreadableOverTransparent() {
        auto window = load(QStringLiteral("contrast.qml"));
        QVERIFY(window);
        QImage transparent(window->size(), QImage::Format_ARGB32_Premultiplied);
        transparent.fill(Qt::transparent);
        QStringList lines = audit(window.get(), plan(), QStringLiteral("clear"), transparent, QImage());
        QVERIFY(lines.contains("T 10 labels had nothing readable behind them, contrast unchecked"));
        QVERIFY(!lines.join('\n').contains(" contrast x"));
        lines = audit(window.get(), plan(), QStringLiteral("none"), QImage(), QImage());
        QVERIFY(!lines.join('\n').contains("nothing readable"));
        QVERIFY(!lines.join('\n').contains(" contrast x"));
    }

    // Drawn text: the glyphs' own pixels do not hide the background, at the
    // window's scale and at twice it.
    void contrastOnDrawnText() {
        auto window = load(QStringLiteral("drawn.qml"));
        QVERIFY(window);
        const QImage drawn = window->grabWindow();
        QCOMPARE(drawn.size(), window->size());
        const QStringList expected{
            "W drawn contrast x1",
            "W     /Rectangle/Text[1] (drawn.qml) \"Faint grey\" #ff999999 on #ffffff = 2.85:1, needs 4.5:1"};
        QCOMPARE(audit(window.get(), plan(), QStringLiteral("drawn"), drawn, QImage()).mid(1), expected);
        const QImage doubled = drawn.scaled(drawn.size() * 2);
        QCOMPARE(audit(window.get(), plan(), QStringLiteral("drawn"), QImage(), doubled).mid(1), expected);
    }

    // The dump: keys, rounding halves away from zero, the 64-character text
    // cut and the font description.
    void dumpRoundsAndCuts() {
        const QString dir = TrayTest::root().path() + QStringLiteral("/dump/deeper");
        auto window = load(QStringLiteral("dump.qml"));
        QVERIFY(window);
        const QStringList lines = audit(window.get(), plan(0, dir), QStringLiteral("01-dump"));
        const QString file = dir + QStringLiteral("/01-dump.mac.json");
        QCOMPARE(lines.last(), "I wrote " + file + " (5 items)");
        const QJsonObject dump = readDump(file);
        QCOMPARE(dump.keys(), (QStringList{"height", "items", "skin", "width", "window"}));
        QCOMPARE(dump.value("width").toVariant().typeId(), QMetaType::LongLong);
        const QJsonArray items = dump.value("items").toArray();
        QCOMPARE(items.size(), 5);
        const QStringList geometry{"file", "h", "opacity", "path", "type", "w", "x", "y"};
        const QJsonObject root = items[0].toObject();
        QCOMPARE(root.keys(), geometry);
        QCOMPARE(root.value("type").toString(), QStringLiteral("Item"));
        QCOMPARE(root.value("file").toString(), QStringLiteral("dump.qml"));
        const QJsonObject box = items[1].toObject();
        QCOMPARE(box.value("x").toDouble(), 12.3);
        QCOMPARE(box.value("y").toDouble(), -0.3);
        QCOMPARE(box.value("w").toDouble(), 10.8);
        QCOMPARE(box.value("h").toDouble(), 5.0);
        QCOMPARE(box.value("opacity").toDouble(), 0.25);
        const QJsonObject inner = items[2].toObject();
        QCOMPARE(inner.value("path").toString(), QStringLiteral("/Item/Rectangle/Rectangle"));
        QCOMPARE(inner.value("opacity").toDouble(), 0.063);
        const QJsonObject label = items[3].toObject();
        QCOMPARE(label.keys(),
                 (QStringList{"file", "font", "h", "opacity", "path", "text", "type", "w", "x", "y"}));
        QCOMPARE(label.value("text").toString(), KLongText.left(64));
        QCOMPARE(label.value("font").toString(), QStringLiteral("DejaVu Sans/-13/600/1.50"));
        QCOMPARE(items[4].toObject().keys(), geometry);  // empty text: neither text nor font
    }

    // A dump folder that cannot be made shows only as the warning.
    void unwritableDumpWarns() {
        const QString blocker = TrayTest::root().path() + QStringLiteral("/blocker");
        TrayTest::writeFile(blocker, "a file, not a folder");
        QQuickWindow window;
        window.resize(10, 10);
        const QStringList lines = audit(&window, plan(0, blocker + "/sub"), QStringLiteral("w"));
        QCOMPARE(lines.last(), "W could not write " + blocker + "/sub/w.mac.json");
    }

    // The options; only the last dump folder is made, and only for an audit.
    void planFromArguments_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("audit");
        QTest::addColumn<QString>("dir");
        QTest::addColumn<bool>("gallery");
        QTest::addColumn<QString>("absent");
        const QString base = TrayTest::root().path() + QStringLiteral("/plans");
        QTest::newRow("none") << QStringList{} << false << "" << false << "";
        QTest::newRow("audit") << QStringList{"--audit"} << true << "" << false << "";
        QTest::newRow("dir implies audit, later wins")
            << QStringList{"--audit-dir=" + base + "/a", "--audit-dir=" + base + "/b/c"} << true
            << base + "/b/c" << false << base + "/a";
        QTest::newRow("empty dir") << QStringList{"--audit-dir="} << true << "" << false << "";
        QTest::newRow("gallery") << QStringList{"--gallery"} << false << "" << true << "";
        QTest::newRow("case and diff ignored")
            << QStringList{"--AUDIT", "--audit-diff=" + base + "/d," + base + "/e", "--gallery=1", "audit"}
            << false << "" << false << base + "/d";
    }
    void planFromArguments() {
        QFETCH(QStringList, args);
        QFETCH(bool, audit);
        QFETCH(QString, dir);
        QFETCH(bool, gallery);
        QFETCH(QString, absent);
        SkinAudit::configure(QStringLiteral("winui"), 4);
        SkinAudit::configure(QString(), 0);  // an empty name keeps the skin; the grid always changes
        const SkinAudit::Plan p = SkinAudit::planFrom(args);
        QCOMPARE(p.audit, audit);
        QCOMPARE(p.dir, dir);
        QCOMPARE(p.gallery, gallery);
        QCOMPARE(p.skin, QStringLiteral("winui"));
        QCOMPARE(p.grid, 0.0);
        if (!dir.isEmpty()) QVERIFY(QFileInfo(dir).isDir());
        if (!absent.isEmpty()) QVERIFY(!QFileInfo::exists(absent));
    }
};

TRAY_TEST_MAIN(SkinAuditTest)
#include "SkinAuditTest.moc"
