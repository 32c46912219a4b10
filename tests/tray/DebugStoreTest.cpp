// The debug store: snapshot, trace and capture lines as their writers print
// them (and broken ones), the window's properties, browsing while new
// snapshots arrive at the 500 limit, and the export through the save dialog
// against a committed text.
#include "TrayTestEnv.h"
#include "diagnostics/SnapshotLines.h"
#include "shared/DebugEvent.h"
#include "tests/support/FuzzSeed.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/shell/TrayDisplay.h"

#include <QFileDialog>
#include <QRegularExpression>
#include <QSignalSpy>

#include <ctime>

namespace {

using TrayTest::snapshotLine;

constexpr qint64 KMs = TrayTest::KSnapshotMs;

// A display of no vendor: the expected texts below are written for that.
VyScreen::Display display(uint32_t id) {
    return TrayTest::snapshotDisplay(id, 0);
}

// A display field of the line format with only the 14 required values.
QString shortRecord(uint32_t id) {
    // The values start with id, serial, pixel width and height, point width and height, and scale;
    // the tenth is the active flag and the last the label. Vendor, model, online, refresh rate,
    // position and uuid would follow and are left out.
    return QStringLiteral("%1,11,1920,1080,1920,1080,1,0,0,1,0,0,0,short").arg(id);
}

}  // namespace

// Each case builds a store of its own, feeds it text lines and reads the result back through the
// getters, so no events pass from one case to the next. What cases do share is the process: the
// time zone, the save dialog hook and the Downloads folder, which is why hooks are cleared and
// exported files removed. A slot ending in _data supplies the rows for the slot of the same name.
class DebugStoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Times are shown in local time; the expected texts are written for UTC.
        qputenv("TZ", "UTC");
        ::tzset();
        QCoreApplication::setApplicationVersion(QStringLiteral("26.11.17"));
    }

    void startsEmpty() {
        DebugStore store;
        // -1 stands for having no event at all; the first stored event gets index 0.
        QCOMPARE(store.eventIndex(), -1);
        QCOMPARE(store.eventCount(), 0);
        // Latest mode holds from the start, so the first event becomes the current one without a
        // call to goLatest.
        QVERIFY(store.latestMode());
        QCOMPARE(store.timestamp(), QStringLiteral("--:--:--"));
        QCOMPARE(store.sourceFn(), QStringLiteral("--"));
        QCOMPARE(store.screenCount(), 0);
        QVERIFY(store.allScreenLines().isEmpty());
        QVERIFY(store.curVScreenLines().isEmpty());
        QVERIFY(store.captureLines().isEmpty());
        QVERIFY(store.displayTraceLines().isEmpty());
        QVERIFY(store.screenIDs().isEmpty());
    }

    // Which lines make an event and which displays it keeps, in id order.
    void snapshotLines_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QVariantList>("ids");
        const QString r1 = shortRecord(1), r2 = shortRecord(2), r3 = shortRecord(3);
        // The four fields are label, time in milliseconds, display count and subject; display
        // records follow, one per further field. An event without displays is still an event.
        QTest::newRow("four fields, no displays") << "DEBUG_EVENT:idle|5|0|0" << true << QVariantList{};
        QTest::newRow("three fields") << "DEBUG_EVENT:idle|5|0" << false << QVariantList{};
        QTest::newRow("tag in lower case") << "debug_event:idle|5|0|0" << false << QVariantList{};
        QTest::newRow("tag not at the start") << " DEBUG_EVENT:idle|5|0|0" << false << QVariantList{};
        // The count caps the records: the third one is there but not read. In the next row the
        // count asks for more than the line holds, and the two records present are kept.
        QTest::newRow("count 2, three records")
            << "DEBUG_EVENT:a|5|2|0|" + r1 + "|" + r2 + "|" + r3 << true << QVariantList{1u, 2u};
        QTest::newRow("count 3, two records")
            << "DEBUG_EVENT:a|5|3|0|" + r1 + "|" + r2 << true << QVariantList{1u, 2u};
        // A negative count, like the unreadable one in the next row, keeps no display, although a
        // good record follows. The event itself is still stored.
        QTest::newRow("negative count") << "DEBUG_EVENT:a|5|-1|0|" + r1 << true << QVariantList{};
        QTest::newRow("count not a number") << "DEBUG_EVENT:a|5|two|0|" + r1 << true << QVariantList{};
        // One value short of the 14 required drops that record alone; the good one behind it
        // stays.
        QTest::newRow("13 values skipped")
            << "DEBUG_EVENT:a|5|2|0|1,11,1920,1080,1920,1080,1,0,0,1,0,0,0|" + r2 << true << QVariantList{2u};
        // The two bars in a row leave an empty field between the subject and the second record,
        // and it is skipped like any record that is too short.
        QTest::newRow("empty record skipped") << "DEBUG_EVENT:a|5|2|0||" + r2 << true << QVariantList{2u};
        QTest::newRow("ids 5, 1, 3") << "DEBUG_EVENT:a|5|3|0|" + shortRecord(5) + "|" + r1 + "|" + r3 << true
                                     << QVariantList{1u, 3u, 5u};
        QString many = QStringLiteral("DEBUG_EVENT:a|5|40|0");
        QVariantList manyIds;
        // The records are appended from 40 down to 1 while prepending builds the expected list
        // from 1 up to 40. The unsigned counter stops at 0, before it could wrap.
        for (uint id = 40; id >= 1; --id) {
            many += "|" + shortRecord(id);
            manyIds.prepend(id);
        }
        QTest::newRow("40 displays, descending") << many << true << manyIds;
        // Read as a signed number, 4294967295 would be -1 and sort in front of 1.
        QTest::newRow("ids sorted unsigned")
            << "DEBUG_EVENT:a|5|2|0|" + shortRecord(4294967295u) + "|" + shortRecord(1) << true
            << QVariantList{1u, 4294967295u};
        // 4294967296 is one more than 32 bits hold. The record is kept under id 0, so it sorts in
        // front of 9 although it came second.
        QTest::newRow("id past 32 bits reads 0")
            << "DEBUG_EVENT:a|5|2|0|" + shortRecord(9) + "|4294967296,1,1,1,1,1,1,0,0,1,0,0,0,x" << true
            << QVariantList{0u, 9u};
    }
    void snapshotLines() {
        QFETCH(QString, line);
        QFETCH(bool, stored);
        QFETCH(QVariantList, ids);
        DebugStore store;
        QSignalSpy changed(&store, &DebugStore::changed);
        store.recordFromLine(line);
        QCOMPARE(store.eventCount(), stored ? 1 : 0);
        // A stored line signals exactly once, and a rejected one must not make the window refresh.
        QCOMPARE(changed.size(), stored ? 1 : 0);
        QCOMPARE(store.eventIndex(), stored ? 0 : -1);
        QCOMPARE(store.screenIDs(), ids);
        QCOMPARE(store.screenCount(), int(ids.size()));
        QCOMPARE(store.allScreenLines().size(), ids.size());
    }

    // The lines of one display, and what a record of only the required
    // values leaves at zero.
    void screenLines_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<uint>("subject");
        QTest::addColumn<QStringList>("lines");
        // The subject, 4 here, equals the record's id, which gives the [cap] mark. The two flags
        // after the scale give int and main.
        QTest::newRow("captured built-in main display")
            << "4,77,2880,1800,1440,900,2,1,1,1,1,0,0,enumerate,1552,41234,1,59.94,0,-900,ABC-1" << 4u
            << QStringList{"id #4 <77> [cap] int main",
                           "found enumerate()",
                           "w 2880 (1440 pt)",
                           "h 1800 (900 pt)",
                           "hidpi 2.0",
                           "hz 59.94 at 0,-900",
                           "identity ABC-1"};
        QTest::newRow("only the required values")
            << "6,0,1920,1080,1920,1080,1,0,0,1,0,0,0,cg" << 0u
            << QStringList{"id #6 <0>",        "found cg()", "w 1920 (1920 pt)",
                           "h 1080 (1080 pt)", "hidpi 1.0",  "hz ??? at 0,0"};
        QTest::newRow("another display captured, no scale, empty label")
            << "6,1,10,20,30,40,0,0,0,1,0,0,0,,1,2,1,0,5,6," << 9u
            << QStringList{"id #6 <1>",    "found ?()", "w 10 (30 pt)",
                           "h 20 (40 pt)", "hidpi ???", "hz ??? at 5,6"};
        // The mirror set flag is 1 but the mirrored id is 0, and that is written as self. With the
        // flag at 0, as in the rows above, there is no mirrorof line.
        QTest::newRow("in a mirror set, mirroring nothing")
            << "2,1,10,20,30,40,1.5,0,0,1,0,1,0,m,1,2,1,120,0,0,U" << 0u
            << QStringList{"id #2 <1>", "found m()",        "w 10 (30 pt)", "h 20 (40 pt)",
                           "hidpi 1.5", "hz 120.00 at 0,0", "identity U",   "mirrorof self"};
        QTest::newRow("mirroring display 3")
            << "2,1,10,20,30,40,1,0,0,1,0,1,3,m" << 0u
            << QStringList{"id #2 <1>", "found m()",     "w 10 (30 pt)", "h 20 (40 pt)",
                           "hidpi 1.0", "hz ??? at 0,0", "mirrorof 3"};
        QTest::newRow("bad numbers read 0")
            << "7,x,2147483648,-2147483648,5x,1e3,nan,yes,true,1,1,0,0,l,505x,4294967296,01,inf,-0,1.5," << 0u
            << QStringList{"id #7 <0>", "found l()",    "w 0 (0 pt)", "h -2147483648 (0 pt)",
                           "hidpi ???", "hz ??? at 0,0"};
    }
    void screenLines() {
        QFETCH(QString, record);
        QFETCH(uint, subject);
        QFETCH(QStringList, lines);
        DebugStore store;
        store.recordFromLine(QStringLiteral("DEBUG_EVENT:t|5|1|%1|%2").arg(subject).arg(record));
        // The property is a list with one entry per display, each entry being that display's list
        // of lines; the braces wrap the expected lines as the single entry.
        QCOMPARE(store.allScreenLines(), QVariantList{lines});
    }

    void requiredValuesOnlyLeaveTheRestZero() {
        DebugStore store;
        store.recordFromLine("DEBUG_EVENT:t|5|1|0|" + shortRecord(6));
        const DebugStore::ScreenInfo& s = store.events().front().screens.front();
        QCOMPARE(s.vendor, 0u);
        QCOMPARE(s.model, 0u);
        QVERIFY(!s.online);
        QCOMPARE(s.refreshHz, 0.0);
        QVERIFY(s.uuid.isEmpty());
        // Active is one of the 14 required values and online is not, so a short record reads as
        // active but not online.
        QVERIFY(s.active);
    }

    // The virtual display's lines from a whole snapshot as the helper writes it.
    void virtualDisplayLines_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("lines");
        // These displays are changed step by step between the rows. Each row formats its line at
        // once, so a change affects only the rows after it, and the order of the statements
        // matters.
        VyScreen::Display builtin = display(1), virt = display(3), external = display(2), other = display(5);
        // Vendor 505 is what sets display 3 apart from the others, which have vendor 0; the lines
        // expected in these rows describe the display with that vendor.
        virt.vendor = 505;
        virt.hidpi = true;
        virt.pixelW = 3168;
        virt.pixelH = 2368;
        virt.width = 1584;
        virt.height = 1184;
        QTest::newRow("no virtual display") << snapshotLine("s", KMs, {builtin, external}) << QStringList{};
        QTest::newRow("standing alone") << snapshotLine("s", KMs, {builtin, virt})
                                        << QStringList{"id #3 <7003>", "mirroring no", "w 3168 (1584 pt)",
                                                       "h 2368 (1184 pt)", "hidpi yes"};
        // From here the virtual display is in a mirror set but mirrors nothing itself: displays 2
        // and 5 name it as their source.
        virt.inMirrorSet = true;
        external.inMirrorSet = true;
        external.mirrorsDisplay = 3;
        other.inMirrorSet = true;
        other.mirrorsDisplay = 3;
        // The snapshot lists display 5 first, yet the mirroringto line names 2 before 5, in id
        // order.
        QTest::newRow("mirrored by two")
            << snapshotLine("s", KMs, {other, virt, builtin, external})
            << QStringList{"id #3 <7003>",     "mirroring yes",    "mirroringto 2, 5",
                           "w 3168 (1584 pt)", "h 2368 (1184 pt)", "hidpi yes"};
        VyScreen::Display mirroring = virt;
        mirroring.mirrorsDisplay = 1;
        // The pixel size is still twice the point size, so the expected "hidpi no" shows that the
        // line follows the flag and is not worked out from the sizes.
        mirroring.hidpi = false;
        QTest::newRow("mirroring the built-in display")
            << snapshotLine("s", KMs, {builtin, mirroring})
            << QStringList{"id #3 <7003>",     "mirroring yes",    "mirrorof 1",
                           "w 3168 (1584 pt)", "h 2368 (1184 pt)", "hidpi no"};
        // A display that gives its own id as the one it mirrors gets neither a mirrorof nor a
        // mirroringto line, though it still counts as mirroring.
        VyScreen::Display self = virt;
        self.mirrorsDisplay = 3;
        QTest::newRow("naming itself") << snapshotLine("s", KMs, {self})
                                       << QStringList{"id #3 <7003>", "mirroring yes", "w 3168 (1584 pt)",
                                                      "h 2368 (1184 pt)", "hidpi yes"};
    }
    void virtualDisplayLines() {
        QFETCH(QString, line);
        QFETCH(QStringList, lines);
        DebugStore store;
        store.recordFromLine(line);
        QCOMPARE(store.curVScreenLines(), lines);
        // The row "no virtual display" gets here too: the event is stored with its time and label
        // even when there are no lines for a virtual display.
        QCOMPARE(store.timestamp(), QStringLiteral("16:00:00.123"));
        QCOMPARE(store.sourceFn(), QStringLiteral("s"));
    }

    // The live capture state, the copy each event keeps, and which one the
    // window shows.
    void captureState() {
        DebugStore store;
        QSignalSpy changed(&store, &DebugStore::changed);
        store.updateCaptureSurface(QStringLiteral("1920x1080|frame=7|display=0"));
        QVERIFY2(store.captureLines().isEmpty(), "no display ids yet, surface or not");
        // A line with only these two fields does not set the display id: had 4 been taken over,
        // there would be lines to show.
        store.updateCaptureInfo(QStringLiteral("cgStopped|4"));
        QVERIFY(store.captureLines().isEmpty());
        QCOMPARE(changed.size(), 1);

        // The line gives operation, display, target, stream size, scale and frames. It carries no
        // surface size, so the 1920x1080 from the earlier surface line stays, while the frame
        // count goes from 7 to 120.
        store.updateCaptureInfo(QStringLiteral("open|4|5|1440x900|2|120"));
        const QStringList opened{"display #4",        "target #5",  "stream 1440x900", "scale 2.0",
                                 "surface 1920x1080", "frames 120", "last open"};
        QCOMPARE(store.captureLines(), opened);
        store.recordFromLine("DEBUG_EVENT:first|5|1|4|" + shortRecord(4));
        // A surface line replaces the size, the frame count and the display id and passes over the
        // field it does not know. Target, stream and scale stay as the open line left them, and
        // the short cgStopped line after it does not change the last operation.
        store.updateCaptureSurface(QStringLiteral("1280x800|frame=9|display=3|other=1"));
        store.updateCaptureInfo(QStringLiteral("cgStopped|3"));
        const QStringList live{"display #3",       "target #5", "stream 1440x900", "scale 2.0",
                               "surface 1280x800", "frames 9",  "last open"};
        // The only event so far was recorded with the opened state, so seeing the new values here
        // proves that the newest position shows the live state and not the event's copy.
        QCOMPARE(store.captureLines(), live);
        store.recordFromLine("DEBUG_EVENT:second|6|1|4|" + shortRecord(4));
        store.stepBack();
        QCOMPARE(store.captureLines(), opened);  // the first event's copy
        store.stepFwd();
        QCOMPARE(store.captureLines(), live);

        // Bad fields read 0; the surface line without a size keeps the size.
        store.updateCaptureInfo(QStringLiteral("rebuild|-1|6||1.5|18446744073709551616"));
        store.updateCaptureSurface(QStringLiteral("wide|frame=x"));
        // The display reads 0 because -1 is not a valid id, and still the lines are shown, since
        // target 6 is set. The empty stream size leaves its line blank after the word. The frame
        // count had 2 to the power of 64, one more than 64 bits hold, and then x, and both read 0.
        QCOMPARE(store.captureLines(), (QStringList{"display #0", "target #6", "stream ", "scale 1.5",
                                                    "surface 1280x800", "frames 0", "last rebuild"}));
        QCOMPARE(store.capture().surfaceWidth, 1280u);
    }

    void captureSurfaceFields() {
        DebugStore store;
        store.updateCaptureSurface(QStringLiteral("1920x1080|frame=7|display=3"));
        QCOMPARE(store.capture().surfaceWidth, 1920u);
        QCOMPARE(store.capture().surfaceHeight, 1080u);
        QCOMPARE(store.capture().frames, quint64(7));
        QCOMPARE(store.capture().displayID, 3u);
        // A surface line with a display id is enough for the lines to appear. What only the info
        // line can give shows as 0 or stays blank.
        QCOMPARE(store.captureLines(), (QStringList{"display #3", "target #0", "stream ", "scale 0.0",
                                                    "surface 1920x1080", "frames 7", "last "}));
    }

    // Browsing stays on its event while new ones arrive at the limit; live
    // mode follows the newest.
    void browsingAtTheLimit() {
        DebugStore store;
        for (int i = 1; i <= DebugStore::KKeptEvents; ++i)
            store.recordFromLine(QStringLiteral("DEBUG_EVENT:event %1|%1|0|0").arg(i));
        QCOMPARE(store.eventCount(), 500);
        // Event n sits at index n - 1 while nothing has been dropped, so the newest of 500 is at
        // 499.
        QCOMPARE(store.eventIndex(), 499);
        QSignalSpy changed(&store, &DebugStore::changed);
        // Ends on index 9, which holds event 10.
        while (store.eventIndex() > 9)
            store.stepBack();
        QVERIFY(!store.latestMode());
        QCOMPARE(store.sourceFn(), QStringLiteral("event 10"));
        changed.clear();

        store.recordFromLine(QStringLiteral("DEBUG_EVENT:event 501|501|0|0"));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(store.eventCount(), 500);
        // Event 501 pushes out event 1 and the rest move down by one place. The index has to go
        // from 9 to 8 to stay on event 10; left at 9 it would show event 11.
        QCOMPARE(store.eventIndex(), 8);
        QCOMPARE(store.sourceFn(), QStringLiteral("event 10"));
        QCOMPARE(store.events().front().sourceFn, QStringLiteral("event 2"));

        store.goLatest();
        QVERIFY(store.latestMode());
        store.recordFromLine(QStringLiteral("DEBUG_EVENT:event 502|502|0|0"));
        // Back in latest mode the index points at the end again. Event 502 has pushed out event 2,
        // so event 3 is now the oldest.
        QCOMPARE(store.eventIndex(), 499);
        QCOMPARE(store.sourceFn(), QStringLiteral("event 502"));

        // Browsing the oldest: it goes, and the index stays 0.
        while (store.eventIndex() > 0)
            store.stepBack();
        // The event on show, number 3, is the one dropped here. The index cannot go below 0, so
        // the view moves to event 4, the oldest one left.
        store.recordFromLine(QStringLiteral("DEBUG_EVENT:event 503|503|0|0"));
        QCOMPARE(store.eventIndex(), 0);
        QCOMPARE(store.sourceFn(), QStringLiteral("event 4"));
    }

    void navigation() {
        DebugStore store;
        QSignalSpy changed(&store, &DebugStore::changed);
        // The three moves are harmless on an empty store and stay silent.
        store.stepBack();
        store.stepFwd();
        store.goLatest();
        QCOMPARE(changed.size(), 0);  // nothing to move to

        for (int i = 1; i <= 3; ++i)
            store.recordFromLine(QStringLiteral("DEBUG_EVENT:e%1|%1|0|0").arg(i));
        changed.clear();
        store.stepFwd();  // already the newest
        QCOMPARE(changed.size(), 0);
        store.stepBack();
        store.stepBack();
        QCOMPARE(store.eventIndex(), 0);
        QVERIFY(!store.latestMode());
        // A step past either end changes nothing and sends no signal, so the count of changes
        // stays at the two real steps.
        store.stepBack();  // already the oldest
        QCOMPARE(changed.size(), 2);
        store.stepFwd();
        QCOMPARE(store.eventIndex(), 1);
        QVERIFY(!store.latestMode());
        // Stepping onto the newest event turns latest mode back on by itself; goLatest is not
        // needed for that.
        store.stepFwd();  // from the second-newest onto the newest
        QCOMPARE(store.eventIndex(), 2);
        QVERIFY(store.latestMode());
        store.stepBack();
        store.goLatest();
        QCOMPARE(store.eventIndex(), 2);
        QVERIFY(store.latestMode());
        // Two steps back, two forward, one more back and the jump to the newest make six; the
        // steps at the two ends do not count.
        QCOMPARE(changed.size(), 6);
    }

    void traceLines_data() {
        // Five fields follow the tag: time, number, source, event and detail. A null text in the
        // second column means that the line must be refused.
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("formatted");
        QTest::newRow("helper") << "DISPLAY_TRACE:1765900800123|12|helper|applied|origin=zoom,w=1584"
                                << "16:00:00.123  #12  helper/applied  origin=zoom,w=1584";
        // Whatever follows the fourth bar belongs to the detail, further bars included, even the
        // one at the very end.
        QTest::newRow("detail holding |")
            << "DISPLAY_TRACE:1765900800123|2|tray|desired|origin=menu|enabled=1|"
            << "16:00:00.123  #2  tray/desired  origin=menu|enabled=1|";
        // Five empty fields are still five, so the line is accepted. The empty time reads 0, which
        // is midnight in UTC, and the hour has no leading zero.
        QTest::newRow("empty fields kept") << "DISPLAY_TRACE:||||"
                                           << "0:00:00.000  #  /  ";
        QTest::newRow("bad time reads 0") << "DISPLAY_TRACE:soon|1|server|store|origin="
                                          << "0:00:00.000  #1  server/store  origin=";
        // One field short of five. It is refused even though the tag and the time are good.
        QTest::newRow("four fields") << "DISPLAY_TRACE:1|2|server|store" << QString();
        QTest::newRow("another tag") << "DEBUG_EVENT:1|2|server|store|origin=" << QString();
    }
    void traceLines() {
        QFETCH(QString, line);
        QFETCH(QString, formatted);
        DebugStore store;
        QSignalSpy changed(&store, &DebugStore::changed);
        store.recordDisplayTrace(line);
        // The test is for null and not for empty, because null is the rows' sign for a refused
        // line. Such a line adds no text and sends no signal.
        QCOMPARE(store.displayTraceLines(), formatted.isNull() ? QStringList{} : QStringList{formatted});
        QCOMPARE(changed.size(), formatted.isNull() ? 0 : 1);
    }

    // The window shows the newest 18; the store keeps 500; an export writes
    // every kept line.
    void traceLimitsAndExport() {
        QDir().mkpath(TrayTest::home() + "/Downloads");
        DebugStore store;
        for (int i = 1; i <= 501; ++i)
            store.recordDisplayTrace(QStringLiteral("DISPLAY_TRACE:0|%1|server|e|origin=").arg(i));
        // The 501st line pushes out the first, so numbers 2 to 501 are left.
        QCOMPARE(int(store.traceLines().size()), 500);
        const QStringList shown = store.displayTraceLines();
        QCOMPARE(shown.size(), 18);
        // The last 18 of those run from 501 - 17 = 484 up to 501, oldest first.
        QCOMPARE(shown.first(), QStringLiteral("0:00:00.000  #484  server/e  origin="));
        QCOMPARE(shown.last(), QStringLiteral("0:00:00.000  #501  server/e  origin="));

        QString saved;
        // The hook stands in for the user: it notes the file name the dialog proposes and accepts
        // it.
        Tavro::setSaveDialogHook([&saved](QFileDialog* dialog) {
            saved = dialog->selectedFiles().value(0);
            // QFileDialog declares accept as protected while QDialog has it public. The call is
            // virtual, so the cast does not skip the file dialog's own handling.
            static_cast<QDialog*>(dialog)->accept();
        });
        store.exportAllEvents();
        // The hook holds a reference to a local variable and must not outlive this function, nor
        // answer the dialogs of later cases.
        Tavro::setSaveDialogHook({});
        const QStringList lines = TrayTest::readFile(saved).split(u'\n');
        QCOMPARE(lines.value(0), QStringLiteral("DISPLAY TRANSITIONS"));
        QCOMPARE(lines.value(1), QStringLiteral("0:00:00.000  #2  server/e  origin="));
        QCOMPARE(lines.value(500), QStringLiteral("0:00:00.000  #501  server/e  origin="));
        QCOMPARE(lines.value(501), QString());
        QCOMPARE(lines.value(502), QStringLiteral("========================================"));
        // exportOnlyWithSomethingToSave expects no export in the Downloads folder, so files
        // written here must not stay behind.
        QVERIFY(QFile::remove(saved));
    }

    // Two snapshots, transitions and capture state exported as one text,
    // against the committed copy; the result line carries the time of the
    // export and the file name its date.
    void exportMatchesFixture() {
        QDir().mkpath(TrayTest::home() + "/Downloads");
        DebugStore store;
        store.recordDisplayTrace(
            QStringLiteral("DISPLAY_TRACE:1765900799000|2|tray|desired|origin=menu,enabled=1 w=1584 h=1184"));
        // The bar inside the detail has to come through to the exported text unchanged.
        store.recordDisplayTrace(
            QStringLiteral("DISPLAY_TRACE:1765900800001|2|server|applied|origin=menu,id=3|standin=0"));

        VyScreen::Display builtin = display(1), virt = display(3), external = display(2);
        builtin.builtin = true;
        builtin.main = true;
        builtin.vendor = 1552;
        builtin.model = 41234;
        builtin.uuid = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
        virt.vendor = 505;
        virt.hidpi = true;
        virt.inMirrorSet = true;
        virt.width = 1584;
        virt.height = 1184;
        virt.pixelW = 3168;
        virt.pixelH = 2368;
        virt.label = "virtualDisplay";
        // With this the external display mirrors the virtual one, display 3, so the snapshot holds
        // a mirror link seen from both ends.
        external.inMirrorSet = true;
        external.mirrorsDisplay = 3;
        external.scale = 1;
        external.refreshHz = 59.94;
        external.x = -1920;
        external.y = 0;
        external.pixelW = 1920;
        external.pixelH = 1080;
        external.width = 1920;
        external.height = 1080;
        // The displays are handed over as 3, 2, 1, so the export also depends on the store putting
        // them in id order.
        store.recordFromLine(snapshotLine("reconcile", KMs, {virt, external, builtin}, 3));
        // The capture state changes between the two snapshots, so the two events keep different
        // copies of it. The surface line then raises the frame count from 42 to 43.
        store.updateCaptureInfo(QStringLiteral("switchMain|3|3|1584x1184|2|42"));
        store.updateCaptureSurface(QStringLiteral("3168x2368|frame=43|display=3"));
        store.recordFromLine("DEBUG_EVENT:captureStart|1765900801500|1|0|" + shortRecord(9));
        // The older event is the current one during the export, so the text must not depend on the
        // newest being on show.
        store.stepBack();

        QString saved, title;
        Tavro::setSaveDialogHook([&](QFileDialog* dialog) {
            saved = dialog->selectedFiles().value(0);
            title = dialog->windowTitle();
            static_cast<QDialog*>(dialog)->accept();
        });
        const QDateTime before = QDateTime::currentDateTime();
        store.exportAllEvents();
        Tavro::setSaveDialogHook({});
        QCOMPARE(title, QStringLiteral("Share Screen-Related Logs"));
        const QRegularExpression name(QStringLiteral("^OrvaneMirror_(\\d{8}_\\d{6})\\.txt$"));
        const QRegularExpressionMatch named = name.match(QFileInfo(saved).fileName());
        QVERIFY2(named.hasMatch(), qPrintable(saved));
        const QDateTime stamped = QDateTime::fromString(named.captured(1), QStringLiteral("yyyyMMdd_HHmmss"));
        // The file name holds whole seconds and may therefore lie just before the time taken
        // above; two seconds also leave room for the export itself.
        QVERIFY(qAbs(stamped.secsTo(before)) <= 2);

        QString text = TrayTest::readFile(saved);
        QVERIFY(QFile::remove(saved));
        const QRegularExpression result(QStringLiteral("\nRESULT (\\d+:\\d\\d:\\d\\d\\.\\d{3})\n"));
        const QRegularExpressionMatch at = result.match(text);
        QVERIFY2(at.hasMatch(), qPrintable(text));
        const QTime resultTime = QTime::fromString(at.captured(1), QStringLiteral("h:mm:ss.zzz"));
        QVERIFY(qAbs(resultTime.msecsTo(before.time())) <= 2000);
        // The time of the export differs with each run, so after the check above it is swapped for
        // the mark that the committed text has in its place.
        text.replace(at.capturedStart(1), at.capturedLength(1), QStringLiteral("<now>"));
        const QString expected = TrayTest::readFile(QStringLiteral(TRAY_FIXTURES "/debug-export.txt"));
        // One newline at the end of the committed file is cut off before comparing, since the
        // export is expected to end without one.
        QCOMPARE(text, expected.chopped(expected.endsWith(u'\n') ? 1 : 0));
    }

    void exportOnlyWithSomethingToSave() {
        DebugStore store;
        // Capture state alone does not count as something to save: with no event and no trace the
        // dialog must not even open.
        store.updateCaptureInfo(QStringLiteral("open|4|5|1440x900|2|120"));
        bool shown = false;
        Tavro::setSaveDialogHook([&shown](QFileDialog* dialog) {
            shown = true;
            dialog->reject();
        });
        store.exportAllEvents();
        QVERIFY(!shown);

        // A cancelled export leaves no file behind.
        QDir().mkpath(TrayTest::home() + "/Downloads");
        // A single event, even one without displays, is enough for the dialog to open. This time
        // the hook rejects it.
        store.recordFromLine(QStringLiteral("DEBUG_EVENT:s|5|0|0"));
        store.exportAllEvents();
        Tavro::setSaveDialogHook({});
        QVERIFY(shown);
        QVERIFY(QDir(TrayTest::home() + "/Downloads").entryList({"OrvaneMirror_*"}, QDir::Files).isEmpty());
    }

    void requestCaptureAsksForTheSameDisplay() {
        DebugStore store;
        QSignalSpy asked(&store, &DebugStore::captureRequested);
        store.requestCapture(4294967295u);
        // Zero is passed on like any other id. The store does not filter it, and the largest
        // 32-bit id arrives without a change of sign.
        store.requestCapture(0);
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked[0][0].toUInt(), 4294967295u);
        QCOMPARE(asked[1][0].toUInt(), 0u);
    }

    // Mutated lines of every kind, fed past the limits: the store stays
    // within its bounds and every property and the copy still read.
    void hostileLines() {
        using Tavro::testing::FuzzRandom;
        Tavro::testing::FuzzRun run("debug store lines", 2.0);
        // The random choices follow from the run's seed, and the checks below put the run's
        // position into their messages, so that a failure can be found again.
        FuzzRandom r(run.seed());
        VyScreen::Display virt = display(3), other = display(2);
        virt.vendor = 505;
        virt.inMirrorSet = other.inMirrorSet = true;
        other.mirrorsDisplay = 3;
        // The order matters: the index is the kind that the switch below uses. The first two go to
        // recordFromLine, then come a trace, a capture info and a capture surface line.
        const QByteArray templates[] = {
            snapshotLine("reconcile", KMs, {virt, other, display(1)}, 3).toUtf8(),
            "DEBUG_EVENT:s|5|1|0|" + shortRecord(6).toUtf8(),
            "DISPLAY_TRACE:1765900800123|2|tray|desired|origin=menu|enabled=1",
            "open|4|5|1440x900|2|120",
            "3168x2368|frame=43|display=3",
        };
        const char KSeparators[] = {'|', ',', 'x', '-', '0', '9', '1', '.', '='};
        // One store takes all the lines of the run. With a new one per line the limits on events
        // and traces would not be reached.
        DebugStore store;
        while (run.next()) {
            const int kind = int(r.below(5));
            const QByteArray& base = templates[kind];
            // Mostly keep the tag, so the fields behind it are what is tried.
            const qsizetype keep = r.chance(80) ? base.indexOf(':') + 1 : 0;
            // The capture lines hold no colon, so indexOf gives -1, the kept part is empty and the
            // whole line is open to change.
            FuzzRandom::Bytes body(base.begin() + keep, base.end());
            // Zero to three changes are made, so some lines go in intact. An inserted separator
            // may land at any place from the start to just past the last byte, which also works
            // when the body has become empty.
            for (uint32_t m = r.below(4); m > 0; --m) {
                if (r.chance(50))
                    r.mutate(body);
                else
                    body.insert(body.begin() + r.below(uint32_t(body.size()) + 1), r.pick(KSeparators));
            }
            // The changed bytes may no longer be valid UTF-8; fromUtf8 puts replacement characters
            // in their place, and the store gets them as part of the text.
            const QString line =
                QString::fromUtf8(base.left(keep) + QByteArray(reinterpret_cast<const char*>(body.data()),
                                                               qsizetype(body.size())));
            // Now and then a line goes to a reader chosen at random, so each reader also meets
            // lines meant for another.
            switch (r.chance(90) ? kind : int(r.below(5))) {
                case 0:
                case 1:
                    store.recordFromLine(line);
                    break;
                case 2:
                    store.recordDisplayTrace(line);
                    break;
                case 3:
                    store.updateCaptureInfo(line);
                    break;
                default:
                    store.updateCaptureSurface(line);
                    break;
            }
            // Steps back are more frequent than jumps to the newest, so events keep arriving while
            // an older one is on show, the case where the index has to be moved.
            if (r.chance(5)) store.stepBack();
            if (r.chance(2)) store.goLatest();
            // Held in a variable because the checks below take a plain pointer into it.
            const std::string where = run.where();
            QVERIFY2(store.eventCount() <= DebugStore::KKeptEvents, where.c_str());
            QVERIFY2(store.eventIndex() >= -1 && store.eventIndex() < store.eventCount(), where.c_str());
            // Together with the check above this says that the index is -1 only when there are no
            // events.
            QVERIFY2(store.eventCount() == 0 || store.eventIndex() >= 0, where.c_str());
            QVERIFY2(store.traceLines().size() <= size_t(DebugStore::KKeptTraces), where.c_str());
            // The two lists and the count describe the same event, so they must agree however
            // damaged its line was.
            QVERIFY2(store.allScreenLines().size() == store.screenIDs().size(), where.c_str());
            QVERIFY2(store.screenCount() == store.screenIDs().size(), where.c_str());
            // The results are not looked at: the point is that building the texts from odd values
            // comes to an end without a crash.
            store.curVScreenLines();
            store.captureLines();
            store.displayTraceLines();
            store.timestamp();
            if (r.chance(1)) store.copyEvent();
        }
    }

    // Every property is read by name from QML.
    void propertiesReachQml() {
        DebugStore store;
        store.recordFromLine("DEBUG_EVENT:q|5|1|6|" + shortRecord(6));
        QCOMPARE(store.property("eventCount").toInt(), 1);
        QCOMPARE(store.property("screenIDs").toList(), QVariantList{6u});
        // The mark is there because the event's subject, 6, is also the id of its display.
        QCOMPARE(store.property("allScreenLines").toList().value(0).toStringList().value(0),
                 QStringLiteral("id #6 <11> [cap]"));
        const QMetaObject* meta = store.metaObject();
        const QMetaMethod changed = QMetaMethod::fromSignal(&DebugStore::changed);
        // Starting at the offset leaves out the properties inherited from QObject, such as
        // objectName, which has a signal of its own and can be written.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            // With one signal behind all the properties, a single change makes QML read each of
            // them again. A property with another signal, or none, would show old values.
            QVERIFY2(meta->property(i).notifySignal() == changed, meta->property(i).name());
            QVERIFY(!meta->property(i).isWritable());
        }
        // A new property on the store makes this count fail until it is raised here; startsEmpty
        // reads the same eleven values and would need a line too.
        QCOMPARE(meta->propertyCount() - meta->propertyOffset(), 11);
        // indexOfMethod finds only normalized signatures, so a parameter taken as a const
        // reference to QString is written as plain QString.
        for (const char* invokable :
             {"stepBack()", "stepFwd()", "goLatest()", "copyEvent()", "exportAllEvents()",
              "requestCapture(uint)", "recordFromLine(QString)", "recordDisplayTrace(QString)",
              "updateCaptureInfo(QString)", "updateCaptureSurface(QString)"})
            QVERIFY2(meta->indexOfMethod(invokable) >= 0, invokable);
    }
};

TRAY_TEST_MAIN(DebugStoreTest)
#include "DebugStoreTest.moc"
