// The install log: its file name, header, time-stamped lines, sections and
// outcome; a new attempt supersedes an open one; and the file is created
// afresh in a private folder, never through a link planted under its name.
#include "tests/support/ProcessHome.h"
#include "tray/mic-install/AudioInstallLog.h"
#include "tray/shell/Diag.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace Tavro {
namespace {

namespace fs = std::filesystem;

// Runs the tray's install log against real files in a home folder of the test's own and reads the
// results back as text. The fixture clears that home's Library folder before each of its tests, so
// each starts without logs and a test may arrange a folder, links or a blocking file first. A log
// then goes through begin, line or section, and end; begin chooses the path and must succeed
// before anything is written. A file that cannot be opened reads as an empty string.
QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class InstallLog : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path home = testing::processHome("mic-install-log");
        // Also clears the plain file that the blocked-folder test puts in place of Library, should
        // that test stop early.
        fs::remove_all(home / "Library");
        // The folder the log is expected to choose by itself; the tests compare against it and
        // never pass it to the log.
        mFolder = QString::fromStdString((home / "Library/Logs/Orvane Mirror").string());
    }
    QString mFolder;
};

// 1503 is right-aligned in seven columns, giving three spaces; 12345678 has eight digits, so the
// field widens and no digit is cut. A line break inside the text passes through without a second
// stamp.
TEST(InstallLogLine, PadsTheElapsedMillisecondsToSeven) {
    EXPECT_EQ(AudioInstallLog::formatLine(QTime(9, 5, 7, 42), 1503, "hello"),
              "09:05:07.042 +   1503ms hello\n");
    EXPECT_EQ(AudioInstallLog::formatLine(QTime(23, 0, 0), 12345678, "x\ny"),
              "23:00:00.000 +12345678ms x\ny\n");
}

TEST_F(InstallLog, WritesHeaderLinesSectionsAndOutcome) {
    AudioInstallLog log;
    const QDateTime before = QDateTime::currentDateTime();
    ASSERT_TRUE(log.begin("install (macOS)"));
    EXPECT_EQ(AudioInstallLog::directory(), mFolder);
    const QString name = QFileInfo(log.path()).fileName();
    EXPECT_TRUE(name.startsWith("microphone-install-") && name.endsWith(".log")) << name.toStdString();
    // The prefix "microphone-install-" is 19 characters long and the stamp 15, so anything between
    // the stamp and ".log" is ignored here.
    const QDateTime named = QDateTime::fromString(name.mid(19, 15), "yyyyMMdd-HHmmss");
    EXPECT_LE(qAbs(named.secsTo(before)), 2);

    log.line("stage Authorizing");
    // Without a final newline in the body, one is added so that the end marker starts its own
    // line. The next body already ends with one and gains no blank line, while an empty body still
    // yields one empty line.
    log.section("before install", "[computer]\nmodel=?");
    log.section("after install", "ends with a newline\n");
    log.section("empty", "");
    log.end("succeeded");
    log.line("after the end");
    log.section("after the end", "body");

    // The file ends with a newline, so the split leaves an empty last element and the outcome is
    // the one before it.
    const QStringList lines = readAll(log.path()).split('\n');
    ASSERT_GE(lines.size(), 16);
    EXPECT_EQ(lines[0], "Orvane Microphone install log");
    EXPECT_EQ(lines[1], "Action: install (macOS)");
    EXPECT_TRUE(lines[2].startsWith("Started: ")) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].contains(" (UTC ") && lines[2].endsWith("Z)")) << lines[2].toStdString();
    EXPECT_EQ(lines[3], "");
    // A line that does not match captures an empty string, so a missing stamp fails the
    // comparisons below.
    const QRegularExpression stamped("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\+ {0,6}\\d+ms (.*)$");
    EXPECT_EQ(stamped.match(lines[4]).captured(1), "stage Authorizing");
    EXPECT_EQ(stamped.match(lines[5]).captured(1), "==== before install ====");
    EXPECT_EQ(lines[6], "[computer]");
    EXPECT_EQ(lines[7], "model=?");
    EXPECT_EQ(lines[8], "==== end of before install ====");
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(stamped.match(lines[10]).captured(1), "==== after install ====");
    EXPECT_EQ(lines[11], "ends with a newline");
    EXPECT_EQ(lines[12], "==== end of after install ====");
    EXPECT_EQ(lines[13], "");
    EXPECT_EQ(stamped.match(lines[14]).captured(1), "==== empty ====");
    EXPECT_EQ(lines[15], "");
    EXPECT_EQ(lines[16], "==== end of empty ====");
    EXPECT_EQ(stamped.match(lines.at(lines.size() - 2)).captured(1), "Outcome: succeeded");
    EXPECT_EQ(lines.last(), "");
    EXPECT_FALSE(readAll(log.path()).contains("after the end"));
    EXPECT_FALSE(log.isOpen());
}

TEST_F(InstallLog, SecondBeginSupersedesTheFirst) {
    AudioInstallLog log;
    ASSERT_TRUE(log.begin("install (macOS)"));
    const QString first = log.path();
    log.line("first attempt");
    ASSERT_TRUE(log.begin("install (macOS)"));
    const QString second = log.path();
    // Both attempts usually begin within the same second, so the time stamp alone cannot keep the
    // names apart.
    EXPECT_NE(first, second);
    const QString firstText = readAll(first);
    EXPECT_TRUE(firstText.trimmed().endsWith("Outcome: superseded by a new attempt"))
        << firstText.toStdString();
    const QString secondText = readAll(second);
    EXPECT_TRUE(secondText.startsWith("Orvane Microphone install log\n"));
    EXPECT_FALSE(secondText.contains("first attempt"));
    log.end("failed");
}

TEST_F(InstallLog, FolderAndFileArePrivate) {
    AudioInstallLog log;
    ASSERT_TRUE(log.begin("install (macOS)"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(mFolder).constData(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must match exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // lstat does not follow links, so a link under the log's name would fail the regular-file
    // check.
    ASSERT_EQ(::lstat(QFile::encodeName(log.path()).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    log.end("succeeded");
}

TEST_F(InstallLog, NeverWritesThroughAPlantedLink) {
    QDir().mkpath(mFolder);
    const QString victim = mFolder + "/../victim.txt";
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    // Links under the names of this second and the next few, so whichever
    // second begin lands in finds one.
    const QDateTime now = QDateTime::currentDateTime();
    // With now at 10:00:05, the links cover 10:00:05 to 10:00:08.
    for (int s = 0; s < 4; ++s) {
        const QString name =
            mFolder + "/microphone-install-" + now.addSecs(s).toString("yyyyMMdd-HHmmss") + ".log";
        ASSERT_TRUE(QFile::link(victim, name));
    }
    AudioInstallLog log;
    ASSERT_TRUE(log.begin("install (macOS)"));
    log.line("secret-free progress");
    log.end("succeeded");
    // The link's target keeps its bytes, while the log still opens and lands in a regular file.
    EXPECT_EQ(readAll(victim), "keep me");
    EXPECT_FALSE(QFileInfo(log.path()).isSymLink());
    EXPECT_TRUE(readAll(log.path()).contains("secret-free progress"));
}

TEST_F(InstallLog, LiesBesideTheTrayLogAndNamesItselfThere) {
    // The bytes stay in a named variable because argv needs a writable pointer that remains valid
    // while Diag uses it.
    QByteArray option = "--log-dir=" + QFile::encodeName(mFolder + "/../tray-logs");
    char program[] = "Tavro";
    char* argv[] = {program, option.data(), nullptr};
    Diag::start(2, argv);
    ASSERT_FALSE(Diag::logPath().isEmpty());
    AudioInstallLog log;
    ASSERT_TRUE(log.begin("install (macOS)"));
    EXPECT_EQ(QFileInfo(log.path()).absolutePath(), QFileInfo(Diag::logPath()).absolutePath());
    log.end("succeeded");
    // The path is copied before stop and the file read after it, so the check needs neither a
    // running Diag nor a path from a stopped one.
    const QString trayLog = Diag::logPath();
    Diag::stop();
    EXPECT_TRUE(readAll(trayLog).contains("audio-install") &&
                readAll(trayLog).contains("install log " + log.path()))
        << readAll(trayLog).toStdString();
}

TEST_F(InstallLog, FolderThatCannotBeMadeLeavesTheLogClosed) {
    // A file where the Library folder should be.
    QFile blocker(QString::fromStdString((testing::processHome("mic-install-log") / "Library").string()));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    AudioInstallLog log;
    // No folder can be created beneath a regular file, so begin reports failure and leaves the
    // path empty; line and end must then be harmless calls.
    EXPECT_FALSE(log.begin("install (macOS)"));
    EXPECT_TRUE(log.path().isEmpty());
    EXPECT_FALSE(log.isOpen());
    log.line("nowhere");
    log.end("failed");
    blocker.remove();
}

}  // namespace
}  // namespace Tavro
