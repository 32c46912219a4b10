// The microphone diagnostic report: the command runner's cap, time-out and
// could-not-start; the Mach-O reader over thin, universal and truncated
// files; the file and line helpers; and the short and full reports against
// stand-in tools the test writes (each records that it ran).
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/support/ProcessHome.h"
#include "tests/tray/mic-install/MicRoot.h"
#include "tray/mic-install/MacAudioDetail.h"
#include "tray/mic-install/MacAudioSupport.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QtEndian>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

namespace detail = MacAudioSupport::detail;
using testing::BrokerWorld;

// An unreadable file and an empty one both come back as an empty string, so ToolFolder::ran()
// works before the first tool has created its log.
QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A folder of stand-in tools, named by TAVRO_TOOL_DIR while it lives.
class ToolFolder {
public:
    // The folder must be made first, because add() and link() write into it. The variable is
    // process-wide, so it steers every command the process runs until the destructor clears it.
    explicit ToolFolder(const QString& folder) : mFolder(folder) {
        QDir().mkpath(folder);
        ::setenv("TAVRO_TOOL_DIR", QFile::encodeName(folder).constData(), 1);
    }
    // This removes the variable and does not bring back an earlier value. When one ToolFolder
    // lives inside the life of another, the outer folder is no longer in force once the inner one
    // is gone.
    ~ToolFolder() { ::unsetenv("TAVRO_TOOL_DIR"); }
    // A shell script that appends its name to ran.log, then runs body.
    void add(const QString& name, const QByteArray& body) {
        // The script finds its log through $0, the path it was started by, so tools of one folder
        // share one ran.log. The line is appended before body runs, so a body that fails or exits
        // early has still been recorded.
        const QString path = mFolder + "/" + name;
        QFile::remove(path);  // a link to a built tool is replaced, never written through
        testing::writeFile(path,
                           "#!/bin/sh\necho " + name.toUtf8() + " >> \"$(dirname \"$0\")/ran.log\"\n" + body);
        // A freshly written file has no execute bit, and without it the command runner could not
        // start the script.
        QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The build's own stand-in under name (it answers to the name it is run by).
    void link(const QString& name) {
        // A linked tool does not write to ran.log, so ran() says nothing about it. QFile::link
        // fails when the name is already there, so link() is for a name not yet added, while add()
        // may replace a link.
        QFile::link(QStringLiteral(TAVRO_SYSTEM_TOOL_PATH), mFolder + "/" + name);
    }
    // Names come in the order the tools started, with one entry for each run: a tool run twice is
    // listed twice. With no log yet, the empty text splits into nothing and the list is empty.
    QStringList ran() const { return readAll(mFolder + "/ran.log").split('\n', Qt::SkipEmptyParts); }
    const QString& folder() const { return mFolder; }

private:
    QString mFolder;
};

// Checks the whole frame: a line with the command and its arguments, then the output, then the
// exit code and the time. Standard error lands among standard output in the order written, and
// "three", which has no line end of its own, gets one so that the closing bracket starts a line.
TEST(RunCommand, FramesOutputAndExitCode) {
    const QString out =
        detail::runCommand("/bin/sh", {"-c", "echo one; echo two >&2; printf three; exit 3"}, 5000, 1000);
    const QRegularExpression framed(
        "^\\$ /bin/sh -c echo one; echo two >&2; printf three; exit 3\n"
        "one\ntwo\nthree\n\\[exit 3 in \\d+ ms\\]\n$");
    EXPECT_TRUE(framed.match(out).hasMatch()) << out.toStdString();
}

// The cap counts characters of output, not the frame around it. Twenty characters with a cap of 8
// leave "cdefghij" and a count of 12 dropped.
TEST(RunCommand, KeepsTheLastCapCharactersAndCountsTheRest) {
    const QString out = detail::runCommand("/bin/sh", {"-c", "printf '%s' 0123456789abcdefghij"}, 5000, 8);
    EXPECT_TRUE(out.contains("\n[... 12 characters before this cut ...]\ncdefghij\n[exit 0 in "))
        << out.toStdString();
    // Far more output than the cap, over many reads.
    const QString big =
        detail::runCommand("/bin/sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' x; echo END"}, 10000, 100);
    // The output is 3000000 x's plus "END" and its line end, 3000004 characters. A cap of 100
    // drops 2999904, so the count must be kept exactly across all the reads and not only for the
    // last one.
    EXPECT_TRUE(big.contains("[... 2999904 characters before this cut ...]\n"))
        << big.left(300).toStdString();
    EXPECT_TRUE(big.contains("xxxxEND\n[exit 0 in ")) << big.right(200).toStdString();
}

// A list sorted best first (the busiest processes) keeps its head instead.
TEST(RunCommand, KeepsTheFirstCapCharactersOfABestFirstList) {
    // The three lines hold 4 + 5 + 5 = 14 characters. A cap of 9 ends exactly after "next" and its
    // line end, so 5 are counted as dropped and the marker follows the kept text instead of
    // preceding it.
    const QString out = detail::runCommand("/bin/sh", {"-c", "printf 'top\\nnext\\nlast\\n'"}, 5000, 9,
                                           detail::CommandCut::KeepHead);
    EXPECT_TRUE(out.contains("\ntop\nnext\n[... 5 characters after this cut ...]\n[exit 0 in "))
        << out.toStdString();
    // Here the cut falls inside a line: "0123" is kept, 6 characters are dropped, and a line end
    // is added so that the marker still starts a line of its own.
    const QString unterminated =
        detail::runCommand("/bin/sh", {"-c", "printf 0123456789"}, 5000, 4, detail::CommandCut::KeepHead);
    EXPECT_TRUE(unterminated.contains("\n0123\n[... 6 characters after this cut ...]\n[exit 0 in "))
        << unterminated.toStdString();
}

TEST(RunCommand, KillsACommandThatOutlivesItsTimeOut) {
    QElapsedTimer clock;
    clock.start();
    // With exec, sleep takes the place of the shell and is itself the process that is killed. A
    // separate child could outlive the shell and hold the output pipe open. What was printed
    // before the time-out must still be in the result.
    const QString out = detail::runCommand("/bin/sh", {"-c", "echo started; exec sleep 30"}, 1500, 1000);
    // The lower bound shows that the command got its full 1500 ms. The upper one leaves room for a
    // slow machine but is far below the 30 seconds of the sleep, so waiting for the command to end
    // by itself would fail.
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_LT(clock.elapsed(), 6000);
    EXPECT_TRUE(QRegularExpression("\nstarted\n\\[TIMED OUT, killed in \\d+ ms\\]\n$").match(out).hasMatch())
        << out.toStdString();
}

TEST(RunCommand, ReportsAProgramThatCannotStart) {
    // The message is the entire result, with no command line above it and no exit line below. A
    // path outside the tool table is tried as given, so it is also named as given.
    EXPECT_EQ(detail::runCommand("/nonexistent/tool", {"x"}, 1000, 100),
              "[could not start /nonexistent/tool]\n");
    // A tool of the stand-in table runs from the stand-in folder; one that is
    // not there cannot start.
    BrokerWorld world("mic-run");
    // Declared after the world whose folder it uses, so it is destroyed first and the variable is
    // cleared before the world goes.
    ToolFolder tools(QString::fromStdString(world.folder()) + "/tools");
    // The message names the redirected path, not /usr/bin/csrutil. That shows the real tool is not
    // used as a fallback when the folder lacks one.
    EXPECT_EQ(detail::runCommand("/usr/bin/csrutil", {"status"}, 1000, 100),
              "[could not start " + tools.folder() + "/csrutil]\n");
    tools.add("csrutil", "echo 'System Integrity Protection status: enabled.'\n");
    EXPECT_TRUE(detail::runCommand("/usr/bin/csrutil", {"status"}, 5000, 1000)
                    .contains("\nSystem Integrity Protection status: enabled.\n[exit 0 in "));
}

// Mach-O fixtures: headers only, written by the test.
QByteArray thin(uint32_t magic, uint32_t cpu) {
    QByteArray bytes(32, '\0');
    qToLittleEndian(magic, bytes.data());
    qToLittleEndian(cpu, bytes.data() + 4);
    return bytes;
}

// A universal header is big-endian, unlike the thin one: 8 bytes of magic and count, then records
// of 20 bytes whose first four are the CPU type. The count is passed apart from the list so that a
// test can claim more records than the file holds.
QByteArray universal(uint32_t count, const std::vector<uint32_t>& cpus, int padTo = 0) {
    QByteArray bytes(8, '\0');
    qToBigEndian(0xCAFEBABEu, bytes.data());
    qToBigEndian(count, bytes.data() + 4);
    for (const uint32_t cpu : cpus) {
        QByteArray record(20, '\0');
        qToBigEndian(cpu, record.data());
        bytes += record;
    }
    if (padTo > bytes.size()) bytes.append(padTo - bytes.size(), '\0');
    return bytes;
}

TEST(MachO, NamesTheArchitectures) {
    // One fixture file: name becomes its file name and is shown when the check fails, and expected
    // is the exact text machOArchs must return.
    struct Row {
        const char* name;
        QByteArray bytes;
        const char* expected;
    };
    // One whole record ends at byte 28 and ten more bytes make 38, while two records would need
    // 48. The reader must report the first and drop the half one.
    QByteArray halfRecord = universal(2, {0x1000007});
    halfRecord += QByteArray(10, '\0');  // the second record cut short
    // Records beyond the first 4096 bytes are never read.
    const QByteArray past4096 = universal(300, std::vector<uint32_t>(300, 7)).left(8 + 20 * 205);
    // An unknown CPU type is printed as its number, as in cpu18. Seven bytes are one too few for
    // magic and CPU type, so they are not Mach-O even with the right magic. The ELF literal is
    // split because "\x7FELF" would take the E into the hex escape.
    const Row KRows[] = {
        {"thin64", thin(0xFEEDFACF, 0x1000007), "x86_64"},
        {"thin32", thin(0xFEEDFACE, 7), "i386"},
        {"thinArm", thin(0xFEEDFACF, 0x100000C), "arm64"},
        {"thinOther", thin(0xFEEDFACF, 18), "cpu18"},
        {"universal", universal(2, {0x1000007, 0x100000C}), "x86_64 arm64"},
        {"truncated", halfRecord, "x86_64"},
        {"countBeyondRecords", universal(5, {0x100000C}), "arm64"},
        {"sevenBytes", QByteArray("\xCF\xFA\xED\xFE\x07\x00\x00", 7), "not Mach-O"},
        {"elf",
         QByteArray("\x7F"
                    "ELF\x02\x01\x01\x00",
                    8) +
             QByteArray(56, '\0'),
         "not Mach-O"},
        {"bigEndianThin", QByteArray("\xFE\xED\xFA\xCF\x01\x00\x00\x07", 8), "not Mach-O"},
    };
    BrokerWorld world("mic-macho");
    const QString folder = QString::fromStdString(world.folder());
    for (const Row& row : KRows) {
        const QString path = folder + "/" + row.name;
        ASSERT_TRUE(testing::writeFile(path, row.bytes));
        EXPECT_EQ(detail::machOArchs(path), row.expected) << row.name;
    }
    ASSERT_TRUE(testing::writeFile(folder + "/past4096", past4096));
    // Each record names one architecture, so the words between blanks count the records that were
    // read.
    EXPECT_EQ(detail::machOArchs(folder + "/past4096").split(' ').size(), 204);
    // A file that cannot be opened is told apart from one that opens but has another format, which
    // gives "not Mach-O".
    EXPECT_EQ(detail::machOArchs(folder + "/missing"), "unreadable");
}

TEST(ReportParts, FileSectionKeepsTheTail) {
    BrokerWorld world("mic-file");
    const QString folder = QString::fromStdString(world.folder());
    EXPECT_EQ(detail::fileSection(folder + "/none"), "[" + folder + "/none: not present]\n");
    // 70007 characters against a limit of 60000: the last 60000 are 59993 times "a" and the 7 of
    // "THE END". Without the ending the test could not tell a kept tail from a kept head.
    QByteArray text(70000, 'a');
    text += "THE END";
    testing::writeFile(folder + "/long", text);
    const QString section = detail::fileSection(folder + "/long");
    EXPECT_TRUE(section.startsWith("[" + folder + "/long]\n" + QString(59993, 'a') + "THE END\n"));
    // The exact size is the heading, the 60000 kept characters and one added line end. A file
    // section therefore carries no marker for what was cut, unlike a command's output.
    EXPECT_EQ(section.size(), QString("[" + folder + "/long]\n").size() + 60000 + 1);
    EXPECT_TRUE(detail::fileLine(folder + "/none").endsWith(": not present\n"));
    // The size is that of the whole file, 70007, not of the part fileSection shows. Dates are
    // matched only as text without blanks, since their values depend on the run and the file
    // system.
    EXPECT_TRUE(
        QRegularExpression("/long\n  size=70007 owner=\\S+ group=\\S+ mode=[0-7]{4} born=\\S+ modified=\\S+ "
                           "changed=\\S+\n$")
            .match(detail::fileLine(folder + "/long"))
            .hasMatch())
        << detail::fileLine(folder + "/long").toStdString();
}

// The mode is the file's Unix mode in octal, the same for every reader,
// set-id bits included.
TEST(ReportParts, FileLineGivesTheUnixModeInOctal) {
    BrokerWorld world("mic-mode");
    const QString file = QString::fromStdString(world.folder()) + "/moded";
    testing::writeFile(file, "x");
    // Pairs the bits given to chmod with the text expected in the line. The text has four digits:
    // 0755 keeps its leading zero, and 04711 uses the first digit for the set-user-id bit.
    struct Mode {
        mode_t bits;
        const char* text;
    };
    for (const Mode& m : {Mode{0755, "0755"}, Mode{0644, "0644"}, Mode{0600, "0600"}, Mode{04711, "4711"}}) {
        // chmod sets the bits exactly, while a mode given when a file is created would be reduced
        // by the umask.
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), m.bits), 0);
        // The blanks on both sides make the match exact, so a mode with an extra digit would not
        // pass.
        EXPECT_TRUE(detail::fileLine(file).contains(QStringLiteral(" mode=%1 ").arg(QLatin1String(m.text))))
            << detail::fileLine(file).toStdString();
    }
}

TEST(ReportParts, LineFilters) {
    const QString ps = "  PID COMMAND\n 1 coreaudiod\n 2 VyAudioBroker-Tavro helper\n 3 bash\n 4 ZOOM.us\n";
    EXPECT_EQ(detail::linesContainingAny(ps, {"coreaudiod", "VyAudioBroker", "Tavro", "zoom"}),
              " 1 coreaudiod\n 2 VyAudioBroker-Tavro helper\n 4 ZOOM.us\n");
    // Splitting at line ends leaves an empty piece after the last one. It does not contain the
    // unwanted text, so it is kept and written back with a line end, which is why the result ends
    // in two. The blank line in the middle stays for the same reason.
    EXPECT_EQ(detail::linesWithout("Index Refs\n 1 com.apple.kpi\n\n 2 com.vendor.loop\n", " com.apple."),
              "Index Refs\n\n 2 com.vendor.loop\n\n");
}

TEST(ReportParts, InstallerLogKeepsLinesFromTheSinceTime) {
    BrokerWorld world("mic-installlog");
    const QString log = QString::fromStdString(world.folder()) + "/install.log";
    EXPECT_EQ(detail::installerLogSince(log, "2026-12-16 20:00:00"), "[install.log not readable]\n");
    // The first line is one second too early and the second is exactly on the limit, which counts
    // as inside. The two lines too short to hold a full date and time are dropped, and the last
    // line shows that a later day with an earlier hour is kept.
    testing::writeFile(log,
                       "2026-12-16 19:59:59+00 mac installer[1]: old\n"
                       "2026-12-16 20:00:00+00 mac installer[1]: first\n"
                       "short line\n"
                       "2026-12-16 20:00\n"
                       "2026-12-17 01:00:00+00 mac installd[2]: later\n");
    EXPECT_EQ(
        detail::installerLogSince(log, "2026-12-16 20:00:00"),
        "2026-12-16 20:00:00+00 mac installer[1]: first\n2026-12-17 01:00:00+00 mac installd[2]: later\n");
}

// The report over a root with a status file and a trace, with every
// stand-in tool written by the test.
class Report : public ::testing::Test {
protected:
    // The scripts echo the arguments they were given, so a test can read from the report what was
    // asked of them: launchctl its second argument, pkgutil all of them, and log its sixth and
    // eighth, the start time and the predicate. The ps link does not record its runs.
    void SetUp() override {
        testing::processHome("mic-report");
        mTools.add("launchctl", "echo \"$2 = { state = not running }\"\n");
        mTools.add("pkgutil", "echo \"pkgutil $*\"\n");
        mTools.add("log", "echo 'log: predicate' \"$6\" \"$8\"\n");
        mTools.add("system_profiler", "echo 'Audio: Orvane Microphone'\n");
        mTools.add(
            "kextstat",
            "echo 'Index Refs Name'\necho ' 1 0 com.apple.kpi.bsd'\necho ' 2 0 com.loopback.driver'\n");
        mTools.add("csrutil", "echo 'System Integrity Protection status: enabled.'\n");
        mTools.link("ps");
    }
    // The order of these two matters: mTools builds its path from mWorld's folder, so mWorld must
    // be made first, and it is destroyed last.
    BrokerWorld mWorld{"mic-report"};
    ToolFolder mTools{QString::fromStdString(mWorld.folder()) + "/tools"};
};

// The section titles of a report, one a line.
std::string titles(const QString& report) {
    QStringList found;
    for (const QString& line : report.split('\n'))
        if (line.startsWith('[') && line.endsWith(']') && !line.startsWith("[exit") &&
            !line.startsWith("[could") && !line.startsWith("[/") && !line.startsWith("[report took") &&
            !line.startsWith("[... "))
            found.append(line);
    return found.join('\n').toStdString();
}

// Gives the expected list the same shape as titles() and ran(), one entry a line, so a failed
// comparison prints as a line-by-line difference.
std::string lines(const QStringList& list) {
    return list.join('\n').toStdString();
}

TEST_F(Report, ShortFormRunsTwoCommandsAndEndsWithTheTrace) {
    // An empty token means that the report belongs to no attempt, and false asks for the short
    // form.
    const QString report = MacAudioSupport::diagnosticReport("", QDateTime::currentSecsSinceEpoch(), false);
    EXPECT_EQ(titles(report),
              lines({"[computer]", "[app]", "[package]", "[installed components]", "[probes]", "[launchd]",
                     "[audio and install processes]", "[core audio devices, as this process sees them]",
                     "[audio plug-ins]", "[install journal]", "[postinstall trace]"}))
        << report.toStdString();
    // The trace is the last section. With no trace file it holds one "not present" line, followed
    // by the closing time.
    EXPECT_TRUE(QRegularExpression(
                    "\n\\[postinstall trace\\]\n\\[[^\n]*: not present\\]\n\n\\[report took \\d+ ms\\]\n$")
                    .match(report)
                    .hasMatch())
        << report.right(300).toStdString();
    // ps runs as well, but as a linked tool it leaves no entry in the log.
    EXPECT_EQ(lines(mTools.ran()), "launchctl");
    EXPECT_TRUE(report.contains("system/com.halvenworks.tavro.audio = { state = not running }\n[exit 0 in "));
    // No plug-in installed.
    const QString driver = testing::rootFile(MacAudioSupport::driverPath);
    // With no bundle on disk the lines are still printed, with empty fields, "unreadable" and the
    // signature error, so the report keeps its shape whatever is installed.
    EXPECT_TRUE(report.contains(driver +
                                ": not present\n  bundle id= version= build=\n  executable archs=unreadable\n"
                                "  signature: no code object (-67068)\n"))
        << report.toStdString();
    EXPECT_TRUE(report.contains("receipt version=- installed=-\n"));
    // No broker was started in this test, so the probe must fail with an error text and let the
    // report go on.
    EXPECT_TRUE(QRegularExpression(
                    "\nbroker reachable=no result=1 error=\"audio broker lookup: [^\"]+\" \\(\\d+ ms\\)\n")
                    .match(report)
                    .hasMatch())
        << report.toStdString();
    EXPECT_TRUE(report.contains(
        "\ninspect: state=5 package=no driver=no broker_files=no current=no broker=no device=no "
        "installed_this_boot=no alsa=no ("));
    EXPECT_TRUE(report.contains("[install journal]\n[" + testing::rootFile(MacAudioSupport::statusPath) +
                                ": not present]\n\n[postinstall trace]"));
    // The line about an attempt's events belongs to a token, and none was given.
    EXPECT_FALSE(report.contains("this attempt's token"));
}

TEST_F(Report, FullFormAddsTheSystemSections) {
    // The bundle's executable is just a 32-byte header. That is enough for the report to read
    // x86_64 from it.
    testing::writeDriver("26.11.17", "26.11.17.2", thin(0xFEEDFACF, 0x1000007));
    testing::writeFile(testing::rootFile(MacAudioSupport::tracePath), "postinstall: reloading audio\n");
    const qint64 since = QDateTime::currentSecsSinceEpoch();
    // The report reads the installer log from 30 seconds before the time it is given, so the test
    // computes the same start.
    const QString sinceText = QDateTime::fromSecsSinceEpoch(since - 30).toString("yyyy-MM-dd HH:mm:ss");
    // The second entry is stamped exactly at the start, which is still inside the range. The entry
    // from the year 2000 must be left out.
    testing::writeFile(
        testing::rootFile("/var/log/install.log"),
        "2000-01-01 00:00:00 old line\n" + sinceText.toUtf8() + "+00 installer: this attempt\n");
    testing::listDevice();
    platform::audio::sim::setDefaultInput(50);
    const QString report = MacAudioSupport::diagnosticReport("", since, true);
    const std::string found = titles(report);
    // The sections before the trace are covered by the short form's test, so the comparison starts
    // at the last one both forms share.
    EXPECT_EQ(found.substr(found.find("[postinstall trace]")),
              lines({"[postinstall trace]", "[installer log since " + sinceText + "]", "[pkgutil]",
                     "[system log: Core Audio, broker, driver, installer]",
                     "[devices as a fresh process sees them]", "[third-party kernel extensions]",
                     "[system integrity protection]", "[busiest processes]", "[disk]"}))
        << report.toStdString();
    // pkgutil appears twice, once for the receipt and once for the package's signature. ps is
    // missing because it is only linked.
    EXPECT_EQ(lines(mTools.ran()),
              lines({"launchctl", "pkgutil", "pkgutil", "log", "system_profiler", "kextstat", "csrutil"}));
    EXPECT_TRUE(report.contains("]\n" + sinceText + "+00 installer: this attempt\n\n[pkgutil]"));
    EXPECT_FALSE(report.contains("old line"));
    EXPECT_TRUE(report.contains("pkgutil --pkg-info com.halvenworks.tavro.remote-mic\n"));
    EXPECT_TRUE(report.contains("pkgutil --check-signature " + MacAudioSupport::packagePath() + "\n"));
    EXPECT_TRUE(report.contains("log: predicate " + sinceText + " process == \"coreaudiod\" OR"));
    EXPECT_TRUE(report.contains(" 2 0 com.loopback.driver\n"));
    // The Apple extension is in the script's output but is filtered out, so the section shows the
    // other vendor's line and the heading.
    EXPECT_FALSE(report.contains("com.apple.kpi.bsd"));
    EXPECT_TRUE(report.contains("postinstall: reloading audio\n"));
    EXPECT_TRUE(
        report.contains(" id=com.halvenworks.tavro.remote-mic.driver version=26.11.17 archs=x86_64\n"))
        << report.toStdString();
    EXPECT_TRUE(
        report.contains("  bundle id=com.halvenworks.tavro.remote-mic.driver version=26.11.17 "
                        "build=26.11.17.2\n  executable archs=x86_64\n"));
    EXPECT_TRUE(report.contains("\nOrvane Microphone in this process's device list=yes ("));
    // A device the world lists without maker, model and rates.
    EXPECT_TRUE(QRegularExpression(
                    "\ndefault input=50 output=0 system output=0\n"
                    "- id=50 name=\"Orvane Microphone\" maker=\"\" uid=com.halvenworks.tavro.remote-mic "
                    "model=\n  transport=virt rate=48000 rates=48000 in=1 out=0 alive=1 running=0 "
                    "running-somewhere=0 hidden=0 DEFAULT-INPUT \\(\\d+ ms\\)\n")
                    .match(report)
                    .hasMatch())
        << report.toStdString();
    EXPECT_TRUE(QRegularExpression("\n\\[report took \\d+ ms\\]\n$").match(report).hasMatch());
}

// The busiest processes come first in ps's list: a list longer than the
// section's cap keeps its head, where the busiest are.
TEST_F(Report, BusiestProcessesKeepTheHeadOfTheList) {
    // add() replaces the link made in SetUp. ps is also run for the list of audio processes, and
    // the script answers that call with nothing. For -Arco it prints 1000 rows from busy1000 down
    // to busy1, about 17,700 characters, which is more than the section keeps.
    mTools.add("ps",
               "[ \"$1\" = -Arco ] || exit 0\necho '  PID %CPU COMM'\ni=1000\n"
               "while [ $i -gt 0 ]; do echo \"$i $i.0 busy$i\"; i=$((i-1)); done\n");
    const QString report = MacAudioSupport::diagnosticReport("", QDateTime::currentSecsSinceEpoch(), true);
    EXPECT_TRUE(
        QRegularExpression("\n\\[busiest processes\\]\n\\$ \\S+/ps -Arco pid,%cpu,%mem,rss,etime,comm\n"
                           "  PID %CPU COMM\n1000 1000.0 busy1000\n999 999.0 busy999\n")
            .match(report)
            .hasMatch())
        << report.toStdString();
    // The marker stands after the rows and before the exit line, which shows that the end of the
    // list was cut and not its beginning.
    EXPECT_TRUE(QRegularExpression(
                    "\n\\[\\.\\.\\. \\d+ characters after this cut \\.\\.\\.\\]\n\\[exit 0 in \\d+ ms\\]\n\n"
                    "\\[disk\\]")
                    .match(report)
                    .hasMatch())
        << report.toStdString();
    // The line end in the text matters: without it "busy1" would also be found inside "busy1000".
    EXPECT_FALSE(report.contains("busy1\n"));
}

TEST_F(Report, ProbesTheRunningBrokerAndReadsThisAttemptsEvents) {
    // Lists the broker and this test's own program, the two ends of the probe. It is written
    // before the broker starts, so it is in place when the broker comes up.
    mWorld.writeManifest(
        {{VY_AUDIO_BROKER_PATH, "com.halvenworks.tavro.audio-broker", std::string(testing::KTeam)},
         {"/proc/self/exe", "com.halvenworks.Tavro.report", std::string(testing::KTeam)}});
    testing::ChildProgram broker({VY_AUDIO_BROKER_PATH});
    // The process exists before its service can be found. Without this wait the probe could run
    // too early and report the broker as unreachable.
    ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)));
    const QString token = "0b6c1f1e-7d55-4d8e-9a43-2f1e6d0c9b11";
    // The first line is the token and the others are events. Blanks around an event are trimmed
    // and an empty line is skipped. The last line has no line end, so it counts as still being
    // written and must not be reported as an event.
    testing::writeFile(testing::rootFile(MacAudioSupport::statusPath),
                       token.toUtf8() + "\nauthorized\n  configuring-files \n\nreloading-au");
    const QString report =
        MacAudioSupport::diagnosticReport(token, QDateTime::currentSecsSinceEpoch(), false);
    EXPECT_TRUE(QRegularExpression("\nbroker reachable=yes result=0 error=\"\" \\(\\d+ ms\\)\n")
                    .match(report)
                    .hasMatch())
        << report.toStdString();
    const qsizetype processes = report.indexOf("[audio and install processes]\n");
    const qsizetype coreAudio = report.indexOf("\n[core audio devices");
    ASSERT_GT(coreAudio, processes);
    const QString kept = report.mid(processes, coreAudio - processes);
    EXPECT_TRUE(kept.contains("VyAudioBroker")) << kept.toStdString();
    EXPECT_FALSE(kept.contains("$ /bin/ps")) << kept.toStdString();
    // The two whole lines appear joined by a comma, and the unfinished "reloading-au" is absent.
    EXPECT_TRUE(report.contains("\nthis attempt's token=" + token +
                                " events seen=authorized,configuring-files\n\n"
                                "[postinstall trace]"))
        << report.toStdString();
}

// The full report as it runs on this system with the build's own stand-ins
// (and Debian's df): every section is there, no tool refused its options,
// the processes come from ps, and the Core Audio lines are the audio
// world's devices.
TEST(ReportOnThisSystem, FullFormHasEverySectionAndNoToolErrors) {
    testing::processHome("mic-report-system");
    BrokerWorld world("mic-report-system");
    ::unsetenv("TAVRO_TOOL_DIR");
    testing::ChildProgram broker({VY_AUDIO_BROKER_PATH});
    using platform::world::Json;
    // Fills in what the three devices share and lets more add to it or override it. The uid is
    // derived from the name, so "Desk Mic" gets "Desk Mic-uid".
    const auto device = [](int id, const char* name, const std::function<void(Json&)>& more) {
        Json d = Json::object();
        d.set("id", id);
        d.set("uid", std::string(name) + "-uid");
        d.set("name", name);
        d.set("transport", "usb");
        more(d);
        return d;
    };
    // The three devices cover the ways a value is printed: one is complete and has a rate range,
    // one has an empty rate list and a fractional rate, and one has properties that cannot be
    // read.
    platform::audio::sim::update([&](Json& audio) {
        audio.set("devices",
                  Json::array({
                      device(40, "Speakers",
                             [](Json& d) {
                                 d.set("terminals", Json::array({Json("speaker")}));
                                 d.set("maker", "Apple Inc.");
                                 d.set("model", "Codec Output");
                                 d.set("rate", 44100);
                                 // A plain number is a single rate, while a pair is a range,
                                 // printed as 88200-96000.
                                 d.set("rates", Json::array({Json(44100), Json(48000),
                                                             Json::array({Json(88200), Json(96000)})}));
                                 d.set("running", true);
                                 d.set("runningSomewhere", true);
                             }),
                      device(41, "Desk Mic",
                             [](Json& d) {
                                 d.set("inputChannels", 2);
                                 d.set("maker", "Acme");
                                 d.set("model", "acme.mic.2");
                                 d.set("rate", 44100.5);
                                 // An empty list is printed as "-", unlike a list that cannot be
                                 // read, which is printed as "?".
                                 d.set("rates", Json::array());
                                 d.set("alive", false);
                                 d.set("hidden", true);
                             }),
                      device(42, "Odd",
                             [](Json& d) {
                                 // Unreadable text is printed as "-", and unreadable numbers and
                                 // flags as 0. An empty maker is printed as "", so the two cases
                                 // stay distinct in the report.
                                 d.set("unreadable",
                                       Json::array({Json("maker"), Json("model"), Json("rate"), Json("rates"),
                                                    Json("alive"), Json("running"), Json("hidden")}));
                             }),
                  }));
        // The three defaults are three different devices, so a report that mixed up two of them
        // would fail.
        audio.set("defaultOutput", 40);
        audio.set("defaultSystemOutput", 42);
        audio.set("defaultInput", 41);
    });
    ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)));

    const qint64 since = QDateTime::currentSecsSinceEpoch();
    const QString report = MacAudioSupport::diagnosticReport("", since, true);
    const std::string text = report.toStdString();
    // The installer log is read from half a minute before the attempt began,
    // in local time (the same instant whatever the day it falls on).
    const QString sinceStart =
        QDateTime::fromSecsSinceEpoch(since - 30).toLocalTime().toString("yyyy-MM-dd HH:mm:ss") + "]\n";
    const std::string found = titles(report);
    // The titles are checked in two parts because the installer log's section lies between them.
    // If that log cannot be read, its "[install.log not readable]" line passes titles() as a title
    // too.
    EXPECT_NE(found.find(lines({"[computer]", "[app]", "[package]", "[installed components]", "[probes]",
                                "[launchd]", "[audio and install processes]",
                                "[core audio devices, as this process sees them]", "[audio plug-ins]",
                                "[install journal]", "[postinstall trace]"})),
              std::string::npos)
        << text;
    const std::string full = found.substr(found.find("[pkgutil]"));
    EXPECT_EQ(full, lines({"[pkgutil]", "[system log: Core Audio, broker, driver, installer]",
                           "[devices as a fresh process sees them]", "[third-party kernel extensions]",
                           "[system integrity protection]", "[busiest processes]", "[disk]"}))
        << text;
    EXPECT_TRUE(report.contains("\n[installer log since " + sinceStart)) << text;
    EXPECT_TRUE(QRegularExpression("\n\\[report took \\d+ ms\\]\n$").match(report).hasMatch());
    // No tool refused what it was asked, none is missing or hung.
    for (const char* error : {"[could not start", "TIMED OUT", "unsupported", "illegal option",
                              "keyword not found", "not a system tool", "sage:", "error:"})
        EXPECT_FALSE(report.contains(error)) << error << "\n" << text;
    // The processes: the running broker among the kept lines; the busiest by CPU.
    const qsizetype processes = report.indexOf("[audio and install processes]\n");
    const QString kept = report.mid(processes, report.indexOf("\n[core audio devices") - processes);
    // The second column is the parent process, which is this test because it started the broker.
    // The pid and parent together tie the row to this broker and not to another one on the same
    // machine.
    EXPECT_TRUE(QRegularExpression(
                    "\n *" + QString::number(broker.pid()) + " +" + QString::number(::getpid()) +
                    " \\S+ +\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4} +[\\d:-]+ +[\\d.]+ +[\\d.]+ "
                    "+\\d+ \\S*VyAudioBroker\n")
                    .match(kept)
                    .hasMatch())
        << kept.toStdString();
    EXPECT_TRUE(
        QRegularExpression("\n\\[busiest processes\\]\n\\$ \\S+/ps -Arco pid,%cpu,%mem,rss,etime,comm\n"
                           " *PID +%CPU +%MEM +RSS +ELAPSED COMM\n")
            .match(report)
            .hasMatch())
        << text;
    // Busiest first: the CPU column never rises, and names come without paths.
    const qsizetype busiest = report.indexOf("\n[busiest processes]\n");
    const QStringList rows = report.mid(busiest, report.indexOf("\n[disk]") - busiest).split('\n');
    // Higher than any real CPU share, so the first row passes and sets the value the next one is
    // compared with.
    double previous = 1e9;
    int seen = 0;
    for (const QString& row : rows) {
        // Title, command and heading lines do not match and are passed over. The last group allows
        // no slash, so a row whose name still has its path is not counted.
        const QRegularExpressionMatch m =
            QRegularExpression("^ *\\d+ +([\\d.]+) +[\\d.]+ +\\d+ +[\\d:-]+ ([^/]+)$").match(row);
        if (!m.hasMatch()) continue;
        EXPECT_LE(m.captured(1).toDouble(), previous) << row.toStdString();
        previous = m.captured(1).toDouble();
        ++seen;
    }
    // At least two rows must have matched. Otherwise the order check would have compared nothing
    // and passed.
    EXPECT_GT(seen, 1) << text;
    EXPECT_TRUE(
        QRegularExpression("\n\\[disk\\]\n\\$ /bin/df -h /\nFilesystem .*\n.*\n\\[exit 0 in \\d+ ms\\]\n")
            .match(report)
            .hasMatch())
        << text;
    // The devices as the world has them.
    EXPECT_TRUE(report.contains("\ndefault input=41 output=40 system output=42\n")) << text;
    // The expected text stops at the opening bracket, because the time that follows differs from
    // run to run. Only the default input carries a mark: 40 and 42 are default outputs and have
    // none.
    const struct {
        const char* head;
        const char* tail;
    } KDevices[] = {
        {"- id=40 name=\"Speakers\" maker=\"Apple Inc.\" uid=Speakers-uid model=Codec Output\n"
         "  transport=usb  rate=44100 rates=44100,48000,88200-96000 in=0 out=1 alive=1 running=1 "
         "running-somewhere=1 hidden=0 (",
         nullptr},
        {"- id=41 name=\"Desk Mic\" maker=\"Acme\" uid=Desk Mic-uid model=acme.mic.2\n"
         "  transport=usb  rate=44100.5 rates=- in=2 out=0 alive=0 running=0 running-somewhere=0 hidden=1 "
         "DEFAULT-INPUT (",
         nullptr},
        {"- id=42 name=\"Odd\" maker=\"-\" uid=Odd-uid model=-\n"
         "  transport=usb  rate=0 rates=? in=0 out=0 alive=0 running=0 running-somewhere=0 hidden=0 (",
         nullptr},
    };
    for (const auto& d : KDevices)
        EXPECT_TRUE(report.contains(d.head)) << d.head << "\n" << text;
}

// The installation monitor asks for reports on short-lived threads of its
// own, several at once.
TEST_F(Report, RunsOnSeveralWorkerThreadsAtOnce) {
    // Every thread writes to its own element, so no lock is needed, and the checks start after all
    // of them have been joined.
    QString reports[3];
    std::vector<std::thread> workers;
    for (QString& report : reports)
        workers.emplace_back([&report] {
            report = MacAudioSupport::diagnosticReport("", QDateTime::currentSecsSinceEpoch(), true);
        });
    for (std::thread& worker : workers)
        worker.join();
    for (const QString& report : reports) {
        EXPECT_TRUE(report.contains("\nSystem Integrity Protection status: enabled.\n[exit 0 in "))
            << report.toStdString();
        EXPECT_TRUE(QRegularExpression("\n\\[report took \\d+ ms\\]\n$").match(report).hasMatch());
    }
    // Each of the three reports ran the tool itself, so none of them reused another's output. The
    // scripts append to the log, so runs at the same time do not erase each other's entries.
    EXPECT_EQ(mTools.ran().count("csrutil"), 3);
}

// Pipes under the names the report and the inspection read (a program
// of the person's own can put one into ~/Library/Audio/Plug-Ins/HAL) are
// not opened, so nothing waits for a writer that never comes.
TEST_F(Report, PipesUnderItsFileNamesNeverStallIt) {
    const QString home = QDir::homePath() + "/Library/Audio/Plug-Ins/HAL/Odd.driver/Contents";
    QDir().mkpath(home + "/MacOS");
    // This one is a regular file, so the plug-in's executable name can be read and leads on to
    // MacOS/Odd, which is a pipe.
    testing::writeFile(home + "/Info.plist", testing::plist(testing::keyString("CFBundleExecutable", "Odd")));
    QStringList pipes = {home + "/MacOS/Odd",
                         testing::rootFile(MacAudioSupport::brokerPath),
                         testing::rootFile(MacAudioSupport::daemonPlistPath),
                         testing::rootFile(MacAudioSupport::receiptPath),
                         testing::rootFile(MacAudioSupport::statusPath),
                         testing::rootFile("/var/log/install.log")};
    for (const QString& pipe : pipes) {
        // mkfifo does not create folders, so the parents have to exist first.
        QDir().mkpath(QFileInfo(pipe).absolutePath());
        ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0) << pipe.toStdString();
    }
    testing::writeDriver("26.11.17", "26.11.17.2", "code");
    // The bundle is written first and its Info.plist is swapped for a pipe afterwards. The file
    // must be removed before that, because mkfifo fails when the name is taken.
    QFile::remove(testing::rootFile(MacAudioSupport::driverPath + "/Contents/Info.plist"));
    ::mkfifo(QFile::encodeName(testing::rootFile(MacAudioSupport::driverPath + "/Contents/Info.plist"))
                 .constData(),
             0600);
    // The report runs on a thread of its own so that this one can give up on it. Opening a pipe
    // for reading waits until somebody opens it for writing, and here nobody does.
    auto report = std::async(std::launch::async, [] {
        return MacAudioSupport::diagnosticReport("", QDateTime::currentSecsSinceEpoch(), true);
    });
    // A failed assertion would not be enough: the destructor of a future from std::async waits for
    // its thread, so leaving the test would hang as well. _Exit ends the process at once, without
    // destructors, and status 1 marks the run as failed.
    if (report.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "the report is stuck on a pipe\n");
        std::_Exit(1);
    }
    const QString text = report.get();
    // The id and version are blank because the plug-in's plist holds nothing but the executable's
    // name.
    EXPECT_TRUE(text.contains("  Odd.driver id= version= archs=unreadable\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("  archs=unreadable\n  signature: no code object (-67068)\n"));
    EXPECT_TRUE(text.contains(": not readable: not a regular file]\n"));
    EXPECT_TRUE(text.contains("[install.log not readable]\n"));
    // The inspection goes by what is there: the pipes count as broker files that are present, but
    // nothing current can be read from them.
    EXPECT_TRUE(text.contains("\ninspect: state=5 package=no driver=yes broker_files=yes current=no "));
}

TEST_F(Report, ToolsThatCannotStartLeaveTheirLines) {
    // Takes over from the fixture's folder by setting the same variable. The folder exists but is
    // empty, so none of the tools is found.
    ToolFolder empty(QString::fromStdString(mWorld.folder()) + "/no-tools");
    const QString report = MacAudioSupport::diagnosticReport("", QDateTime::currentSecsSinceEpoch(), true);
    for (const char* tool : {"launchctl", "pkgutil", "log", "system_profiler", "csrutil"})
        EXPECT_TRUE(report.contains("[could not start " + empty.folder() + "/" + tool + "]\n")) << tool;
    // The three line ends add up from the message's own, the extra one linesWithout writes for the
    // empty last piece, and the blank line between sections.
    EXPECT_TRUE(report.contains("[third-party kernel extensions]\n[could not start " + empty.folder() +
                                "/kextstat]\n\n\n[system integrity protection]"));
    // A tool that cannot start costs its own output and nothing more. The report still runs
    // through to its closing line.
    EXPECT_TRUE(QRegularExpression("\n\\[report took \\d+ ms\\]\n$").match(report).hasMatch());
}

}  // namespace
}  // namespace Tavro
