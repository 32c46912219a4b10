// The skin gallery, offscreen on the fixed 1920x1080 screen at 96 DPI: its
// place and size (as wide as the popup, its height capped at the available
// height less twice the page inset, the rest scrolling), the page timer that
// flips the states and turns the page, wrapping to the top after the last
// page, and resting while a pointer is over it; every page in both states
// audited clean by the skin audit. TAVRO_TEST_SKIN picks the skin (mac by
// default); TRAY_TEST_SHOT_DIR keeps a picture of every page in both states.
#include "../TrayTestEnv.h"
#include "AuditLog.h"
#include "QmlWindowRig.h"
#include "tray/diagnostics/SkinAudit.h"
#include "tray/skins/GfxProbe.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>

#include <cmath>
#include <vector>

using TrayTest::spinUntil;

namespace {

// The page timer's period here: 2500 ms scaled down to 50 ms.
constexpr double KFast = 0.02;
constexpr int KFastTickMs = 50;
// A window counts as still once no frame has followed for this long.
constexpr int KQuietMs = 150;
// A point of the screen away from the gallery.
constexpr QPoint KAway(1900, 1000);

// Notes the gallery's state and page offset right after each tick of its
// page timer (connected after the window's own handler, so it runs after it).
class PageTurns : public QObject {
    Q_OBJECT
public:
    struct Turn {
        bool alt;
        qreal offset;
        qreal content;
    };
    std::vector<Turn> seen;

    PageTurns(QObject* window, QObject* page, QObject* timer) : mWindow(window), mPage(page) {
        connect(timer, SIGNAL(triggered()), this, SLOT(note()));
    }

private slots:
    void note() {
        seen.push_back({mWindow->property("alt").toBool(), mPage->property("contentY").toReal(),
                        mPage->property("contentHeight").toReal()});
    }

private:
    QObject* mWindow;
    QObject* mPage;
};

}  // namespace

class GalleryTest : public QObject {
    Q_OBJECT

    struct Gallery {
        TrayTest::QmlWindowRig qml;
        QQuickWindow* win = nullptr;

        explicit Gallery(double timeScale) {
            // The pointer rests far from the gallery unless a case moves it.
            QCursor::setPos(KAway);
            win = qml.build(QStringLiteral("Gallery"), {{QStringLiteral("timeScale"), timeScale}});
            if (win && !QTest::qWaitForWindowExposed(win)) win = nullptr;
        }
        QQuickItem* page() const { return qml.item("gallery.page"); }
        QObject* timer() const { return qml.object("gallery.pageTimer"); }
        bool alt() const { return win->property("alt").toBool(); }
        qreal offset() const { return page()->property("contentY").toReal(); }
        qreal contentHeight() const { return page()->property("contentHeight").toReal(); }
        int metric(const char* name) const {
            return qml.skin()->property("metric").toMap().value(QLatin1String(name)).toInt();
        }
        // Waits until the window is drawn and still: a frame has come (the
        // layouts are polished before it) and no other has followed for
        // KQuietMs, so the skin's colour animations have ended.
        bool settle() {
            QSignalSpy frames(win, &QQuickWindow::frameSwapped);
            win->update();
            QElapsedTimer sinceLast;
            qsizetype seen = 0;
            return spinUntil([&] {
                if (frames.size() != seen) {
                    seen = frames.size();
                    sinceLast.start();
                }
                return seen > 0 && sinceLast.elapsed() >= KQuietMs;
            });
        }
    };

private slots:
    void initTestCase() { AuditTest::startLog(); }

    void placeAndSize() {
        Gallery g(1);
        QVERIFY(g.win);
        QCOMPARE(g.win->title(), QStringLiteral("Skin gallery"));
        QCOMPARE(g.win->frameGeometry().topLeft(), QPoint(0, 0));
        QCOMPARE(g.win->width(), g.metric("popupWidth"));
        QVERIFY(!g.alt());
        const int inset = g.metric("pageInset");
        const int cap = g.win->screen()->availableGeometry().height() - 2 * inset;
        // Every component in both states is taller than a 1080-pixel
        // screen, so the cap holds and the rest scrolls.
        QVERIFY2(g.contentHeight() > cap, qPrintable(QString::number(g.contentHeight())));
        QCOMPARE(g.win->height(), cap);
        QCOMPARE(g.page()->height(), qreal(cap));
        QCOMPARE(g.page()->property("contentWidth").toReal(), qreal(g.win->width()));
        QCOMPARE(g.win->color(), g.qml.skin()->property("color").toMap().value("surface").value<QColor>());
    }

    // Each tick flips the states and turns one page; the tick after the
    // last page goes back to the top.
    void pagesAndWraps() {
        Gallery g(KFast);
        QVERIFY(g.win);
        const qreal step = g.page()->height();
        const int pages = int(std::ceil(g.contentHeight() / step));
        QVERIFY(pages >= 2);
        // The states and the offset as each tick leaves them.
        PageTurns turns(g.win, g.page(), g.timer());
        QVERIFY(spinUntil([&] { return int(turns.seen.size()) >= pages + 1; }));
        const std::vector<PageTurns::Turn>& ticks = turns.seen;
        for (size_t i = 0; i < ticks.size(); ++i)
            QVERIFY2(ticks[i].alt == (i % 2 == 0), qPrintable(QString::number(i)));
        // The first tick turns one page down from the top.
        QCOMPARE(ticks[0].offset, step);
        // The page goes back to the top within one tick per page, and only
        // from the last page (where one more page reaches past the content).
        size_t top = 0;
        while (top < ticks.size() && ticks[top].offset != 0)
            ++top;
        QVERIFY2(top >= 1 && top < size_t(pages + 1), qPrintable(QString::number(top)));
        QVERIFY(ticks[top - 1].offset + step >= ticks[top - 1].content - 0.5);
        for (size_t i = 1; i < top; ++i)
            QVERIFY(ticks[i].offset > ticks[i - 1].offset);
    }

    // A pointer over the page holds the states and the page still; once it
    // leaves, the ticks go on.
    void holdsWhileHovered() {
        Gallery g(KFast);
        QVERIFY(g.win);
        QSignalSpy flips(g.win, SIGNAL(altChanged()));
        QVERIFY(spinUntil([&] { return flips.count() >= 1; }));
        QCursor::setPos(g.win->mapToGlobal(QPoint(g.win->width() / 2, g.win->height() / 2)));
        QVERIFY(spinUntil([&] { return !g.timer()->property("running").toBool(); }));
        const bool alt = g.alt();
        const int seen = int(flips.count());
        // Ten periods of the scaled timer with the pointer resting.
        QTest::qWait(10 * KFastTickMs);
        QCOMPARE(int(flips.count()), seen);
        QCOMPARE(g.alt(), alt);
        QCursor::setPos(KAway);
        QVERIFY(spinUntil([&] { return flips.count() > seen; }));
    }

    // A flat button has no face of its own: its label, enabled, reads on
    // the gallery's surface (the audit cannot tell a label from a surface
    // of nearly its own colour, so this is checked from the colours).
    void flatLabelReadsOnTheSurface() {
        Gallery g(1);
        QVERIFY(g.win);
        int seen = 0;
        for (QQuickItem* button : g.win->findChildren<QQuickItem*>()) {
            if (!button->inherits("QQuickAbstractButton") || !button->property("flat").toBool() ||
                button->property("text").toString() != QLatin1String("Subtle") || !button->isEnabled())
                continue;
            const QColor ink = button->property("ink").value<QColor>();
            QVERIFY2(SkinAudit::contrast(ink.rgb(), ink.alphaF(), g.win->color().rgb()) >= 4.5,
                     qPrintable(ink.name(QColor::HexArgb) + QStringLiteral(" on ") + g.win->color().name()));
            ++seen;
        }
        QCOMPARE(seen, 1);
    }

    // Every page in both states, pictured and audited: clean, so every
    // component fits the popup's width in both of its states and every
    // label reads against what is behind it. One finding is the desktop's
    // rather than a component's: the accent button's label is the skin's
    // text-on-accent on the desktop's accent (white on Qt's own highlight
    // here, where the world names no accent, as it is white on the
    // system blue on a Mac); that one is told apart by its two colours.
    void auditedClean() {
        Gallery g(1);
        QVERIFY(g.win);
        g.timer()->setProperty("running", false);
        const QString skin = TrayTest::testSkinName();
        SkinAudit::configure(skin, g.metric("grid"));
        const SkinAudit::Plan plan = SkinAudit::planFrom({QStringLiteral("--audit")});
        const QVariantMap colours = g.qml.skin()->property("color").toMap();
        const QString accentPair =
            QStringLiteral("\"Accent\" %1 on %2 = ")
                .arg(colours.value("textOnAccent").value<QColor>().name(QColor::HexArgb),
                     colours.value("accent").value<QColor>().name());
        QStringList faults;
        for (bool alt : {false, true}) {
            g.win->setProperty("alt", alt);
            for (int page = 0; page * g.page()->height() < g.contentHeight(); ++page) {
                g.page()->setProperty("contentY", page * g.page()->height());
                QVERIFY(g.settle());
                const QString name =
                    QStringLiteral("gallery-%1-%2-%3").arg(skin, alt ? "alt" : "rest").arg(page + 1);
                const QImage picture = g.win->grabWindow();
                QVERIFY(!picture.isNull());
                TrayTest::keepPicture(g.win, name);
                const QStringList lines =
                    AuditTest::auditLines([&] { SkinAudit::inspect(g.win, picture, QImage(), name, plan); });
                const QString sized =
                    QStringLiteral("I %1 %2x%3 ").arg(name).arg(g.win->width()).arg(g.win->height());
                const QStringList warnings = lines.filter(QRegularExpression(QStringLiteral("^W ")));
                const bool accentOnly = warnings.size() == 2 &&
                                        warnings[0] == QStringLiteral("W %1 contrast x1").arg(name) &&
                                        warnings[1].contains(QStringLiteral("(VyButton.qml) ") + accentPair);
                const bool clean =
                    warnings.isEmpty() && lines.contains(QStringLiteral("I %1: clean").arg(name));
                if (lines.filter(sized).size() != 1 || !(clean || accentOnly))
                    faults << lines.filter(QRegularExpression(QStringLiteral("^[IW] ")));
            }
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }
};

// The fixed screen the audits are reproducible on.
int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    GfxProbe::apply(QStringLiteral("raster"));
    const QString config = TrayTest::root().path() + QStringLiteral("/screens.json");
    TrayTest::writeFile(config,
                        R"({"screens": [{"name": "fixed", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                  "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    Q_INIT_RESOURCE(qml);
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    TrayTest::useTestSkinStyle();
    GalleryTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "GalleryTest.moc"
