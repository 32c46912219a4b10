// The tray log. Its state is process-wide and starts once, so every case
// that starts it runs this program again as a child with a scenario
// (TAVRO_DIAG_SCENARIO) and the log options under test, then reads the
// child's log file and standard error.
#include "TrayTestEnv.h"
#include "tray/shell/Diag.h"

#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>

#include <iostream>
#include <thread>
#include <vector>

namespace {

// The two constants fix the expected count: 8 * 400 = 3200 lines per output. The pattern in
// threadsNeverInterleave takes one digit and the letters a to h, so a ninth thread, which would
// write 'i', needs that pattern widened too.
constexpr int KThreads = 8;
constexpr int KLinesPerThread = 400;

// Runs in the child, before any QApplication exists. A name that matches no branch, such as
// "plain", only starts the log, releases the echo and returns 0.
int runScenario(const QByteArray& scenario, int argc, char** argv) {
    if (scenario == "before") Diag::write(Diag::Info, "early", "written before start");
    Diag::start(argc, argv);
    // Both scenarios do the same work and differ only in the releaseEcho() call, so any difference
    // in the child's standard error comes from that call.
    if (scenario == "held" || scenario == "released") {
        // A start-up report, and the run's own lines among it.
        Diag::info("env") << "report line";
        QMessageLogger("x.cpp", 3, nullptr).warning("qt warning");
        Diag::warn("tray") << "own warning";
        std::cout << "printed line" << std::endl;
        if (scenario == "released") {
            // Comes after the own warning and the printed line, so the test can see the held
            // header and report lines appear behind those two on standard error.
            Diag::releaseEcho();
            Diag::info("env") << "after release";
        }
        Diag::stop();
        // Written after stop() so that the test can look for it on standard error in every row,
        // even where the held report never appears there.
        Diag::info("late") << "after stop";
        return 0;
    }
    // The other scenarios go on as the tray does.
    Diag::releaseEcho();
    // A second start with the same arguments must change nothing: headerAndStart expects one log
    // file holding one "log started".
    if (scenario == "twice") Diag::start(argc, argv);
    if (scenario == "printed") {
        // Four cases in one write: a line ending in CRLF, an empty line from std::endl, a line of
        // spaces only, and a tail with no newline. Only "first text" may become a log line.
        std::cout << "first text\r\n"
                  << std::endl
                  << "  \n"
                  << "no feed yet";
        // Pushes the unterminated tail out of the stream before stop(), so its absence from the
        // log is not merely text still waiting in a buffer.
        std::cout.flush();
        Diag::stop();
        std::cout << " after stop\n";
        return 0;
    }
    if (scenario == "threads") {
        std::vector<std::thread> threads;
        for (int t = 0; t < KThreads; ++t) {
            // t is captured by value because the loop goes on changing it while the thread runs.
            threads.emplace_back([t] {
                // 120 copies of one letter per thread, 'a' for 0 up to 'h' for 7, so a piece of
                // another thread's line shows up as a foreign letter.
                const QString filler(120, QChar('a' + t));
                for (int i = 0; i < KLinesPerThread; ++i)
                    Diag::write(Diag::Info, "thread", QStringLiteral("%1 %2 %3").arg(t).arg(i).arg(filler));
            });
        }
        // A std::thread destroyed while still joinable ends the program, so each one is joined
        // before the vector goes out of scope. It also puts the main-thread line after all the
        // others.
        for (auto& thread : threads)
            thread.join();
        Diag::write(Diag::Info, "main", "on the main thread");
    }
    if (scenario == "messages") {
        // The first three warnings vary file and line number: only a qrc:/qml path with a non-zero
        // line gets the "[file:line]" suffix. The fourth message has a category, which takes the
        // place of the "qt" tag.
        QMessageLogger("qrc:/qml/Tray.qml", 12, nullptr).warning("binding loop");
        QMessageLogger("Engine.cpp", 12, nullptr).warning("plain warning");
        QMessageLogger("qrc:/qml/Tray.qml", 0, nullptr).warning("no line");
        QMessageLogger("x.cpp", 3, nullptr, "tray.ui").info("categorised");
        qDebug("debug message");
        { Diag::info("empty"); }
        {
            // The inner block ends the Line's life before the next entry is begun. stream() can
            // return null, hence the check; this text reaches the log only in the run with -v.
            Diag::Line line = Diag::trace("traced");
            if (QTextStream* s = line.stream()) *s << "trace line";
        }
        {
            Diag::Line line = Diag::warn("tagged");
            if (QTextStream* s = line.stream()) *s << "value=" << 42;
        }
        Diag::section("build");
    }
    if (scenario == "report") {
        Diag::section("build");
        Diag::info("env") << "report line";
        std::cerr << "[tray] printed fault" << std::endl;
    }
    // qFatal ends the process, so the return below is not reached in this scenario. The message
    // has to be out before that happens.
    if (scenario == "fatal") qFatal("fatal message");
    if (scenario == "stop") {
        Diag::stop();
        std::cerr << (Diag::logPath().isEmpty() ? "path empty" : "path kept") << std::endl;
        Diag::write(Diag::Info, "late", "after stop");
    }
    // Most scenarios get here without calling Diag::stop(), so their tests also rely on written
    // lines reaching the file without it.
    return 0;
}

struct Run {
    // Stays empty when run() got no path or the file could not be opened.
    QString log;
    QString err;
    QString out;
    int exitCode = 0;
};

}  // namespace

// Cases that need a started log go through run(), which launches a child. lineColumns,
// argumentHelpers and usageText call Diag's functions directly, and the class itself never starts
// the log in the test process. A slot ending in _data supplies the rows for the slot of the same
// name.
class DiagTest : public QObject {
    Q_OBJECT

    Run run(const QByteArray& scenario, const QStringList& arguments, const QString& logFile = QString()) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // This variable is what makes main() in the child turn to runScenario() instead of the
        // test suite; the rest of the environment is inherited.
        env.insert("TAVRO_DIAG_SCENARIO", QString::fromLatin1(scenario));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), arguments);
        child.waitForFinished(30000);
        Run r;
        r.err = QString::fromLocal8Bit(child.readAllStandardError());
        r.out = QString::fromLocal8Bit(child.readAllStandardOutput());
        // A child that crashed has no meaningful exit code, so it is recorded as -1.
        r.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        // Read only after the wait for the child, when its lines have been written. The file is
        // decoded as UTF-8, the two streams in the local 8-bit encoding.
        QFile file(logFile);
        if (!logFile.isEmpty() && file.open(QIODevice::ReadOnly)) r.log = QString::fromUtf8(file.readAll());
        return r;
    }
    // Hands back an empty directory each time, so leftovers from an earlier run or data row cannot
    // satisfy a check or upset a file count. A second call with the same name deletes what the
    // first one held.
    QString scratch(const QString& name) {
        const QString path = TrayTest::root().path() + "/" + name;
        QDir(path).removeRecursively();
        QDir().mkpath(path);
        return path;
    }

private slots:
    void lineColumns_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("level");
        QTest::addColumn<QByteArray>("tag");
        QTest::addColumn<bool>("offMain");
        QTest::addColumn<QString>("line");
        QTest::newRow("fixture") << 1.5 << int(Diag::Info) << QByteArray("tray") << false
                                 << "[    1.500] I tray       text";
        QTest::newRow("ui tag") << 0.0 << int(Diag::Warn) << QByteArray("ui") << true
                                << "[    0.000] W ui       * text";
        QTest::newRow("null tag") << 2.0 << int(Diag::Trace) << QByteArray() << false
                                  << "[    2.000] T ?          text";
        // The tag is padded to nine columns but not cut. Twelve characters followed by the blank
        // marker and a space put the text at index 28 instead of 25.
        QTest::newRow("12-char tag") << 3.25 << int(Diag::Error) << QByteArray("audio-instal") << false
                                     << "[    3.250] E audio-instal  text";
        // The seconds field is nine wide; 123456.789 needs ten characters, so the field grows and
        // everything after it moves right by one.
        QTest::newRow("wide seconds") << 123456.789 << int(Diag::Info) << QByteArray("diag") << false
                                      << "[123456.789] I diag       text";
        // The level column is an int so that a value outside the enumerators can be passed; it
        // must come out as E.
        QTest::newRow("level above 3")
            << 0.0 << 7 << QByteArray("x") << false << "[    0.000] E x          text";
    }
    void lineColumns() {
        QFETCH(double, seconds);
        QFETCH(int, level);
        QFETCH(QByteArray, tag);
        QFETCH(bool, offMain);
        QFETCH(QString, line);
        // constData() of a null QByteArray points to an empty string, not to null, so the null tag
        // has to be passed explicitly to get the "?".
        const QString got =
            Diag::formatLine(seconds, Diag::Level(level), tag.isNull() ? nullptr : tag.constData(), offMain,
                             QStringLiteral("text"));
        QCOMPARE(got, line);
        if (QTest::currentDataTag() == QLatin1String("fixture")) {
            // Column 13 the level, 15 the tag, 24 the marker, 26 the text.
            QCOMPARE(got.mid(12, 1), QStringLiteral("I"));
            QCOMPARE(got.mid(14, 4), QStringLiteral("tray"));
            QCOMPARE(got.mid(23, 1), QStringLiteral(" "));
            QCOMPARE(got.mid(25), QStringLiteral("text"));
        }
        // The closing bracket sits at index 11 here, so the last digit is at 10; with a nine-wide
        // field it would be at 9.
        if (QTest::currentDataTag() == QLatin1String("wide seconds")) QCOMPARE(got.indexOf(']') - 1, 10);
    }

    void argumentHelpers() {
        char prog[] = "tray", a1[] = "--log-dir=", a2[] = "--log-dir=/x", a3[] = "-v";
        // The null entry must be stepped over, and argv[0] must not count as an option, which is
        // why "tray" is expected to be absent.
        char* argv[] = {prog, nullptr, a1, a2, a3};
        QVERIFY(Diag::argPresent(5, argv, "-v"));
        QVERIFY(!Diag::argPresent(5, argv, "tray"));
        // The first match wins even with nothing after the equals sign: the result is empty,
        // neither "/x" from the later argument nor the fallback. The fallback is for an option
        // that is missing altogether.
        QCOMPARE(Diag::argValue(5, argv, "--log-dir=", "fb"), QString());
        QCOMPARE(Diag::argValue(5, argv, "--log-file=", "fb"), QStringLiteral("fb"));
    }

    // The header, once; nothing from before start; the file name.
    void headerAndStart() {
        const QString dir = scratch("header");
        Run r = run("twice", {"--log-dir=" + dir, "--diagnose"});
        const QStringList logs = QDir(dir).entryList({"tray-*.log"});
        QCOMPARE(logs.size(), 1);
        QVERIFY(QRegularExpression("^tray-\\d{8}-\\d{6}-\\d+\\.log$").match(logs[0]).hasMatch());
        QFile file(dir + "/" + logs[0]);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString log = QString::fromUtf8(file.readAll());
        QCOMPARE(log.count("log started"), 1);
        // The path is escaped because its dots, and any backslashes, would otherwise act as
        // pattern syntax. With --diagnose the header must report the echo on stdout, not stderr,
        // and verbose on.
        QVERIFY(QRegularExpression(
                    " I diag       log started \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d pid=\\d+ file=" +
                    QRegularExpression::escape(file.fileName()) + " stderr=0 verbose=1 stdout=1\n")
                    .match(log)
                    .hasMatch());
        // --no-log-file wins over an explicit --log-file, so x.log must not even be created.
        r = run("before", {"--no-log-file", "--log-file=" + dir + "/x.log"});
        QVERIFY(!r.err.contains("written before start"));
        QVERIFY(r.err.contains("file=(none) stderr=1 verbose=0"));
        QVERIFY(!QFile::exists(dir + "/x.log"));
    }

    // Printed lines: CRLF stripped, blank lines dropped, an unterminated
    // tail never written; without a log file stdout is left alone.
    void printedLines() {
        const QString path = scratch("printed") + "/t.log";
        Run r = run("printed", {"--log-file=" + path}, path);
        const QStringList stdoutLines = r.log.split('\n').filter(" stdout ");
        // Holds only for a list of exactly one entry: an empty list would be compared with a list
        // of one empty string and fail, and a second entry would make the sizes differ.
        QCOMPARE(stdoutLines, QStringList{stdoutLines.value(0)});
        QVERIFY(stdoutLines.value(0).endsWith(" I stdout     first text"));
        QVERIFY(!r.log.contains("no feed yet"));
        QVERIFY(r.out.contains(" after stop"));
        r = run("printed", {"--no-log-file"});
        QVERIFY(r.out.startsWith("first text\r\n"));
    }

    // Eight threads: every line whole, in the file and on stderr; lines
    // off the main thread marked.
    void threadsNeverInterleave() {
        const QString path = scratch("threads") + "/t.log";
        Run r = run("threads", {"--log-file=" + path}, path);
        // The literal asterisk is the off-main marker. One captured letter plus 119 repeats makes
        // the 120 of the filler, and the anchors reject anything spliced in before or after.
        const QRegularExpression whole("^\\[ *\\d+\\.\\d{3}\\] I thread   \\* (\\d) \\d+ ([a-h])\\2{119}$");
        for (const QString& text : {r.log, r.err}) {
            int threadLines = 0;
            for (const QString& line : text.split('\n')) {
                // The main thread's line ends in "thread" with no space after it, so it is not
                // counted here and is checked separately below.
                if (!line.contains(" thread ")) continue;
                const QRegularExpressionMatch m = whole.match(line);
                QVERIFY2(m.hasMatch(), qPrintable(line.left(80)));
                // The letter must belong to the thread number: thread 2 writes 'c', and 'c' - 'a'
                // is 2.
                QCOMPARE(m.captured(2).at(0).unicode() - 'a', m.captured(1).toInt());
                ++threadLines;
            }
            QCOMPARE(threadLines, KThreads * KLinesPerThread);
            QVERIFY(text.contains(" I main       on the main thread"));
        }
    }

    void qtMessagesAndLevels() {
        const QString path = scratch("messages") + "/t.log";
        Run r = run("messages", {"--log-file=" + path}, path);
        QVERIFY(r.log.contains(" W qt         binding loop [qrc:/qml/Tray.qml:12]\n"));
        QVERIFY(r.log.contains(" W qt         plain warning\n"));
        QVERIFY(r.log.contains(" W qt         no line\n"));
        QVERIFY(r.log.contains(" I tray.ui    categorised\n"));
        QVERIFY(!r.log.contains("debug message"));
        QVERIFY(r.log.contains(" I empty      \n"));
        QVERIFY(!r.log.contains("trace line"));
        QVERIFY(r.log.contains(" W tagged     value=42\n"));
        QVERIFY(r.log.contains(" I diag       ---- build ----\n"));
        // The same file is used again with -v. The first run left no trace line or debug message
        // in it, so finding them now shows that the option let them through.
        r = run("messages", {"--log-file=" + path, "-v"}, path);
        QVERIFY(r.log.contains(" T qt         debug message\n"));
        QVERIFY(r.log.contains(" T traced     trace line\n"));
        r = run("fatal", {"--no-log-file"});
        QVERIFY(r.err.contains(" E qt         fatal message"));
    }

    // A --diagnose run's lines are the report the person asked for: they
    // reach standard output (and the file), not standard error; other runs
    // echo on standard error.
    void diagnoseEchoesOnStandardOutput_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("diagnose");
        QTest::newRow("diagnose, log file") << QStringList{"--diagnose"} << true;
        QTest::newRow("diagnose, no log file") << QStringList{"--diagnose", "--no-log-file"} << true;
        QTest::newRow("plain run") << QStringList{} << false;
    }
    void diagnoseEchoesOnStandardOutput() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, diagnose);
        const QString path = scratch("report") + "/t.log";
        // --log-file is passed in every row; the row with --no-log-file relies on that option
        // overriding it.
        const Run r = run("report", QStringList{"--log-file=" + path} + arguments, path);
        const QString& echoed = diagnose ? r.out : r.err;
        const QString& other = diagnose ? r.err : r.out;
        for (const char* line : {" I diag       log started ", " I diag       ---- build ----\n",
                                 " I env        report line\n"}) {
            QVERIFY2(echoed.contains(QLatin1String(line)), qPrintable(echoed));
            QVERIFY2(!other.contains(QLatin1String(line)), qPrintable(other));
        }
        // A fault printed on std::cerr is a line of the log, echoed with the
        // rest; without a log file std::cerr is left alone.
        const bool file = !arguments.contains("--no-log-file");
        // With a log file the fault follows the echo, to standard output under --diagnose. Without
        // one it stays on standard error, whatever the arguments.
        QVERIFY2((file ? echoed : r.err).contains(QLatin1String("[tray] printed fault")), qPrintable(r.err));
        if (file) QVERIFY(r.log.contains(" I env        report line\n"));
    }

    // While a log file keeps every line, the echo holds the start-up report
    // (the log's own lines and Qt's) until the run goes on as the tray; the
    // run's own warnings and printed lines are echoed at once. Without a
    // file nothing is held.
    void echoHoldsTheStartUpReport_data() {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<bool>("file");
        QTest::addColumn<QStringList>("echoed");  // in order
        QTest::addColumn<QStringList>("notEchoed");
        // Each text begins at the level letter, leaving out the time, which changes from run to
        // run.
        const QString own = QStringLiteral(" W tray       own warning"),
                      printed = QStringLiteral(" I stdout     printed line"),
                      header = QStringLiteral(" I diag       log started "),
                      report = QStringLiteral(" I env        report line"),
                      qt = QStringLiteral(" W qt         qt warning"),
                      after = QStringLiteral(" I env        after release"),
                      late = QStringLiteral(" I late       after stop");
        QTest::newRow("one-shot: only its own lines")
            << QByteArray("held") << true << QStringList{own, printed, late}
            << QStringList{header, report, qt};
        QTest::newRow("the tray: everything, the report once it goes on")
            << QByteArray("released") << true << QStringList{own, printed, header, report, qt, after, late}
            << QStringList{};
        // The printed line is not in either list: without a log file std::cout is not captured, so
        // the text goes to standard output and not to the stream searched here.
        QTest::newRow("no log file: everything at once")
            << QByteArray("held") << false << QStringList{header, report, qt, own, late} << QStringList{};
    }
    void echoHoldsTheStartUpReport() {
        QFETCH(QByteArray, scenario);
        QFETCH(bool, file);
        QFETCH(QStringList, echoed);
        QFETCH(QStringList, notEchoed);
        const QString path = scratch("held") + "/t.log";
        const Run r = run(scenario, {file ? "--log-file=" + path : QStringLiteral("--no-log-file")}, path);
        // Each search begins where the previous line was found, so a line that appears too early
        // counts as missing. That is how the order is checked.
        qsizetype at = 0;
        for (const QString& line : echoed) {
            const qsizetype found = r.err.indexOf(line, at);
            QVERIFY2(found >= 0, qPrintable(line + QStringLiteral(" in order in:\n") + r.err));
            at = found;
        }
        for (const QString& line : notEchoed)
            QVERIFY2(!r.err.contains(line), qPrintable(r.err));
        // The file keeps every line before the stop.
        if (file)
            for (const QString& line : echoed + notEchoed)
                if (line != QLatin1String(" I late       after stop"))
                    QVERIFY2(r.log.contains(line), qPrintable(line));
    }

    void afterStop() {
        // No path is given to run(), so r.log stays empty; both checks read standard error only.
        Run r = run("stop", {"--log-file=" + scratch("stop") + "/t.log"});
        QVERIFY(r.err.contains("path empty"));
        QVERIFY(r.err.contains(" I late       after stop"));
    }

    // Of 20 old logs the 12 newest stay beside the new one; other names
    // are untouched.
    void retentionKeepsTwelveNewest() {
        const QString dir = scratch("retention");
        // The old logs are dated from a day ago, one minute apart, so number 19 is the newest of
        // them and all are older than the log the child creates.
        const QDateTime base = QDateTime::currentDateTime().addDays(-1);
        for (int i = 0; i < 20; ++i) {
            QFile file(dir + QStringLiteral("/tray-old-%1.log").arg(i, 2, 10, QChar('0')));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.setFileTime(base.addSecs(i * 60), QFileDevice::FileModificationTime));
        }
        QFile other(dir + "/notes.txt");
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        // Shares the "tray-" prefix but not the ".log" ending, so it shows that the prefix alone
        // does not make a file a candidate for removal.
        QFile oldOther(dir + "/tray-other.txt");
        QVERIFY(oldOther.open(QIODevice::WriteOnly));
        oldOther.close();
        run("plain", {"--log-dir=" + dir});
        QStringList logs = QDir(dir).entryList({"tray-*.log"}, QDir::Files, QDir::Name);
        // Twelve kept plus the child's new one. The survivors are numbers 8 to 19, since 20 - 12 =
        // 8.
        QCOMPARE(logs.size(), 13);
        for (int i = 8; i < 20; ++i)
            QVERIFY(logs.contains(QStringLiteral("tray-old-%1.log").arg(i, 2, 10, QChar('0'))));
        QVERIFY(QFile::exists(dir + "/notes.txt"));
        QVERIFY(QFile::exists(dir + "/tray-other.txt"));
    }

    void usageText() {
        const QStringList lines = Diag::usage().split('\n');
        // Six lines of text, each ended by a newline, split into seven parts with the last one
        // empty.
        QCOMPARE(lines.size(), 7);
        QCOMPARE(
            lines[0],
            QStringLiteral("  --verbose, -v      log the per-event categories (window and frame tracing)"));
        QVERIFY(lines[6].isEmpty());
    }
};

int main(int argc, char** argv) {
    // Must come before the test set-up: a child that went on to qExec would run the whole suite
    // and start children of its own.
    const QByteArray scenario = qgetenv("TAVRO_DIAG_SCENARIO");
    if (!scenario.isEmpty()) return runScenario(scenario, argc, argv);
    TrayTest::prepareEnvironment();
    QApplication app(argc, argv);
    DiagTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "DiagTest.moc"
