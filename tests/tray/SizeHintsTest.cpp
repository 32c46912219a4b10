// What the tray's windows tell an X window manager of their size: the hints
// Qt writes at a device pixel ratio of 1.5 and 2 (an increment of 2 and a
// base of -2 nobody asked for) made sound for a window that keeps its own
// size and for one that does not, a window's own increment kept with its
// base no less than 0, and hints without a size left without a minimum.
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
