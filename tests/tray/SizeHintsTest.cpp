// What the tray's windows tell an X window manager of their size: the hints
// Qt writes at a device pixel ratio of 1.5 and 2 (an increment of 2 and a
// base of -2 nobody asked for) made sound for a window that keeps its own
// size and for one that does not, a window's own increment kept with its
// base no less than 0, and hints without a size left without a minimum.
// How such a window answers the sizes and places it is given: one a
// manager holds lays itself out in the size given and asks for its own
// once per pair of sizes, one out of the managers' hands (or given a size
// beyond the desktop) keeps its own and asks twice; a place asked once.
#include "TrayTestEnv.h"
#include "tray/shell/SizeHints.h"

using SizeHints::Hints;

namespace {

// The hints as Qt writes them for a window of that size at a ratio whose
// logical pixel is two device pixels after rounding.
Hints fromQt(int width, int height, int increment = 2, int base = -2) {
    Hints h;
    h.flags = SizeHints::KUserPosition | SizeHints::KUserSize | SizeHints::KWinGravity |
              SizeHints::KResizeInc | SizeHints::KBaseSize;
    h.x = 833;
    h.y = 296;
    h.width = width;
    h.height = height;
    h.widthInc = h.heightInc = increment;
    h.baseWidth = h.baseHeight = base;
    h.winGravity = 10;
    return h;
}

struct Case {
    const char* name;
    Hints written;
    SizeHints::Wish wish;
    bool minMax;     // minimum and maximum are set, to the size
    bool increment;  // an increment is set
    int baseWidth;   // the base written (only with an increment)
};

// One configure event as the window hears it: its own size, the size the
// server reports, whether a manager holds the window and whether that size
// reaches beyond the desktop; then whether Qt keeps hearing its own size
// and whether the window asks for it again.
struct Step {
    QSize own, got;
    bool managed, beyond;
    bool keepOwn, askAgain;
};

struct Sequence {
    const char* name;
    QList<Step> steps;
};

const QSize KOwn(888, 864), KWork(1912, 1026), KOther(600, 400), KHuge(65534, 65534);

const Sequence KSequences[] = {
    {"managed: laid out in the given size, asked back once",
     {{KOwn, KWork, true, false, false, true},
      {KOwn, KWork, true, false, false, false},
      {KOwn, KWork, true, false, false, false}}},
    {"managed: its own size back, then the other again asks once more",
     {{KOwn, KWork, true, false, false, true},
      {KOwn, KOwn, true, false, false, false},
      {KOwn, KWork, true, false, false, true}}},
    {"managed: a new own size asks anew",
     {{KOwn, KWork, true, false, false, true}, {KOther, KWork, true, false, false, true}}},
    {"unmanaged: keeps its own, asked back twice",
     {{KOwn, KWork, false, false, true, true},
      {KOwn, KWork, false, false, true, true},
      {KOwn, KWork, false, false, true, false}}},
    {"beyond the desktop: keeps its own, asked back twice",
     {{KOwn, KHuge, true, true, true, true},
      {KOwn, KHuge, true, true, true, true},
      {KOwn, KHuge, true, true, true, false}}},
    {"its own size: nothing to do", {{KOwn, KOwn, true, false, false, false}}},
};

}  // namespace

Q_DECLARE_METATYPE(Case)

class SizeHintsTest : public QObject {
    Q_OBJECT

private slots:
    void sound_data() {
        QTest::addColumn<Case>("c");
        const Case cases[] = {
            {"own size at 1.5: only its size", fromQt(447, 405), {true, false}, true, false, 0},
            {"own size of an odd height at 2", fromQt(596, 541), {true, false}, true, false, 0},
            {"no wish: neither increment nor base", fromQt(160, 160), {false, false}, false, false, 0},
            {"own increment: base no less than 0", fromQt(300, 200, 3, -2), {false, true}, false, true, 0},
            {"own increment and base kept", fromQt(300, 200, 4, 12), {false, true}, false, true, 12},
            {"own size wins over an increment", fromQt(300, 200, 4, 12), {true, true}, true, false, 0},
        };
        for (const Case& c : cases)
            QTest::newRow(c.name) << c;
    }
    void sound() {
        QFETCH(Case, c);
        const Hints out = SizeHints::sound(c.written, c.wish);
        // What Qt decided about the window's place stays as it wrote it.
        QCOMPARE(out.x, c.written.x);
        QCOMPARE(out.y, c.written.y);
        QCOMPARE(out.width, c.written.width);
        QCOMPARE(out.height, c.written.height);
        QCOMPARE(out.winGravity, c.written.winGravity);
        QCOMPARE(
            out.flags & (SizeHints::KUserPosition | SizeHints::KUserSize | SizeHints::KWinGravity),
            c.written.flags & (SizeHints::KUserPosition | SizeHints::KUserSize | SizeHints::KWinGravity));

        QCOMPARE(bool(out.flags & SizeHints::KMinSize), c.minMax);
        QCOMPARE(bool(out.flags & SizeHints::KMaxSize), c.minMax);
        if (c.minMax) {
            QCOMPARE(QSize(out.minWidth, out.minHeight), QSize(c.written.width, c.written.height));
            QCOMPARE(QSize(out.maxWidth, out.maxHeight), QSize(c.written.width, c.written.height));
        }
        QCOMPARE(bool(out.flags & SizeHints::KResizeInc), c.increment);
        QCOMPARE(bool(out.flags & SizeHints::KBaseSize), c.increment);
        if (c.increment) {
            QCOMPARE(out.widthInc, c.written.widthInc);
            QCOMPARE(out.baseWidth, c.baseWidth);
            QCOMPARE(out.baseHeight, c.baseWidth);
        }
    }

    // Each sequence of sizes given, step by step: what Qt hears and
    // whether the window asks again.
    void answersToTheSizesGiven() {
        for (const Sequence& sequence : KSequences) {
            SizeHints::Insistence state;
            for (int i = 0; i < sequence.steps.size(); ++i) {
                const Step& step = sequence.steps[i];
                const SizeHints::Answer a =
                    SizeHints::answer(&state, step.own, step.got, step.managed, step.beyond);
                const QByteArray where = QByteArray(sequence.name) + ", step " + QByteArray::number(i + 1);
                QVERIFY2(a.keepOwn == step.keepOwn, where.constData());
                QVERIFY2(a.askAgain == step.askAgain, where.constData());
            }
        }
    }

    // A manager that put the window elsewhere is asked for its place once;
    // the place it insists on stays; a place asked anew is asked once more.
    void placeAskedOnce() {
        SizeHints::Insisting<QPoint> state;
        const QPoint asked(684, 78), shifted(688, 108);
        QVERIFY(SizeHints::askPlaceAgain(&state, asked, shifted));
        QVERIFY(!SizeHints::askPlaceAgain(&state, asked, shifted));
        QVERIFY(!SizeHints::askPlaceAgain(&state, asked, asked));
        QVERIFY(SizeHints::askPlaceAgain(&state, QPoint(684, 48), shifted));
    }

    // Hints that carry no size (a window Qt has not sized) get no minimum
    // and maximum to keep to.
    void ownSizeWithoutASize() {
        Hints written = fromQt(0, 0);
        written.flags &= ~uint32_t(SizeHints::KUserSize);
        const Hints out = SizeHints::sound(written, {true, false});
        QVERIFY(!(out.flags & (SizeHints::KMinSize | SizeHints::KMaxSize)));
        QVERIFY(!(out.flags & (SizeHints::KResizeInc | SizeHints::KBaseSize)));
    }
};

TRAY_TEST_MAIN(SizeHintsTest)
#include "SizeHintsTest.moc"
