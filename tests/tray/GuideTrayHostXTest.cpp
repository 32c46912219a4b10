// The Guide beside a real tray host: Xvfb with openbox and trayer along the
// screen's top edge, as a person starts it (no reserved strip, so the work
// area is the whole screen), at the place GUIDE_TEST_TRAYER names ("right",
// "left" or "center", one ctest entry each), over the real model, Guide.qml
// and desktop glue on Qt's OpenGL scene graph (Mesa's software rasteriser).
// Without and with a compositing manager (xcompmgr), in every picture taken
// while the Guide plays:
//
// - the status item's pixels in trayer are as they were before the Guide,
//   and the X server never has the Guide's window mapped over trayer's;
// - no pixel of the note (white, in its rows) lies in the screen's outer
//   three columns: the note moves inward by whatever of it would fall
//   outside the screen.
//
// TRAY_TEST_SHOT_DIR keeps the first picture in which the note shows whole.
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "XPeek.h"
#include "platform/shell/Process.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/XWindows.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>

#include <memory>
#include <optional>

using XDesk::spinUntil;

namespace {

constexpr QSize KScreen(1280, 800);
// How many columns at either side of the screen no note pixel may reach.
constexpr int KEdgeColumns = 3;
// The note is white on the Guide: a pixel whose every channel is at least
// this light is one of its letters or its glow. The Guide's warm light and
// the striped desktop have a darker channel.
constexpr int KWhite = 200;
// How far the note's glow reaches beyond its letters.
constexpr int KGlow = 12;

XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

std::optional<tavro_test::Child>& trayer() {
    static std::optional<tavro_test::Child> t;
    return t;
}

QString trayerPlace() {
    const QString place = qEnvironmentVariable("GUIDE_TEST_TRAYER");
    return place.isEmpty() ? QStringLiteral("right") : place;
}

void keep(const QImage& picture, const QString& name) {
    const QString dir = qEnvironmentVariable("TRAY_TEST_SHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    picture.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

bool white(QRgb c) {
    return qRed(c) >= KWhite && qGreen(c) >= KWhite && qBlue(c) >= KWhite;
}

// The note's rows on the screen: its tilted letters and their glow.
QRect noteBand(QQuickWindow* window) {
    auto* note = window->findChild<QQuickItem*>(QStringLiteral("guide.note"));
    if (!note) return QRect();
    const QRectF scene = note->mapRectToScene(QRectF(0, 0, note->width(), note->height()));
    return scene.adjusted(-KGlow, -KGlow, KGlow, KGlow).toAlignedRect().translated(window->position());
}

// White pixels of the screen's outer columns in the rows of the band.
int whiteAtTheEdges(const QImage& screen, const QRect& band) {
    int found = 0;
    for (int y = qMax(0, band.top()); y <= qMin(screen.height() - 1, band.bottom()); ++y)
        for (int i = 0; i < KEdgeColumns; ++i)
            for (const int x : {i, screen.width() - 1 - i})
                if (white(screen.pixel(x, y))) ++found;
    return found;
}

// What the X server does with the top-level windows, as xev reports the
// root window's substructure: every window made, mapped, unmapped, moved or
// resized, for the life of the object. ready() once it has seen a window of
// the test's own mapped, so nothing after that escapes it.
class RootWatch {
public:
    RootWatch() {
        mXev.setProcessChannelMode(QProcess::MergedChannels);
        mXev.start(QStringLiteral("stdbuf"), {"-oL", "xev", "-root", "-event", "substructure"});
        if (!mXev.waitForStarted(XDesk::KWaitMs)) return;
        QWindow probe;
        probe.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        probe.setGeometry(0, KScreen.height() - 1, 1, 1);
        const QString id = QStringLiteral("window 0x%1,").arg(QString::number(qulonglong(probe.winId()), 16));
        // Mapped again until xev has it: the first map may come before xev
        // listens.
        mReady = spinUntil([&] {
            probe.setVisible(!probe.isVisible());
            return QString::fromLatin1(text()).contains(QRegularExpression(
                QStringLiteral("MapNotify event[^\\n]*\\n[^\\n]*%1").arg(QRegularExpression::escape(id))));
        });
    }
    ~RootWatch() {
        mXev.terminate();
        mXev.waitForFinished(XDesk::KWaitMs);
    }
    bool ready() const { return mReady; }
    const QByteArray& text() {
        mText += mXev.readAll();
        return mText;
    }

    // Whether the window ever stood mapped over the area: each geometry it
    // had while mapped, from its creation on.
    bool everOver(unsigned long window, const QRect& area) {
        static const QRegularExpression event(QStringLiteral(
            "(\\w+Notify) event[^\\n]*\\n\\s*(?:parent|event) 0x[0-9a-f]+, window (0x[0-9a-f]+)"
            "(?:, \\((-?\\d+),(-?\\d+)\\), width (\\d+), height (\\d+))?"));
        const QString id = QStringLiteral("0x%1").arg(QString::number(qulonglong(window), 16));
        QRect at;
        bool mapped = false;
        for (auto it = event.globalMatch(QString::fromLatin1(text())); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m.captured(2) != id) continue;
            const QString kind = m.captured(1);
            if (!m.captured(3).isEmpty())
                at = QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(5).toInt(),
                           m.captured(6).toInt());
            if (kind == QLatin1String("MapNotify")) mapped = true;
            if (kind == QLatin1String("UnmapNotify")) mapped = false;
            if (mapped && at.intersects(area)) return true;
        }
        return false;
    }

private:
    QProcess mXev;
    QByteArray mText;
    bool mReady = false;
};

}  // namespace

class GuideTrayHostXTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Skin> mSkin;
    std::unique_ptr<QQmlApplicationEngine> mQml;
    std::unique_ptr<Tray> mTray;

    QQuickWindow* guide() const { return qobject_cast<QQuickWindow*>(mTray->guideWindow()); }

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), qPrintable(desktop().error));
        QVERIFY2(trayer() && trayer()->ok(), "trayer did not come up");
        // The status item's pictures come from the build's bundle.
        platform::shell::sim::setExecutablePath(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro");
        const SkinDefs::Definition* def = SkinDefs::byName(QStringLiteral("mac"));
        QVERIFY(def);
        mSkin = std::make_unique<Skin>(*def, Skin::App);
        mTray = std::make_unique<Tray>();
        mQml = std::make_unique<QQmlApplicationEngine>();
        Skins::install(mQml.get(), def->name);
        Glyphs::install(mQml.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("backend"), mTray.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("skin"), mSkin.get());
        mTray->setEngine(mQml.get());
        // As after the wizard, which turns the position memory off.
        mTray->setRememberIconPos(false);
        mTray->createIcon();
        QVERIFY(NativeHelper::itemModel().systemTray);
        // Embedded: the item lies in trayer's window.
        QVERIFY2(spinUntil([] {
                     const QRect panel = XDesk::windowWith(QStringLiteral("\\(\"panel\" \"trayer\"\\)"));
                     return NativeHelper::itemModel().visible && panel.contains(NativeHelper::iconGeometry());
                 }),
                 "the status item did not come into trayer");
    }

    void cleanupTestCase() {
        // Nothing to undo when the desktop never came up.
        if (!mTray) return;
        mTray->setGuideShow(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        NativeHelper::removeIcon();
        mTray.reset();
        mQml.reset();
    }

    void itemInSightAndNoteOnTheScreen_data() {
        QTest::addColumn<bool>("composited");
        QTest::newRow("no compositor") << false;
        QTest::newRow("xcompmgr") << true;
    }
    void itemInSightAndNoteOnTheScreen() {
        QFETCH(bool, composited);
        XPeek::StripedDesk desk(KScreen);
        QVERIFY(desk.ok());
        desk.lower();
        std::optional<XPeek::Compositor> compositor;
        if (composited) {
            compositor.emplace();
            QVERIFY(compositor->up());
        }
        QVERIFY(spinUntil([&] { return mSkin->translucent() == composited; }));
        const QRect item = NativeHelper::iconGeometry();
        QVERIFY(QRect(QPoint(), KScreen).contains(item));
        // The item as trayer shows it: its picture, not trayer's plain
        // background alone.
        QImage before;
        QVERIFY(spinUntil([&] {
            before = XPeek::settledRoot();
            return !before.isNull() && before.pixel(40, 400) == XPeek::StripedDesk::at(40);
        }));
        const QImage itemBefore = before.copy(item);
        QVERIFY2(XDesk::colourCount(itemBefore) > 4,
                 qPrintable(QString::number(XDesk::colourCount(itemBefore))));

        RootWatch watch;
        QVERIFY(watch.ready());
        mTray->setGuideShow(true);
        int pictures = 0, covered = 0, atEdge = 0;
        double noteSeen = 0;
        QImage noteShot;
        QString stage;
        unsigned long guideId = 0;
        const bool played = spinUntil(
            [&] {
                QQuickWindow* window = guide();
                if (!window) return pictures > 0;
                if (window->handle()) guideId = window->winId();
                stage = window->property("stage").toString();
                auto* note = window->findChild<QQuickItem*>(QStringLiteral("guide.note"));
                const double noteOpacity = note ? note->opacity() * window->opacity() : 0;
                const QImage now = XPeek::rootImage();
                if (now.isNull()) return false;
                ++pictures;
                if (now.copy(item) != itemBefore) ++covered;
                atEdge += whiteAtTheEdges(now, noteBand(window));
                noteSeen = qMax(noteSeen, noteOpacity);
                if (noteOpacity > 0.9 && noteShot.isNull()) noteShot = now;
                return false;
            },
            60000);
        QVERIFY2(played, qPrintable(stage));
        keep(noteShot, QStringLiteral("guide-%1-%2").arg(trayerPlace(), composited ? "xcompmgr" : "plain"));
        QVERIFY2(noteSeen > 0.9, qPrintable(QString::number(noteSeen)));
        QVERIFY(pictures >= 10);
        QCOMPARE(covered, 0);
        // Not even for a moment between two pictures.
        QVERIFY(guideId != 0);
        QVERIFY(!watch.everOver(guideId, NativeHelper::itemHolder()));
        QVERIFY2(
            atEdge == 0,
            qPrintable(
                QStringLiteral("%1 note pixels at the edges over %2 pictures").arg(atEdge).arg(pictures)));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    const QString place = trayerPlace();
    bool ready = desktop().start(KScreen.width(), KScreen.height(), {"trayer", "xcompmgr", "xwininfo"});
    if (ready) {
        // trayer at the top as a person starts it: no reserved strip.
        trayer().emplace(std::vector<std::string>{"trayer", "--edge", "top", "--align", place.toStdString(),
                                                  "--widthtype", "request", "--height", "24"});
        // Up once it holds the tray selection: an item made before would be
        // the fixed window.
        ready = XDesk::waitPlain([] { return XPeek::owned("_NET_SYSTEM_TRAY_S0"); });
        if (!ready) trayer().reset();
    } else {
        qWarning("%s", qPrintable(desktop().error));
    }
    qputenv("QT_QPA_PLATFORM", ready ? "xcb" : "offscreen");
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    GfxProbe::apply(QStringLiteral("auto"));
    Q_INIT_RESOURCE(qml);
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest::nameApplication();
        QQuickStyle::setStyle(Skins::controlsStyle(*SkinDefs::byName(QStringLiteral("mac"))));
        GuideTrayHostXTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    trayer().reset();
    desktop().stop();
    return result;
}
#include "GuideTrayHostXTest.moc"
