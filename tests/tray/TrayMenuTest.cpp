// The menu window over the real model, offscreen with the raster scene
// graph: what it shows in each server state (driven by the engine's own
// lines through the engine host), what its controls ask of the engine, its
// reported height, and a picture of every state that must have drawn
// something. TAVRO_TEST_SKIN picks the skin (mac by default);
// TAVRO_MENU_SHOTS, when set, keeps the pictures in that folder.
#include "ColourCount.h"
#include "EngineLines.h"
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "engine/audio/RemoteMicEngine.h"
#include "engine/core/StatusLines.h"
#include "engine/link/UsbDiag.h"
#include "engine/link/UsbStatus.h"
#include "platform/shell/Process.h"
#include "shared/DisplayCodec.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"
#include "tray/shell/TrayDisplay.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"
#include "tray/skins/DesktopAppearance.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSet>
#include <QSignalSpy>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

using P = Tray;

namespace {

using TrayTest::colourCount;
using TrayTest::displayLine;
using TrayTest::micInUseLine;

const QString KHostile = QStringLiteral("<font color='red'>x</font>");

QString skinName() {
    const QString name = qEnvironmentVariable("TAVRO_TEST_SKIN");
    return name.isEmpty() ? QStringLiteral("mac") : name;
}

// The engine's start line as its tray channel writes it.
QString startedLine(const QString& host, bool supported) {
    return QStringList{QStringLiteral("STARTED"),
                       QStringLiteral("192.0.2.7"),
                       QStringLiteral("5901"),
                       host,
                       supported ? QStringLiteral("1") : QStringLiteral("0"),
                       QStringLiteral("MacBookPro18,1")}
        .join(QLatin1Char('\t'));
}

QString usbLine(int fault, const char* blocker, const QString& blockerName) {
    Tavro::UsbStatus status;
    status.stage = fault ? Tavro::UsbFaulted : Tavro::UsbSearching;
    status.fault = Tavro::UsbFault(fault);
    status.blocker = blocker;
    status.blockerName = blockerName.toStdString();
    return Tavro::usbStateLine(status);
}

// What ink of colour (with its own alpha) drawn at opacity leaves on ground.
QColor over(const QColor& ground, const QColor& colour, double opacity) {
    const double a = colour.alphaF() * opacity;
    return QColor::fromRgbF(ground.redF() + (colour.redF() - ground.redF()) * a,
                            ground.greenF() + (colour.greenF() - ground.greenF()) * a,
                            ground.blueF() + (colour.blueF() - ground.blueF()) * a);
}

int colourDistance(QRgb a, const QColor& b) {
    return std::max(
        {std::abs(qRed(a) - b.red()), std::abs(qGreen(a) - b.green()), std::abs(qBlue(a) - b.blue())});
}

// The pixel of the picture inside rect that comes closest to colour, and
// how far it is.
int nearestInk(const QImage& image, const QRectF& rect, const QColor& colour) {
    int best = 255;
    const QRect area = rect.toAlignedRect().intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            best = std::min(best, colourDistance(image.pixel(x, y), colour));
    return best;
}

// The colour most pixels of the picture have: a window's ground.
QRgb mostCommon(const QImage& image) {
    QHash<QRgb, int> counts;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            ++counts[rgb.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) best = it.key(), most = it.value();
    return best;
}

// Qt's complaints about pictures it could not load ("Cannot open: …"),
// noted on their way to the log.
QStringList& missingPictures() {
    static QStringList all;
    return all;
}
// Qt's warnings about items that asked to be laid out again while being
// laid out ("Polish loop detected", "possible QQuickItem::polish() loop").
QStringList& layoutLoops() {
    static QStringList all;
    return all;
}
QtMessageHandler logHandler = nullptr;
void notePicture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("Cannot open"))) missingPictures() << message;
    if (message.contains(QLatin1String("olish loop")) || message.contains(QLatin1String("polish() loop")))
        layoutLoops() << message;
    if (logHandler) logHandler(type, context, message);
}

}  // namespace

class TrayMenuTest : public QObject {
    Q_OBJECT

    TrayContext c;  // lives as long as the process: handlers hold it by reference
    std::unique_ptr<Skin> skin;
    std::unique_ptr<DebugStore> store;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<EngineHost> host;
    std::unique_ptr<QQmlApplicationEngine> qml;
    QQuickWindow* menu = nullptr;
    QStringList sent;   // engine commands
    QStringList calls;  // engine-host operations

    // A fresh model wired to a fresh engine host, and the menu built over it
    // as start-up builds it: rootSkin for every window, menuSkin for the
    // menu (both the case's skin when not given).
    void build(Skin* rootSkin = nullptr, Skin* menuSkin = nullptr) {
        if (!rootSkin) rootSkin = skin.get();
        if (!menuSkin) menuSkin = skin.get();
        if (menu) menu->hide();
        menu = nullptr;
        qml.reset();
        tray.reset();
        host.reset();
        tray = std::make_unique<Tray>();
        host = std::make_unique<EngineHost>();
        sent.clear();
        calls.clear();
        c = TrayContext();
        c.tray = tray.get();
        c.engine = host.get();
        c.debugStore = store.get();
        c.link.send = [this](const QString& line) { sent << line; };
        c.link.start = [this] { calls << QStringLiteral("start"); };
        c.link.stop = [this] { calls << QStringLiteral("stop"); };
        c.link.restart = [this] { calls << QStringLiteral("restart"); };
        c.link.quit = [this](bool) { calls << QStringLiteral("quit"); };
        c.link.disconnectClients = [this] { calls << QStringLiteral("disconnect"); };
        c.link.running = [] { return true; };
        Wiring::connectAll(c);
        tray->createIcon();

        qml = std::make_unique<QQmlApplicationEngine>();
        Skins::install(qml.get(), skinName());
        Glyphs::install(qml.get());
        qml->rootContext()->setContextProperty(QStringLiteral("backend"), tray.get());
        qml->rootContext()->setContextProperty(QStringLiteral("debugStore"), store.get());
        qml->rootContext()->setContextProperty(QStringLiteral("skin"), rootSkin);
        auto* context = new QQmlContext(qml->rootContext(), qml.get());
        context->setContextProperty(QStringLiteral("skin"), menuSkin);
        QQmlComponent component(qml.get(), QUrl(QStringLiteral("qrc:/qml/Tray.qml")),
                                QQmlComponent::PreferSynchronous);
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        menu = qobject_cast<QQuickWindow*>(component.create(context));
        QVERIFY(menu);
        static_cast<QObject*>(menu)->setParent(context);
        tray->setEngine(qml.get());
    }
    void line(const QString& text) { host->inject(text); }

    // Every item of the menu's scene, repeated ones too (a repeater's items
    // are children in the scene, not of the repeater's object).
    QList<QQuickItem*> items() const {
        QList<QQuickItem*> all{menu->contentItem()};
        for (qsizetype i = 0; i < all.size(); ++i)
            all += all[i]->childItems();
        return all;
    }
    QQuickItem* item(const char* name) const {
        for (QQuickItem* i : items())
            if (i->objectName() == QLatin1String(name)) return i;
        return nullptr;
    }
    // The named item or, where a skin names an inner part, the nearest
    // enclosing item that has the property.
    QQuickItem* owner(const char* name, const char* property) const {
        for (QQuickItem* i = item(name); i; i = i->parentItem())
            if (i->property(property).isValid()) return i;
        return nullptr;
    }
    QVariant prop(const char* name, const char* property) const {
        QQuickItem* found = owner(name, property);
        return found ? found->property(property) : QVariant();
    }
    QRectF sceneRect(const QQuickItem* i) const {
        return i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
    }
    // The Windows-style page keeps the skin's margin on both sides: a tile
    // that runs to the window's edge has lost it.
    bool withinPage(const char* name) const { return withinPage(item(name)); }
    bool withinPage(const QQuickItem* it) const {
        const int inset = skin->property("metric").toMap()["pageInset"].toInt();
        const QRectF at = sceneRect(it);
        return at.left() >= inset - 0.5 && at.right() <= menu->width() - inset + 0.5;
    }
    // A footer button's glyph and word sit side by side inside it, never
    // one over the other.
    void glyphBesideWord(const char* name, const QString& word) {
        QTRY_VERIFY2(shown(name), name);
        settle();
        QQuickItem* button = item(name);
        const QQuickItem* glyph = nullptr;
        const QQuickItem* label = nullptr;
        QList<QQuickItem*> inside{button};
        for (qsizetype i = 0; i < inside.size(); ++i) {
            QQuickItem* part = inside[i];
            inside += part->childItems();
            if (!part->isVisible()) continue;
            if (part->property("name").toString() == QLatin1String("exit")) glyph = part;
            if (part->property("text").toString() == word) label = part;
        }
        QVERIFY2(glyph && label, name);
        // What the glyph draws may reach past its own box (a character wider
        // than its size): the drawn parts count.
        QRectF g = sceneRect(glyph);
        for (const QQuickItem* drawn : glyph->childItems())
            if (drawn->isVisible()) g |= sceneRect(drawn);
        const QRectF l = sceneRect(label), b = sceneRect(button);
        QVERIFY2(g.right() <= l.left() + 0.5,
                 qPrintable(QStringLiteral("%1: glyph ends at %2, word starts at %3")
                                .arg(QLatin1String(name))
                                .arg(g.right())
                                .arg(l.left())));
        QVERIFY2(b.contains(g) && b.contains(l), name);
    }
    bool shown(const char* name) const {
        QQuickItem* found = item(name);
        return found && found->isVisible() && found->height() > 0;
    }
    // Every text the menu shows, as written (rich text as its source).
    QStringList texts() const {
        QStringList all;
        for (QQuickItem* i : items()) {
            const QVariant text = i->property("text");
            if (i->isVisible() && text.isValid() && !text.toString().isEmpty()) all << text.toString();
        }
        return all;
    }
    // Draws the menu twice (a picture polishes the scene first), so that the
    // layouts have placed what the last change added, also after the window
    // took its new height.
    void settle() {
        for (int frame = 0; frame < 2; ++frame) {
            menu->grabWindow();
            QCoreApplication::processEvents();
        }
    }
    void click(const char* name, Qt::MouseButton button = Qt::LeftButton, qreal atX = 0.5) {
        QTRY_VERIFY2(shown(name), name);
        settle();
        QQuickItem* target = item(name);
        const QPointF at = target->mapToScene(QPointF(target->width() * atX, target->height() / 2));
        QTest::mouseClick(menu, button, {}, at.toPoint());
    }
    // Opens the menu the way the status item does and waits for it to draw.
    void open() {
        if (!menu->isVisible()) tray->setMenuShow(false);  // closed by the menu itself
        tray->setMenuShow(true);
        QTRY_VERIFY_WITH_TIMEOUT(menu->isExposed(), 3000);
    }
    void shoot(const QString& name) {
        open();
        const QImage picture = menu->grabWindow();
        QVERIFY(!picture.isNull());
        const QString folder = qEnvironmentVariable("TAVRO_MENU_SHOTS");
        if (!folder.isEmpty()) picture.save(QStringLiteral("%1/%2-%3.png").arg(folder, skinName(), name));
        QVERIFY2(colourCount(picture) > TrayTest::KFewColours,
                 qPrintable(name + QStringLiteral(": the menu drew nothing")));
    }

private slots:
    void initTestCase() {
        Q_INIT_RESOURCE(qml);
        TrayTest::startLog(TrayTest::root().path());
        logHandler = qInstallMessageHandler(notePicture);
        TrayTest::makeBundle(TrayTest::root().path() + QStringLiteral("/Orvane Mirror.app"),
                             QStringLiteral("com.halvenworks.Tavro"), QString());
        platform::shell::sim::setExecutablePath(
            (TrayTest::root().path() + QStringLiteral("/Orvane Mirror.app/Contents/MacOS/Tavro"))
                .toStdString());
        GfxProbe::apply(QStringLiteral("raster"));
        const SkinDefs::Definition* definition = SkinDefs::byName(skinName());
        QVERIFY(definition);
        const QString style = Skins::controlsStyle(*definition);
        if (!style.isEmpty()) QQuickStyle::setStyle(style);
        skin = std::make_unique<Skin>(*definition, Skin::Shell);
        store = std::make_unique<DebugStore>();
    }
    void cleanup() {
        // Closed first, so the status item's menu is not left open.
        if (tray) tray->setMenuShow(false);
        if (menu) menu->hide();
        menu = nullptr;
        qml.reset();
        tray.reset();
        host.reset();
        Settings::instance().clear();
        // No state of any case drew a picture that is not in the resources.
        const QStringList missing = std::exchange(missingPictures(), {});
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
        // Nor did any lay itself out in a loop.
        const QStringList loops = std::exchange(layoutLoops(), {});
        QVERIFY2(loops.isEmpty(), qPrintable(loops.join(QLatin1Char('\n'))));
    }

    // The system-default answer shows the computer's kind; the tablet's
    // answer turns with the tablet. Every picture loads (see cleanup).
    void resolutionPictures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("portrait");
        QTest::addColumn<QString>("computer");
        QTest::addColumn<QString>("tablet");
        QTest::newRow("laptop") << "MacBookPro18,1" << false << "qrc:/ic_macbook.png"
                                << "qrc:/ic_kx3.png";
        QTest::newRow("all-in-one, upright") << "iMac21,1" << true << "qrc:/ic_macaio.png"
                                             << "qrc:/ic_kx3_portrait.png";
        QTest::newRow("other") << "Macmini9,1" << false << "qrc:/ic_screen.png"
                               << "qrc:/ic_kx3.png";
    }
    void resolutionPictures() {
        QFETCH(QString, kind);
        QFETCH(bool, portrait);
        QFETCH(QString, computer);
        QFETCH(QString, tablet);
        Settings::instance().displayMirrorMode = true;
        build();
        line(startedLine(QStringLiteral("studio"), true).replace(QLatin1String("MacBookPro18,1"), kind));
        line(QStringLiteral("CLIENT_CONNECTED 1"));
        if (portrait) line(QStringLiteral("CLIENT_ORIENTATION 1"));
        open();
        QTRY_VERIFY(shown("tray.res.default") && shown("tray.res.kx3"));
        settle();
        // The Windows-style choice draws each answer's glyph, not its picture.
        if (skinName() != QLatin1String("mac")) return;
        QCOMPARE(prop("tray.res.default", "src").toUrl(), QUrl(computer));
        QCOMPARE(prop("tray.res.kx3", "src").toUrl(), QUrl(tablet));
    }

    // What the menu shows per state: title, status, switch, header, card,
    // display block and footer; a picture of each.
    void states_data() {
        QTest::addColumn<bool>("compat");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("has");
        QTest::addColumn<QStringList>("hasNot");
        QTest::addColumn<QStringList>("visible");
        QTest::addColumn<QStringList>("hidden");
        QTest::addColumn<int>("powerOn");  // -1: no switch
        const QStringList none;
        const QStringList card{"tray.intro", "tray.status", "tray.power", "tray.exit"};
        const QStringList display{"tray.sliders",     "tray.brightness",    "tray.display",
                                  "tray.mode.mirror", "tray.mode.separate", "tray.disconnect"};
        const QString connect = QStringLiteral("CLIENT_CONNECTED 1");
        const QString held = QStringLiteral("CLIENT_BACKLIGHT 40");

        QTest::newRow("stopped") << false << QStringList{"@stopped"}
                                 << QStringList{"Orvane Mirror", "Screen Sharing: Disabled", "Exit"}
                                 << QStringList{"Ready", "Connected", "Disconnect"}
                                 << QStringList{"tray.header", "tray.power", "tray.exit", "tray.settings"}
                                 << QStringList{"tray.status", "tray.intro", "tray.sliders", "tray.display"}
                                 << 0;
        QTest::newRow("starting") << false << QStringList{"@starting"}
                                  << QStringList{"Orvane Mirror", "Screen Sharing: Starting…"} << none
                                  << QStringList{"tray.header", "tray.power"} << QStringList{"tray.intro"}
                                  << 1;
        QTest::newRow("restarting") << false << QStringList{"@starting", "@relaunching"}
                                    << QStringList{"Screen Sharing: Restarting…"}
                                    << QStringList{"Screen Sharing: Starting…"}
                                    << QStringList{"tray.header", "tray.power"} << none << 1;
        QTest::newRow("permission") << false << QStringList{"CAP_NEEDED"}
                                    << QStringList{"Orvane Mirror", "Screen Capture Permissions Required"}
                                    << none << QStringList{"tray.header", "tray.power"}
                                    << QStringList{"tray.intro"} << 0;
        QTest::newRow("ready-beacon")
            << false << QStringList{startedLine(KHostile, true)}
            << QStringList{"Orvane Mirror", "Ready", "Exit"} << QStringList{"Screen Sharing: Disabled"}
            << card << QStringList{"tray.header", "tray.sliders", "tray.display"} << 1;
        QTest::newRow("ready-no-beacon")
            << false << QStringList{startedLine(QStringLiteral("studio"), false)} << QStringList{"Ready"}
            << none << card << QStringList{"tray.header"} << 1;
        QTest::newRow("compat") << true << QStringList{startedLine(QStringLiteral("studio"), true)}
                                << QStringList{"Tavro Server", "Ready"} << QStringList{"Orvane Mirror"}
                                << card << none << 1;
        QTest::newRow("compat-stopped")
            << true << QStringList{"@stopped"} << QStringList{"Tavro Server"} << QStringList{"Orvane Mirror"}
            << QStringList{"tray.header"} << none << 0;
        QTest::newRow("connected") << false
                                   << QStringList{startedLine(QStringLiteral("studio"), true), connect, held}
                                   << QStringList{"Orvane KX-3", "Connected", "Mode", "Disconnect"}
                                   << QStringList{"Ready", "Exit"} << display + QStringList{"tray.status"}
                                   << QStringList{"tray.power", "tray.intro", "tray.header", "tray.warmth"}
                                   << -1;
        QTest::newRow("warmth") << false
                                << QStringList{startedLine(QStringLiteral("studio"), true), connect, held,
                                               QStringLiteral("CLIENT_WARMTH 30")}
                                << QStringList{"Orvane KX-3"} << none << display + QStringList{"tray.warmth"}
                                << QStringList{"tray.power"} << -1;
        QTest::newRow("portrait") << false
                                  << QStringList{startedLine(QStringLiteral("studio"), true), connect, held,
                                                 QStringLiteral("CLIENT_ORIENTATION 1")}
                                  << QStringList{"Orvane KX-3"} << none << display
                                  << QStringList{"tray.power"} << -1;
    }
    void states() {
        QFETCH(bool, compat);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, has);
        QFETCH(QStringList, hasNot);
        QFETCH(QStringList, visible);
        QFETCH(QStringList, hidden);
        QFETCH(int, powerOn);
        Settings::instance().serverCompatibilityMode = compat;
        build();
        for (const QString& l : lines) {
            if (l == QLatin1String("@stopped"))
                emit host->stopped();
            else if (l == QLatin1String("@starting"))
                emit host->starting();
            else if (l == QLatin1String("@relaunching"))
                emit host->relaunching(2, 4000);
            else
                line(l);
        }
        open();
        const QStringList shownTexts = texts();
        for (const QString& t : has)
            QVERIFY2(shownTexts.contains(t), qPrintable(t));
        for (const QString& t : hasNot)
            QVERIFY2(!shownTexts.contains(t), qPrintable(t));
        for (const QString& name : visible)
            QTRY_VERIFY2(shown(qPrintable(name)), qPrintable(name));
        for (const QString& name : hidden)
            QVERIFY2(!shown(qPrintable(name)), qPrintable(name));
        if (powerOn >= 0) QCOMPARE(prop("tray.power", "checked").toBool(), powerOn == 1);
        shoot(QString::fromLatin1(QTest::currentDataTag()));
    }

    // A port the engine could not get is not a missing permission: the
    // status names the port, and the switch asks for the port again (the
    // engine waiting in setup mode is running, so a plain start would do
    // nothing) until the engine serves.
    void portConflictIsNotAPermission() {
        build();
        QSignalSpy starts(tray.get(), &Tray::reqStart);
        QSignalSpy retries(tray.get(), &Tray::reqRetryAfterPortConflict);
        line(QStringLiteral("PORT_CONFLICT 5901"));
        QCOMPARE(menu->property("serverState").toString(), QStringLiteral("Port 5901 Is in Use"));
        tray->startServer();
        QCOMPARE(retries.count(), 1);
        QCOMPARE(starts.count(), 0);
        line(startedLine(QStringLiteral("studio"), true));
        QCOMPARE(menu->property("serverState").toString(), QStringLiteral("Ready"));
        line(QStringLiteral("CAP_NEEDED"));
        QCOMPARE(menu->property("serverState").toString(),
                 QStringLiteral("Screen Capture Permissions Required"));
        tray->startServer();
        QCOMPARE(starts.count(), 1);
        QCOMPARE(retries.count(), 1);
    }

    // The connect card shows the engine's host name as written, never as
    // markup, whichever skin draws it.
    void hostNameIsText() {
        build();
        line(startedLine(KHostile, true));
        QQuickItem* instructions = item("introInstructions");
        QVERIFY(instructions && instructions->isVisible());
        const QString text = instructions->property("text").toString();
        QVERIFY2(text.contains(QStringLiteral("<b>&lt;font color=&#39;red&#39;&gt;x&lt;/font&gt;</b>")),
                 qPrintable(text));
        QVERIFY(!text.contains(KHostile));
    }

    // The zoom tiles per orientation: four in landscape, the two ends in
    // portrait (a bold default), and none while the tablet's own resolution
    // is off, with the section saying how to get them.
    void zoomTiles() {
        Settings::instance().displayResEnable = true;
        Settings::instance().displayMirrorMode = false;
        build();
        line(startedLine(QStringLiteral("studio"), true));
        line(QStringLiteral("CLIENT_CONNECTED 1"));
        open();
        for (const char* tile : {"tray.zoom.0", "tray.zoom.1", "tray.zoom.2", "tray.zoom.3"})
            QTRY_VERIFY2(shown(tile), tile);
        QVERIFY(!shown("tray.resolution"));  // mirror off and the tablet's resolution on
        settle();
        const bool winui = skinName() == QLatin1String("winui");
        for (const char* tile : {"tray.zoom.1", "tray.zoom.2", "tray.zoom.3"}) {
            QCOMPARE(item(tile)->width(), item("tray.zoom.0")->width());
            if (winui) QVERIFY2(withinPage(tile), tile);
        }
        QVERIFY(prop("tray.zoom.3", "bold").toBool());

        line(QStringLiteral("CLIENT_ORIENTATION 1"));
        QTRY_VERIFY(!item("tray.zoom.2"));
        QTRY_VERIFY(shown("tray.zoom.0") && shown("tray.zoom.1"));
        QCOMPARE(prop("tray.zoom.1", "content").toString(), skin->property("word").toMap()["defaultSize"]);
        QVERIFY(prop("tray.zoom.1", "bold").toBool());
        // Half the row each, whatever the captions' lengths.
        QTRY_COMPARE(owner("tray.zoom.0", "bold")->width(), owner("tray.zoom.1", "bold")->width());
        settle();
        if (winui)
            for (const char* tile : {"tray.zoom.0", "tray.zoom.1", "tray.mode.mirror", "tray.mode.separate"})
                QVERIFY2(withinPage(tile), tile);

        tray->setResEnable(0);
        QVERIFY(!shown("tray.zoom.0"));
        QVERIFY(texts().contains(QStringLiteral("To adjust text size, select Best for KX-3.")));
        QTRY_VERIFY(shown("tray.resolution"));
    }

    // The controls ask the engine and show the model: the power switch
    // starts and stops, the brand mark toggles the Debug window, a zoom tile (the checked one too) sends a
    // display request with a new id, the brightness slider sends its level, and the exit button disconnects a
    // tablet or quits.
    void controls() {
        build();
        open();
        click("tray.power");
        QCOMPARE(calls, QStringList{"start"});
        QVERIFY(!prop("tray.power", "checked").toBool());  // the model has not changed
        // The brand mark's right click closes the menu and shows the Debug
        // window; a second one hides it again.
        click("tray.brand", Qt::RightButton);
        QVERIFY(tray->debugShow());
        QTRY_VERIFY(!menu->isVisible());
        open();
        click("tray.brand", Qt::RightButton);
        QVERIFY(!tray->debugShow());
        open();
        glyphBesideWord("tray.exit", QStringLiteral("Exit"));
        click("tray.exit");
        QVERIFY(calls.contains(QStringLiteral("quit")));

        Settings::instance().displayResEnable = true;
        build();
        line(startedLine(QStringLiteral("studio"), true));
        open();
        click("tray.power");
        QCOMPARE(calls, QStringList{"stop"});
        line(QStringLiteral("CLIENT_CONNECTED 1"));
        open();  // a tablet's arrival closes the menu
        const int preset = tray->preset();
        const QByteArray tile = "tray.zoom." + QByteArray::number(preset);
        click(tile.constData());
        click(tile.constData());
        const QStringList requests = sent.filter(QRegularExpression(QStringLiteral("^DISPLAY ")));
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests[0] != requests[1]);
        click("tray.brightness", Qt::LeftButton, 0.9);
        QVERIFY2(!sent.filter(QRegularExpression(QStringLiteral("^BACKLIGHT \\d+$"))).isEmpty(),
                 qPrintable(sent.join('|')));
        glyphBesideWord("tray.disconnect", QStringLiteral("Disconnect"));
        click("tray.disconnect");
        QVERIFY(calls.contains(QStringLiteral("disconnect")));
    }

    // The brand mark's left click closes the menu, takes the Debug window
    // down and offers the recorded display events in the save dialog.
    void brandMarkExportsTheEvents() {
        build();
        store->recordDisplayTrace(QStringLiteral("DISPLAY_TRACE:1700000000000|7|helper|applied|origin=menu"));
        tray->setDebugShow(true);
        QString title;
        const QString saved = TrayTest::home() + QStringLiteral("/Downloads/brand-export.txt");
        QDir().mkpath(TrayTest::home() + QStringLiteral("/Downloads"));
        Tavro::setSaveDialogHook([&](QFileDialog* dialog) {
            title = dialog->windowTitle();
            dialog->selectFile(saved);
            static_cast<QDialog*>(dialog)->accept();
        });
        open();
        click("tray.brand");
        Tavro::setSaveDialogHook({});
        QTRY_VERIFY(!menu->isVisible());
        QVERIFY(!tray->debugShow());
        QCOMPARE(title, QStringLiteral("Share Screen-Related Logs"));
        const QString text = TrayTest::readFile(saved);
        QVERIFY2(text.startsWith(QLatin1String("DISPLAY TRANSITIONS\n")), qPrintable(text));
        QVERIFY2(text.contains(QLatin1String("  #7  helper/applied  origin=menu")), qPrintable(text));
    }

    // USB faults: a row with the fault's words for every fault, none without;
    // a blocker's name shows as written.
    void usbRow_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("blocker");
        for (int fault = 0; fault <= 8; ++fault) {
            QTest::addRow("fault %d", fault) << fault << QString();
            if (fault == Tavro::UsbBusy)
                QTest::addRow("fault %d superdisplay", fault) << fault << "superdisplay";
        }
    }
    void usbRow() {
        QFETCH(int, fault);
        QFETCH(QString, blocker);
        const QString name = QStringLiteral("<b>Display</b>");
        build();
        line(startedLine(QStringLiteral("studio"), true));
        line(usbLine(fault, blocker.toLatin1().constData(), blocker.isEmpty() ? QString() : name));
        QCOMPARE(tray->usbFault(), fault);
        const QStringList shownTexts = texts();
        if (fault == 0) {
            QVERIFY(!shownTexts.contains(QStringLiteral("Can't connect with USB")));
            return;
        }
        QQuickItem* title = nullptr;
        for (QQuickItem* i : items())
            if (i->objectName() == QLatin1String("rowTitle") && i->isVisible()) title = i;
        QVERIFY(title);
        QCOMPARE(title->property("textFormat").toInt(), 0);  // Text.PlainText
        // The Windows-style row is a card: it keeps the page's margins.
        if (skinName() == QLatin1String("winui")) {
            const QQuickItem* row = title;
            while (row && !row->property("clickable").isValid())
                row = row->parentItem();
            QVERIFY(row && withinPage(row));
        }
        if (!blocker.isEmpty()) QCOMPARE(title->property("text").toString(), "Turn off USB in " + name);
        shoot(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    }

    // The tablet's microphone in use: a quiet status line with the count of
    // apps recording (plural from two), drawn in the text colour at reduced
    // strength, in place of the microphone's fault row; without readers
    // the line goes and the fault row (no package in this bundle) is back.
    void microphoneInUse_data() {
        QTest::addColumn<int>("readers");
        QTest::addColumn<QString>("words");
        QTest::newRow("mic-one-app") << 1 << "1 app using KX-3 microphone";
        QTest::newRow("mic-two-apps") << 2 << "2 apps using KX-3 microphone";
    }
    void microphoneInUse() {
        QFETCH(int, readers);
        QFETCH(QString, words);
        build();
        line(startedLine(QStringLiteral("studio"), true));
        line(displayLine(0));
        line(QStringLiteral("CLIENT_CONNECTED 1"));
        line(QStringLiteral("CLIENT_BACKLIGHT 62"));
        line(micInUseLine(readers));
        open();
        QTRY_VERIFY(shown("tray.micUsage"));
        QCOMPARE(prop("tray.micUsage.text", "text").toString(), words);
        QCOMPARE(item("tray.micUsage")->property("words").toString(), words);
        QVERIFY(!texts().contains(tray->remoteMicSupportTitle()));
        QVERIFY(tray->remoteMicSupportNeedsAttention());  // hidden only because the microphone is in use
        settle();

        // The line's ink is the text colour at 55 % over the menu's own
        // background: close to that blend, never the full colour.
        const QImage picture = menu->grabWindow();
        const QRectF at = sceneRect(item("tray.micUsage"));
        const QColor text = skin->property("color").toMap()["text"].value<QColor>();
        const QColor ground = picture.pixelColor(int(at.left()) - 2, int(at.center().y()));
        const QColor dimmed = over(ground, text, 0.55);
        const QColor full = over(ground, text, 1.0);
        QVERIFY2(nearestInk(picture, at, dimmed) <= 12, qPrintable(dimmed.name()));
        QVERIFY2(nearestInk(picture, at, full) > 24, qPrintable(full.name()));
        QVERIFY(colourCount(picture.copy(at.toAlignedRect())) > 4);
        shoot(QString::fromLatin1(QTest::currentDataTag()));

        // Nobody records any more: the status goes, the fault row returns.
        Tavro::RemoteMicEngine::Diagnostics idle;
        line(Tavro::audioStateLine(true, std::string(), 0, idle, false));
        QTRY_VERIFY(!shown("tray.micUsage"));
        QTRY_VERIFY(texts().contains(tray->remoteMicSupportTitle()));
    }

    // The microphone's row when it needs the person: its title and sentence
    // from the support state, clickable only where the bundle can act (a
    // click starts the installation); a refusal of the engine by the audio
    // broker, once confirmed, turns a working microphone into an update.
    void microphoneRow_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("clickable");
        QTest::newRow("mic-refused-update") << 0 << true << true << "Update Orvane Microphone" << true;
        QTest::newRow("mic-did-not-load") << 6 << true << false << "Repair Orvane Microphone" << true;
        QTest::newRow("mic-restart-required")
            << 3 << true << false << "Restarting your Mac enables Orvane Microphone" << false;
        QTest::newRow("mic-not-packaged")
            << 5 << false << false << "Orvane Microphone package missing" << false;
        QTest::newRow("mic-ready") << 0 << true << false << "" << false;
    }
    void microphoneRow() {
        QFETCH(int, state);
        QFETCH(bool, packaged);
        QFETCH(bool, refused);
        QFETCH(QString, title);
        QFETCH(bool, clickable);
        build();
        tray->setBrokerRefusalConfirmMs(50);
        line(startedLine(QStringLiteral("studio"), true));
        line(displayLine(0));
        line(QStringLiteral("CLIENT_CONNECTED 1"));
        // Opening the menu inspects the package again, and this world has
        // none installed: the state under test arrives while the menu is
        // open, as an inspection made off the main thread hands it over.
        open();
        tray->applyRemoteMicSupport(state, packaged);
        if (refused) {
            Tavro::RemoteMicEngine::Diagnostics d;
            line(Tavro::audioStateLine(false, "audio broker denied", 2, d, false));
            QTRY_VERIFY(tray->remoteMicBrokerRefused());
        }
        settle();
        const QStringList shownTexts = texts();
        if (title.isEmpty()) {
            QVERIFY(!tray->remoteMicSupportNeedsAttention());
            for (const QString& t : shownTexts)
                QVERIFY2(!t.contains(QLatin1String("Orvane Microphone")), qPrintable(t));
            return;
        }
        QVERIFY2(shownTexts.contains(title), qPrintable(shownTexts.join('|')));
        QVERIFY(shownTexts.contains(tray->remoteMicSupportMessage()));
        QCOMPARE(shown("tray.remoteMic.support"), clickable);  // the id names a clickable row only
        shoot(QString::fromLatin1(QTest::currentDataTag()));
        if (!clickable) return;
        tray->clearCalls();
        click("tray.remoteMic.support");
        QVERIFY2(tray->calls().contains(QStringLiteral("installRemoteMic()")),
                 qPrintable(tray->calls().join('|')));
    }

    // Where the tablet's resolution cannot be set here, the display block
    // gives way to a route: to the system's settings with the reason, or to
    // restarting a display driver that is installed but stopped. No install
    // or update row: this system packages no display driver. The engine's
    // report arrives while the menu is open, because opening it reads the
    // display driver facts again, which here always say "supported".
    void displayRoutes_data() {
        QTest::addColumn<int>("support");
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("desc");
        const QString settings = QStringLiteral("Adjust display resolution and text size in ");
        const QString noDriver = QStringLiteral(
            "Changing resolution within the app needs the Orvane Mirror display driver, which isn't "
            "installed.");
        QTest::newRow("no-display-driver") << 1 << "tray.display.settings" << settings << noDriver;
        QTest::newRow("arm-pc")
            << 2 << "tray.display.settings" << settings
            << "Changing resolution within the app isn't available on your PC with ARM-based processor.";
        QTest::newRow("unsupported") << 3 << "tray.display.settings" << settings << noDriver;
        QTest::newRow("old-windows")
            << 5 << "tray.display.settings" << settings
            << "Changing resolution within the app isn't available on this Windows version.";
        QTest::newRow("driver-stopped") << 4 << "tray.display.repair"
                                        << "Restart the Orvane Mirror display driver"
                                        << "The display driver's installed but isn't running, which means "
                                           "resolution and text size can't be "
                                           "changed. Starting the driver needs your permission.";
    }
    void displayRoutes() {
        QFETCH(int, support);
        QFETCH(QString, row);
        QFETCH(QString, title);
        QFETCH(QString, desc);
        const QString settingsApp = skin->property("word").toMap()["settingsApp"].toString();
        if (row == QLatin1String("tray.display.settings")) title += settingsApp;
        build();
        line(startedLine(QStringLiteral("studio"), true));
        line(QStringLiteral("CLIENT_CONNECTED 1"));
        open();
        QTRY_VERIFY(shown("tray.display"));
        line(displayLine(support));
        QCOMPARE(tray->displaySupport(), support);
        const QByteArray name = row.toLatin1();
        // A row carries its id only while it can be clicked.
        QTRY_VERIFY2(shown(name.constData()), name.constData());
        QVERIFY(!shown("tray.display"));  // no mode, resolution or zoom
        for (const char* other :
             {"tray.display.settings", "tray.display.repair", "tray.display.install", "tray.display.update"})
            if (name != other) QVERIFY2(!shown(other), other);
        const QStringList shownTexts = texts();
        QVERIFY2(shownTexts.contains(title), qPrintable(shownTexts.join('|')));
        QVERIFY2(shownTexts.contains(desc), qPrintable(shownTexts.join('|')));
        settle();

        // The title is drawn in the text colour.
        QQuickItem* titleLabel = nullptr;
        for (QQuickItem* i : items())
            if (i->objectName() == QLatin1String("rowTitle") && i->isVisible() &&
                i->property("text").toString() == title)
                titleLabel = i;
        QVERIFY(titleLabel);
        const QImage picture = menu->grabWindow();
        const QColor text = skin->property("color").toMap()["text"].value<QColor>();
        const QRectF titleAt = sceneRect(titleLabel);
        const QColor ink =
            over(picture.pixelColor(int(titleAt.left()) - 2, int(titleAt.center().y())), text, 1.0);
        QVERIFY2(nearestInk(picture, titleAt, ink) <= 12, qPrintable(ink.name()));
        shoot(QString::fromLatin1(QTest::currentDataTag()));

        // Supported again: the display block is back and the route gone.
        line(displayLine(0));
        QTRY_VERIFY(shown("tray.display"));
        QVERIFY(!shown(name.constData()));
    }

    // Where the X desktop has no room for the separate display, the Mode
    // section says it is simulated, and stops saying so once it is not.
    void separateDisplaySimulated() {
        const QString said = QStringLiteral("The separate display is simulated here.");
        build();
        line(startedLine(QStringLiteral("studio"), true));
        line(QStringLiteral("CLIENT_CONNECTED 1"));
        open();
        QTRY_VERIFY(shown("tray.display"));
        QVERIFY(!texts().contains(said));
        emit host->separateDisplaySimulated(QStringLiteral("the X screen can grow to at most 1280x800"));
        QTRY_VERIFY2(texts().contains(said), qPrintable(texts().join('|')));
        shoot(QStringLiteral("separate-simulated"));
        emit host->separateDisplaySimulated(QString());
        QTRY_VERIFY(!texts().contains(said));
    }

    // The desktop's appearance file changes while the menu and Advanced are
    // open: the platform layer's theme change reaches both windows once the
    // world's poll has seen the file, and both draw in the new appearance:
    // under the winui skin both in the dark scheme; under the mac skin
    // (always dark itself) the menu with the new accent and Advanced, which
    // takes the system's colours, in the dark scheme.
    void appearanceFileReachesOpenWindows() {
        const QString file = qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/appearance.json");
        const bool winui = skinName() == QLatin1String("winui");
        TrayTest::writeFile(file, "{\"scheme\": \"light\", \"accent\": \"#0078D4\"}\n");
        const QPalette platform = QGuiApplication::palette();
        auto desktop = std::make_unique<DesktopAppearance::Follower>();
        const SkinDefs::Definition& def = *SkinDefs::byName(skinName());
        auto appSkin = std::make_unique<Skin>(def, Skin::App);
        auto shellSkin = std::make_unique<Skin>(def, Skin::Shell);
        build(appSkin.get(), shellSkin.get());
        line(startedLine(QStringLiteral("studio"), true));
        line(QStringLiteral("CLIENT_CONNECTED 1"));
        tray->setAdvShow(true);
        QQuickWindow* adv = tray->findChild<QQuickWindow*>(QStringLiteral("advanced"));
        QVERIFY(adv);
        QVERIFY(QTest::qWaitForWindowExposed(adv));
        open();
        QVERIFY(adv->isVisible());

        // When each window had the first theme change, from the file's.
        QElapsedTimer clock;
        struct ThemeCount : QObject {
            const QElapsedTimer* clock = nullptr;
            int count = 0;
            qint64 firstMs = -1;
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::ThemeChange && count++ == 0) firstMs = clock->elapsed();
                return false;
            }
        } menuThemes, advThemes;
        menuThemes.clock = advThemes.clock = &clock;
        menu->installEventFilter(&menuThemes);
        adv->installEventFilter(&advThemes);

        const QColor accent(0xFF, 0x3B, 0x30);
        const auto darkGround = [](QQuickWindow* w) { return qGray(mostCommon(w->grabWindow())) < 80; };
        const auto menuShows = [&] {
            if (winui) return darkGround(menu);
            const QImage picture = menu->grabWindow();
            return nearestInk(picture, QRectF(picture.rect()), accent) <= 12;
        };
        settle();
        QVERIFY(!menuShows());
        QVERIFY(!darkGround(adv));

        clock.start();
        TrayTest::writeFile(file, "{\"scheme\": \"dark\", \"accent\": \"#FF3B30\"}\n");
        QTRY_VERIFY_WITH_TIMEOUT(menuThemes.count > 0 && advThemes.count > 0, 5000);
        // The world's poll sees the file within 100 ms.
        qInfo("theme change reached the menu %lld ms and Advanced %lld ms after the file changed",
              menuThemes.firstMs, advThemes.firstMs);
        QVERIFY(appSkin->dark() && shellSkin->dark());
        QTRY_VERIFY_WITH_TIMEOUT(menuShows(), 2000);
        QTRY_VERIFY_WITH_TIMEOUT(darkGround(adv), 2000);
        QVERIFY(menu->isVisible() && adv->isVisible());
        menu->removeEventFilter(&menuThemes);
        adv->removeEventFilter(&advThemes);
        tray->setAdvShow(false);
        desktop.reset();
        QGuiApplication::setPalette(platform);
    }

    // The reported height follows the content: the column's implicit height,
    // raised to the skin's grid.
    void height() {
        build();
        open();
        const int grid = skin->property("metric").toMap()["grid"].toInt();
        QQuickItem* column = menu->contentItem()->childItems().last();
        const qreal content = column->implicitHeight();
        const int expected = grid > 1 ? int(std::ceil(content / grid) * grid) : int(std::ceil(content));
        QTRY_COMPARE(menu->height(), expected);
        line(startedLine(QStringLiteral("studio"), true));
        QTRY_VERIFY(menu->height() > expected);
    }
};

TRAY_TEST_MAIN(TrayMenuTest)
#include "TrayMenuTest.moc"
