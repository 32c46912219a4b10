// The audit comparison: two dump files item by item, the expected.txt beside
// the first, the lines it writes, its result and the exit codes of
// --audit-diff=, in process and through the Tavro program. Dumps and
// expected.txt files are written by each case into its own folder.
#include "AuditLog.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/diagnostics/SkinAudit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

namespace {

// Builds one dump entry. The defaults describe a 10 x 10 item at the origin with opacity 1, so a
// case names only the values it cares about and inserts or removes other keys on the returned
// object. The type is the last path segment: "/Rectangle/Text[1]" gives "Text[1]".
QJsonObject item(const QString& path, double x = 0, double y = 0, double w = 10, double h = 10,
                 const QString& text = QString()) {
    QJsonObject o{{"path", path},
                  {"file", "Fixture.qml"},
                  {"type", path.section('/', -1)},
                  {"x", x},
                  {"y", y},
                  {"w", w},
                  {"h", h},
                  {"opacity", 1.0}};
    // Without a text the key is left out altogether, so the entry stands for an item that has no
    // text, not one whose text is empty.
    if (!text.isEmpty()) o.insert("text", text);
    return o;
}

// Keeps the items in the order given, repeated paths included, because they go into a JSON array.
// goneAndNewInOrder and repeatedPathsKeepTheLater depend on that.
QByteArray dump(const QList<QJsonObject>& items) {
    QJsonArray array;
    for (const QJsonObject& o : items)
        array.append(o);
    return QJsonDocument(QJsonObject{{"window", "01-menu-open"},
                                     {"skin", "mac"},
                                     {"width", 300},
                                     {"height", 200},
                                     {"items", array}})
        .toJson();
}

// A fresh folder per case, so that an expected.txt stays with its case.
QString caseFolder() {
    // The counter lives as long as the process, so each call gives a new folder: diff-1, diff-2
    // and so on. Every data row gets its own, and a case may call twice to keep its two dumps
    // apart.
    static int n = 0;
    const QString dir = TrayTest::root().path() + QStringLiteral("/diff-%1").arg(++n);
    QDir().mkpath(dir);
    return dir;
}

// What one comparison gave. value is -1 for an unreadable dump, otherwise the number of items with
// an unexpected difference; 0 is a match. Each line starts with its level letter: I, W or E.
struct Result {
    int value;
    QStringList lines;
};

// Runs the diff inside the callback, so the lines it logs are collected while its return value is
// stored through the captured reference.
Result compare(const QString& a, const QString& b) {
    Result r{0, {}};
    r.lines = AuditTest::auditLines([&] { r.value = SkinAudit::diff(a, b); });
    return r;
}

}  // namespace

// The cases mostly check whole lines, so a change to the diff's wording, number format or line
// order fails here as well as a change to its result.
class AuditDiffTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this slot once before the other cases, so the log is started before the first
    // auditLines call.
    void initTestCase() { AuditTest::startLog(); }

    // Without the option nothing happens; a value that is not two paths at
    // "," is the comma error; two parts run the comparison, an empty second
    // part failing on its reading.
    void optionSplitsAtComma_data() {
        // "@A" and "@B" stand for files in the case's folder, whose name is known only when the
        // row runs; optionSplitsAtComma fills them in.
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("lines");
        const QString comma = QStringLiteral("E --audit-diff= takes two paths separated by a comma");
        QTest::newRow("one part") << "a.json" << QStringList{comma};
        QTest::newRow("three parts") << "a,b,c" << QStringList{comma};
        QTest::newRow("empty") << "" << QStringList{comma};
        // "@A" exists and is readable, so the error is about the second path. That path is empty,
        // which is why the expected line ends in a space.
        QTest::newRow("empty second part") << "@A," << QStringList{"E cannot read "};
        // "@B" is never written either. Reading it too would add a second error line, so the
        // single expected line shows that the comparison stops at the first unreadable dump.
        QTest::newRow("missing first, second not read")
            << "missing.json,@B" << QStringList{"E cannot read missing.json"};
    }
    void optionSplitsAtComma() {
        QFETCH(QString, value);
        QFETCH(QStringList, lines);
        const QString dir = caseFolder();
        TrayTest::writeFile(dir + "/A", dump({item("/Rectangle")}));
        value.replace(QLatin1String("@A"), dir + "/A").replace(QLatin1String("@B"), dir + "/B");
        // -7 is not an exit code expected anywhere here, so finding 2 afterwards proves that
        // diffRequested wrote it.
        int code = -7;
        bool handled = false;
        const QStringList written = AuditTest::auditLines([&] {
            handled = SkinAudit::diffRequested({"Tavro", "--audit", "--audit-diff=" + value}, code);
        });
        // An unusable value still counts as handled: the option was given, so the caller gets exit
        // code 2 instead of carrying on as if it were absent.
        QVERIFY(handled);
        QCOMPARE(code, 2);
        QCOMPARE(written, lines);
    }
    void noOptionLeavesExitCode() {
        int code = -7;
        // Near misses: "--audit" is only the beginning of the option's name, "--audit-dif=" lacks
        // a letter, and the last argument starts with a space. The name must match in full from
        // the first character.
        QVERIFY(
            !SkinAudit::diffRequested({"Tavro", "--audit", "--audit-dif=a,b", " --audit-diff=a,b"}, code));
        QCOMPARE(code, -7);
    }

    // Only the first option counts.
    void firstOptionWins() {
        const QString dir = caseFolder();
        TrayTest::writeFile(dir + "/a.json", dump({item("/Rectangle")}));
        int code = -7;
        // The second option's value has no comma and would give code 2 on its own, so 0 can only
        // come from the first.
        SkinAudit::diffRequested({"--audit-diff=" + dir + "/a.json," + dir + "/a.json", "--audit-diff=x"},
                                 code);
        QCOMPARE(code, 0);
    }

    // Unreadable dumps: missing, not JSON (the parser's message), or a
    // folder. Valid JSON that is not an object is an empty dump.
    void unreadableDumps() {
        const QString dir = caseFolder();
        const QString good = dir + "/good.json";
        TrayTest::writeFile(good, dump({item("/Rectangle"), item("/Rectangle/Text")}));
        TrayTest::writeFile(dir + "/broken.json", "{\"items\": [ {\"path\": \"/Rectangle\" ");
        // The explicit length keeps the two zero bytes at the end; without it the array would stop
        // before the first of them.
        TrayTest::writeFile(dir + "/binary.json", QByteArray("\x89PNG\r\n\x1a\n\0\0", 10));

        Result r = compare(good, dir + "/broken.json");
        QCOMPARE(r.value, -1);
        QCOMPARE(r.lines.size(), 1);
        // The parser's wording is left open, but there must be some. "E " (2), "/broken.json" (12)
        // and ": " (2) make 16 characters besides the folder, so a longer line carries a message.
        QVERIFY2(r.lines[0].startsWith("E " + dir + "/broken.json: ") && r.lines[0].size() > dir.size() + 16,
                 qPrintable(r.lines[0]));
        // The bad file is now the first dump, so both sides are covered.
        r = compare(dir + "/binary.json", good);
        QCOMPARE(r.value, -1);
        QVERIFY2(r.lines.value(0).startsWith("E " + dir + "/binary.json: "), qPrintable(r.lines.join('\n')));
        r = compare(good, dir);
        QCOMPARE(r.value, -1);
        QCOMPARE(r.lines, QStringList{"E cannot read " + dir});

        TrayTest::writeFile(dir + "/array.json", "[1, 2, {\"path\": \"/Rectangle\"}]");
        r = compare(dir + "/array.json", good);
        // The array's element with a path is not picked up: the first dump counts as having no
        // items, and both items of good.json are new. The summary's "over 0 items" counts the
        // first dump's items, not the second's.
        QCOMPARE(r.value, 2);
        QCOMPARE(r.lines,
                 (QStringList{"W new   /Rectangle", "W new   /Rectangle/Text",
                              "W " + dir + "/array.json -> " + good + ": 2 differences over 0 items"}));
    }

    // Identical dumps match; the tolerance lets 0.1 pass and not 0.2.
    void matchesAndTolerance_data() {
        // The rows place the tolerance between 0.1 and 0.2. Differences of 0.1 pass in both
        // directions, and the negative row falls by 0.2, so the size of the change counts, not its
        // sign.
        QTest::addColumn<double>("wA");
        QTest::addColumn<double>("wB");
        QTest::addColumn<QString>("change");  // empty: a match
        QTest::newRow("identical") << 100.0 << 100.0 << "";
        QTest::newRow("0.1 is rounding") << 100.0 << 100.1 << "";
        QTest::newRow("0.1 the other way") << 100.1 << 100.0 << "";
        QTest::newRow("0.2 is a change") << 100.0 << 100.2 << "w 100.0->100.2";
        QTest::newRow("negative") << -3.0 << -3.2 << "w -3.0->-3.2";
    }
    void matchesAndTolerance() {
        QFETCH(double, wA);
        QFETCH(double, wB);
        QFETCH(QString, change);
        const QString dir = caseFolder();
        const QString a = dir + "/a.json", b = dir + "/b.json";
        // Only the first item's width varies. The second is the same in both dumps, so it raises
        // the item count to 2 without adding a difference.
        TrayTest::writeFile(a,
                            dump({item("/Rectangle", 0, 0, wA), item("/Rectangle/Text", 1, 2, 3, 4, "hi")}));
        TrayTest::writeFile(b,
                            dump({item("/Rectangle", 0, 0, wB), item("/Rectangle/Text", 1, 2, 3, 4, "hi")}));
        const Result r = compare(a, b);
        if (change.isEmpty()) {
            QCOMPARE(r.value, 0);
            QCOMPARE(r.lines, QStringList{"I " + a + " -> " + b + ": matches, 2 items"});
        } else {
            QCOMPARE(r.value, 1);
            QCOMPARE(r.lines, (QStringList{"W moved /Rectangle  " + change,
                                           "W " + a + " -> " + b + ": 1 differences over 2 items"}));
        }
    }

    // Paths and texts are written as they are, "%1" and all.
    void percentSignsStayLiteral() {
        const QString dir = caseFolder();
        // The file names hold placeholders too, because the summary line prints both paths. Were a
        // line built by chained arg() calls, a "%1" or "%2" brought in by one value could be
        // replaced by the next.
        const QString a = dir + "/a%2.json", b = dir + "/b%1.json";
        TrayTest::writeFile(a, dump({item("/R%1", 1, 0, 10, 10, "50%1")}));
        TrayTest::writeFile(b, dump({item("/R%1", 1, 0, 10, 10, "%2 off")}));
        const Result r = compare(a, b);
        QCOMPARE(r.lines, (QStringList{"W moved /R%1  text \"50%1\"->\"%2 off\"",
                                       "W " + a + " -> " + b + ": 1 differences over 1 items"}));
    }

    // Every field in its order; several changes of one item are one
    // difference; a missing number reads as 0, a missing text differs.
    void fieldsOfOneItemCountOnce() {
        const QString dir = caseFolder();
        const QString a = dir + "/a.json", b = dir + "/b.json";
        QJsonObject before = item("/Rectangle/Text", 1, 2, 30, 14, "Idle");
        // item() writes no font, so the key is added by hand. The insert of opacity further down
        // replaces the 1.0 that item() set.
        before.insert("font", "default/13/400/0.00");
        QJsonObject after = item("/Rectangle/Text", 5, 6, 30, 14, "Busy");
        after.insert("font", "default/13/600/0.00");
        after.insert("opacity", 0.5);
        QJsonObject noText = item("/Rectangle/Text[1]", 0, 0, 10, 10, "Shown");
        QJsonObject noHeight = item("/Rectangle/Text[1]");
        noHeight.remove("h");
        noHeight.remove("text");
        TrayTest::writeFile(a, dump({before, noText}));
        TrayTest::writeFile(b, dump({after, noHeight}));
        const Result r = compare(a, b);
        // Five fields differ in the first item and two in the second, yet the value is 2: it
        // counts items, not fields.
        QCOMPARE(r.value, 2);
        QCOMPARE(r.lines,
                 (QStringList{"W moved /Rectangle/Text  x 1.0->5.0, y 2.0->6.0, opacity 1.0->0.5, text "
                              "\"Idle\"->\"Busy\", font default/13/400/0.00->default/13/600/0.00",
                              "W moved /Rectangle/Text[1]  h 10.0->0.0, text \"Shown\"->\"\"",
                              "W " + a + " -> " + b + ": 2 differences over 2 items"}));
    }

    // Gone and new items in path order, their labels aligned with "moved ".
    void goneAndNewInOrder() {
        const QString dir = caseFolder();
        const QString a = dir + "/a.json", b = dir + "/b.json";
        // The order is by character code, so "/B" comes before "/a". The first dump's items are
        // reported first and the new ones follow as a group: "/A" would otherwise lead the list.
        // "/c" is in both dumps at different positions and gives no line, since position in the
        // array does not matter.
        TrayTest::writeFile(a, dump({item("/b"), item("/a", 1), item("/B"), item("/c")}));
        TrayTest::writeFile(b, dump({item("/c"), item("/a", 2), item("/d"), item("/A")}));
        const Result r = compare(a, b);
        QCOMPARE(r.value, 5);
        QCOMPARE(r.lines,
                 (QStringList{"W gone  /B", "W moved /a  x 1.0->2.0", "W gone  /b", "W new   /A",
                              "W new   /d", "W " + a + " -> " + b + ": 5 differences over 4 items"}));
    }

    // A repeated path keeps its later item, in both dumps.
    void repeatedPathsKeepTheLater() {
        const QString dir = caseFolder();
        const QString a = dir + "/a.json", b = dir + "/b.json";
        TrayTest::writeFile(a, dump({item("/Rectangle", 1), item("/Rectangle", 7), item("/Rectangle/Text")}));
        // The later items agree at x 7 while the earlier ones differ, 1 against 9, so keeping the
        // earlier one in either dump would report a move.
        TrayTest::writeFile(b, dump({item("/Rectangle", 9), item("/Rectangle", 7), item("/Rectangle/Text")}));
        Result r = compare(a, b);
        QCOMPARE(r.value, 0);
        // Three entries were written but 2 items are counted, because the repeated path is folded
        // into one.
        QCOMPARE(r.lines, QStringList{"I " + a + " -> " + b + ": matches, 2 items"});
        // With the second dump's pair swapped its later x is 1, so the same first dump now gives
        // 7.0->1.0.
        TrayTest::writeFile(b, dump({item("/Rectangle", 7), item("/Rectangle", 1), item("/Rectangle/Text")}));
        r = compare(a, b);
        QCOMPARE(r.lines.value(0), QStringLiteral("W moved /Rectangle  x 7.0->1.0"));
    }

    // expected.txt beside the first dump: the first applicable entry decides,
    // an empty reason keeps a change unexpected, "*" matches any field or a
    // path prefix, reasons may hold "|", and comments, blank lines and short
    // lines are skipped (short ones with a warning).
    void expectedEntries() {
        const QString dir = caseFolder();
        const QString a = dir + "/a.json", b = dir + "/b.json";
        // For "/Rectangle/Text", x meets the entry with the blank reason first and stays
        // unexpected, although the wildcard further down would cover it. y takes the "taller
        // header" entry, and text meets the wildcard before its own entry. "/Footer|w|" has both
        // bars, so it is a complete entry with an empty reason and draws no warning; "just|one"
        // has a single bar and does.
        TrayTest::writeFile(dir + "/expected.txt",
                            "# the header grew\n"
                            "\n"
                            "   /Rectangle/Text|x|   \n"
                            "/Rectangle/Text|y|taller header | two lines\n"
                            "/Rectangle/*|*|new header\n"
                            "/Rectangle/Text|text|never reached\n"
                            "/Panel|gone|panel merged\n"
                            "just|one\n"
                            "no bars at all\n"
                            "/Footer|w|\n");
        // "/Rectangle/Same" is unchanged and gives no line, but it is one of the 5 items in the
        // summary.
        TrayTest::writeFile(a, dump({item("/Rectangle/Text", 1, 2, 10, 10, "A"), item("/Rectangle/Old"),
                                     item("/Panel"), item("/Footer", 0, 0, 10), item("/Rectangle/Same")}));
        TrayTest::writeFile(b, dump({item("/Rectangle/Text", 3, 4, 10, 10, "B"), item("/Rectangle/New"),
                                     item("/Footer", 0, 0, 20), item("/Rectangle/Same")}));
        const Result r = compare(a, b);
        // Only unexpected differences count here: the footer's w and the text's x. The 4 expected
        // ones are the panel, "/Rectangle/Old", "/Rectangle/New" and the text's y and text
        // together. An item with both kinds of change gets two lines and adds one to each count.
        QCOMPARE(r.value, 2);
        QCOMPARE(r.lines, (QStringList{
                              "W expected.txt: need path|field|why, got just|one",
                              "W expected.txt: need path|field|why, got no bars at all",
                              "W moved /Footer  w 10.0->20.0",
                              "I gone  /Panel  [expected: panel merged]",
                              "I gone  /Rectangle/Old  [expected: new header]",
                              "W moved /Rectangle/Text  x 1.0->3.0",
                              "I moved /Rectangle/Text  y 2.0->4.0, text \"A\"->\"B\"  [expected: taller "
                              "header | two lines; new "
                              "header]",
                              "I new   /Rectangle/New  [expected: new header]",
                              "W " + a + " -> " + b + ": 2 differences (4 expected) over 5 items",
                          }));
    }

    // Only the first dump's folder holds the expectations; only expected
    // differences give the info summary with their count.
    void expectedBesideFirstDumpOnly() {
        const QString dirA = caseFolder(), dirB = caseFolder();
        const QString a = dirA + "/a.json", b = dirB + "/b.json";
        TrayTest::writeFile(a, dump({item("/Rectangle", 1)}));
        TrayTest::writeFile(b, dump({item("/Rectangle", 2)}));
        TrayTest::writeFile(dirB + "/expected.txt", "/Rectangle|*|moved on purpose\n");
        // The matching entry lies beside the second dump only, so the move is still unexpected.
        QCOMPARE(compare(a, b).value, 1);
        // The same process compares the same dumps again and now finds this file, so the
        // expectations must be read afresh for each comparison.
        TrayTest::writeFile(dirA + "/expected.txt", "/Rectangle|x|moved on purpose\n");
        const Result r = compare(a, b);
        // An expected difference still gets its line but does not count, so the value is that of a
        // clean match.
        QCOMPARE(r.value, 0);
        QCOMPARE(r.lines, (QStringList{"I moved /Rectangle  x 1.0->2.0  [expected: moved on purpose]",
                                       "I " + a + " -> " + b + ": matches (1 expected), 1 items"}));
    }

    // A large dump against itself stays quick and matches.
    void largeDumpMatches() {
        const QString dir = caseFolder();
        QList<QJsonObject> items;
        // Each index makes a distinct path, so no item is folded into another. Finding partners by
        // scanning the list would take up to 25 million path comparisons (5000 x 5000).
        for (int i = 0; i < 5000; ++i)
            items.append(item(QStringLiteral("/Rectangle/Text[%1]").arg(i), i, i, 10, 10, "x"));
        TrayTest::writeFile(dir + "/a.json", dump(items));
        QElapsedTimer timer;
        timer.start();
        const Result r = compare(dir + "/a.json", dir + "/a.json");
        QCOMPARE(r.value, 0);
        // The timer starts after the dump is written, so the limit covers reading, parsing and
        // comparing only.
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    }

    // The Tavro program exits with the comparison's code and writes its lines
    // on standard error, with no window and no instance lock.
    void programExitCodes() {
        const QString dir = caseFolder();
        const QString a = dir + "/a.json", same = dir + "/same.json", moved = dir + "/moved.json";
        TrayTest::writeFile(a, dump({item("/Rectangle", 1)}));
        TrayTest::writeFile(same, dump({item("/Rectangle", 1)}));
        TrayTest::writeFile(moved, dump({item("/Rectangle", 2)}));
        TrayTest::writeFile(dir + "/not-json.json", "not json at all");
        // One run of the program: the option's value, the exit code, and a piece of text that
        // standard error must contain.
        struct Row {
            QString value;
            int code;
            QString line;
        };
        // These lines carry the log's "audit" column, which the lines collected in process lack.
        // An unreadable dump, -1 from diff(), becomes exit code 2. The newline after "cannot read
        // " shows that nothing follows the empty path.
        const Row rows[] = {
            {a + "," + same, 0, "I audit      " + a + " -> " + same + ": matches, 1 items"},
            {a + "," + moved, 1, "W audit      moved /Rectangle  x 1.0->2.0"},
            {a + "," + dir + "/not-json.json", 2, "E audit      " + dir + "/not-json.json: "},
            {a + ",", 2, "E audit      cannot read \n"},
            {a, 2, "E audit      --audit-diff= takes two paths separated by a comma"},
        };
        // Also where no display is reachable and no platform is named: the
        // comparison shows nothing and needs none.
        QProcessEnvironment headless = QProcessEnvironment::systemEnvironment();
        // Removed from a copy of the full environment, so everything else the program may need to
        // start stays set.
        headless.remove(QStringLiteral("DISPLAY"));
        headless.remove(QStringLiteral("WAYLAND_DISPLAY"));
        headless.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // All five rows run under both environments, ten runs in total.
        for (const QProcessEnvironment& env : {QProcessEnvironment::systemEnvironment(), headless})
            for (const Row& row : rows) {
                QProcess p;
                p.setProcessEnvironment(env);
                // Started directly, without a shell, so the paths and the comma arrive as one
                // argument.
                p.start(QStringLiteral(TAVRO_TRAY_PATH), {"--audit-diff=" + row.value});
                // Also false when the program cannot be started, so a wrong path fails here and
                // not at the exit code.
                QVERIFY(p.waitForFinished(15000));
                const QString err = QString::fromLocal8Bit(p.readAllStandardError());
                // Checked before the exit code, which means something only after a normal exit.
                QCOMPARE(p.exitStatus(), QProcess::NormalExit);
                QVERIFY2(p.exitCode() == row.code, qPrintable(row.value + "\n" + err));
                // Looks for the text anywhere in the output, so other log lines around it do no
                // harm.
                QVERIFY2(err.contains(row.line), qPrintable(err));
            }
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so moc's output has to be included after
// it.
TRAY_TEST_MAIN(AuditDiffTest)
#include "AuditDiffTest.moc"
