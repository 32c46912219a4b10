// The install status file as the installation monitor reads it while the
// privileged command and the package's scripts are still writing it, and the
// installer process of a bundle that carries no package; and the sentences of
// an installation failed at its ALSA definition or its audio service.
#include "audio-device/ring-client/VyAudioRingName.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"
#include "tray/mic-install/MacAudioSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QProcess>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavro::testing {
namespace {

namespace Mac = MacAudioSupport;

const QString KToken = QStringLiteral("5b0d7c4e-2f61-4f0e-9a51-1d9f3c2a7b80");

void writeStatus(const QByteArray& bytes,
                 QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate) {
    const QString path = Mac::systemFile(Mac::statusPath);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(mode));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

struct ReaderCase {
    const char* name;
    std::optional<QByteArray> file;  // none: no status file
    QString token;
    QStringList events;
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusFileReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(StatusFileReader, ReadsOnlyThisAttemptsFinishedLines) {
    const ReaderCase& c = GetParam();
    tavro_test::OwnWorld own("mic-status");
    if (c.file) writeStatus(*c.file);
    EXPECT_EQ(Mac::installerProgressEvents(c.token), c.events);
}

const QByteArray KT = KToken.toUtf8();

const ReaderCase KReaderCases[] = {
    {"NoFile", std::nullopt, KToken, {}},
    {"EmptyFile", QByteArray(), KToken, {}},
    {"EmptyToken", KT + "\nauthorized\n", QString(), {}},
    {"OnlyTheTokenLine", KT + "\n", KToken, {}},
    {"TokenWithoutNewline", KT, KToken, {}},
    {"TokenWithCarriageReturn", KT + "\r\nauthorized\n", KToken, {}},
    {"EarlierAttemptsToken",
     "0c9e2d1f-0000-4000-8000-000000000000\nauthorized\npackage-complete\n",
     KToken,
     {}},
    {"TokenAsPrefixOfTheFirstLine", KT + "-old\nauthorized\n", KToken, {}},
    {"SpacedWordAndEmptyLine", KT + "\n  reloading-audio  \n\n", KToken, {"reloading-audio"}},
    {"EveryWordInFileOrder",
     KT + "\nauthorized\nconfiguring-files\nstopping-service\nclearing-session\nregistering-service\n"
          "starting-service\nreloading-audio\nwaiting-for-device\npackage-complete\n",
     KToken,
     {"authorized", "configuring-files", "stopping-service", "clearing-session", "registering-service",
      "starting-service", "reloading-audio", "waiting-for-device", "package-complete"}},
    {"OutOfOrderAndUnknownWordsAsWritten",
     KT + "\nauthorized\nstarting-service\nclearing-session\nvendor-note\n",
     KToken,
     {"authorized", "starting-service", "clearing-session", "vendor-note"}},
    {"PartlyWrittenLastLine", KT + "\nauthorized\nconfiguring-fi", KToken, {"authorized"}},
    {"PartlyWrittenFirstLine", KT.left(20), KToken, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StatusFileReader, ::testing::ValuesIn(KReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The monitor consumes events by index; a word cut in half by the writer
// must neither be consumed in halves nor make the whole word count twice.
TEST(StatusFileReaderWhileWritten, CutWordIsConsumedOnceWhenWhole) {
    tavro_test::OwnWorld own("mic-status-cut");
    QStringList consumed;
    auto poll = [&consumed] {
        const QStringList events = Mac::installerProgressEvents(KToken);
        for (qsizetype i = consumed.size(); i < events.size(); ++i)
            consumed.append(events[i]);
    };
    writeStatus(KT + "\nauthorized\nconfiguring-fi");
    poll();
    EXPECT_EQ(consumed, QStringList({"authorized"}));
    writeStatus("les", QIODevice::WriteOnly | QIODevice::Append);
    poll();
    EXPECT_EQ(consumed, QStringList({"authorized"}));
    writeStatus("\nstopping", QIODevice::WriteOnly | QIODevice::Append);
    poll();
    writeStatus("-service\n", QIODevice::WriteOnly | QIODevice::Append);
    poll();
    poll();
    EXPECT_EQ(consumed, QStringList({"authorized", "configuring-files", "stopping-service"}));
}

// A named pipe at the status path (nothing writes it) is no status file and
// must not hold the reader.
TEST(StatusFileReaderWhileWritten, NamedPipeReadsAsNoEvents) {
    tavro_test::OwnWorld own("mic-status-fifo");
    const QString path = Mac::systemFile(Mac::statusPath);
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    EXPECT_TRUE(Mac::installerProgressEvents(KToken).isEmpty());
}

// This test program lies in no application bundle, so it carries no package.
TEST(InstallerProcessWithoutPackage, NothingIsCreatedOrRun) {
    tavro_test::OwnWorld own("mic-no-package");
    ASSERT_FALSE(QFileInfo::exists(Mac::packagePath()));
    QObject parent;
    EXPECT_EQ(Mac::createInstallerProcess(&parent, KToken), nullptr);
    EXPECT_TRUE(parent.children().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(Mac::systemFile(Mac::statusPath)));
}

// An installation that failed at its ALSA step gets a sentence of its own
// only when the package's word says so, with the reason define-alsa-pcm
// gave (the home folder shown as "~") where the installer's output has it.
TEST(AlsaDefinitionFailure, NamesTheReasonTheDefinitionGave) {
    const QString home = QDir::homePath();
    const QString lockLine = "define-alsa-pcm: " + home +
                             "/.asoundrc.lock is held by another program (pid 7, sleep); gave up after 10 s";
    const QString output = "installer: Package name is Orvane Mirror Audio Support\n" + lockLine +
                           "\npostinstall: the ALSA device orvane was not defined\n"
                           "installer: The install failed. (An error occurred while running scripts.)";
    const QString head =
        "Orvane Microphone was installed, but its ALSA device \"orvane\" could not be defined";
    struct Row {
        const char* name;
        QStringList events;
        QString output;
        QString sentence;
    };
    const Row KRows[] = {
        {"OtherFailure", {"authorized", "reloading-audio", "package-complete"}, output, QString()},
        {"WithItsReason",
         {"authorized", "reloading-audio", "alsa-definition-failed", "package-complete"},
         output,
         head +
             ": ~/.asoundrc.lock is held by another program (pid 7, sleep); gave up after 10 s. Try again."},
        {"WithoutAReason",
         {"alsa-definition-failed"},
         "installer: The install failed.",
         head + ". Try again."},
    };
    for (const Row& row : KRows)
        EXPECT_EQ(Mac::alsaDefinitionFailure(row.events, row.output), row.sentence) << row.name;
}

// An installation whose audio broker did not start gets a sentence of its
// own only when the package's word says so: who holds the ring's name when
// another account does, else the broker's own line from the installer's
// output, else that the service did not start.
TEST(AudioServiceFailure, NamesTheHolderOrTheBrokersReason) {
    tavro_test::OwnWorld own("mic-service-failure");
    platform::world::Json settings = platform::world::Json::object();
    settings.set("sharedMemoryPrefix", "vys" + std::to_string(::getpid()));
    ASSERT_TRUE(platform::world::write(platform::world::KWorldFile, settings));
    const QString brokerLine = "VyAudioBroker: shared memory: File too large";
    const QString output = "installer: Package name is Orvane Mirror Audio Support\n" + brokerLine +
                           "\npostinstall: the audio service did not start\n"
                           "installer: The install failed. (An error occurred while running scripts.)";
    const QString head = "Orvane Microphone was installed, but its audio service could not start";
    const QStringList failed = {"authorized", "starting-service", "audio-service-failed", "package-complete"};
    struct Row {
        const char* name;
        QStringList events;
        QString output;
        QString sentence;
    };
    const Row KRows[] = {
        {"OtherFailure", {"authorized", "starting-service", "package-complete"}, output, QString()},
        {"WithTheBrokersLine", failed, output, head + " (shared memory: File too large). Try again."},
        {"WithoutALine", failed, "installer: The install failed.", head + ". Try again."},
    };
    for (const Row& row : KRows)
        EXPECT_EQ(Mac::audioServiceFailure(row.events, row.output), row.sentence) << row.name;

    // Another account's object under the ring's name: that account, whatever
    // the broker said.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the object away";
    const std::string name = Tavro::vyAudioRingName();
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fchown(fd, 4343, 4343), 0);
    ::close(fd);
    EXPECT_EQ(Mac::audioServiceFailure(failed, output),
              head +
                  ": the name of its audio ring is held by another account, uid 4343. Try again once that "
                  "account has let it go.");
    ::shm_unlink(name.c_str());
}

}  // namespace
}  // namespace Tavro::testing
