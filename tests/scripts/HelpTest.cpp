// --help as a person types it.
//
// Programs: each program of the application bundle, the audio broker, the
// microphone package's ALSA tool, the recording harness and the tablet
// client, run with --help in a private home with no display: each prints
// its usage on standard output, nothing on standard error but the tray's
// log lines, exits 0 and changes nothing in the home (no claim of the
// default input, no broker serving, no ALSA definition written) beyond the
// tray's own log.
//
// scripts/run: on a built tree (nothing left for ninja to do) it answers
// `scripts/run --help` with the engine's usage alone on standard output in
// under 2 s, the time it takes to see that everything is installed and
// built: no configure step, no new signature. The best of three runs counts, so a moment of load
// beside the test does not decide it. On a tree the person cannot write it
// fails at once with one line naming the folder and the built engine's
// command.
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>
#include <unistd.h>

namespace {

struct Program {
    const char* name;
    const char* path;
    const char* usage;  // what its help text begins with
};
std::ostream& operator<<(std::ostream& out, const Program& p) {
    return out << p.name;
}

#define BUNDLE_PROGRAM(name) TAVRO_BUNDLE_DIR "/Contents/MacOS/" name

const Program KPrograms[] = {
    {"Tavro", BUNDLE_PROGRAM("Tavro"), "Orvane Mirror tray"},
    {"TavroServer", BUNDLE_PROGRAM("TavroServer"), "Usage: "},
    {"TavroCaptureService", BUNDLE_PROGRAM("TavroCaptureService"), "Usage: TavroCaptureService "},
    {"TavroRes", BUNDLE_PROGRAM("TavroRes"), "TavroRes: "},
    {"VyAudioDefaultHelper", BUNDLE_PROGRAM("VyAudioDefaultHelper"), "Usage: VyAudioDefaultHelper "},
    {"VyAudioBroker", VY_AUDIO_BROKER_PATH, "Usage: VyAudioBroker "},
    {"DefineAlsaPcm", DEFINE_ALSA_PCM_PATH, "Usage: define-alsa-pcm "},
    {"TavroRemoteMicRecord", TAVRO_REMOTE_MIC_RECORD_PATH, "usage: "},
    {"TabletClient", TABLET_CLIENT_PATH, "Usage: tablet-client "},
};

// An environment with a private home, world and runtime folder and no
// display, as a shell of a person logged in without a desktop has it.
QProcessEnvironment privateEnvironment(const QString& base) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    for (const char* sub : {"home", "config", "run", "sim"})
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub));
    QFile::setPermissions(base + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::setPermissions(base + "/sim",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("HOME"), base + "/home");
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), base + "/config");
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), base + "/run");
    env.insert(QStringLiteral("TAVRO_SIM_DIR"), base + "/sim");
    return env;
}

// Every file under a folder, relative to it.
QStringList filesUnder(const QString& folder) {
    QStringList out;
    QDir dir(folder);
    for (const QFileInfo& info :
         dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (info.isDir()) {
            for (const QString& inner : filesUnder(info.filePath()))
                out << info.fileName() + QLatin1Char('/') + inner;
        } else {
            out << info.fileName();
        }
    }
    return out;
}

class Help : public ::testing::TestWithParam<Program> {};

TEST_P(Help, PrintsTheUsageAndExitsZero) {
    const Program& p = GetParam();
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    QProcess process;
    process.setProcessEnvironment(privateEnvironment(base.path()));
    process.start(QString::fromUtf8(p.path), {QStringLiteral("--help")});
    ASSERT_TRUE(process.waitForFinished(30000)) << "no answer";
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << err.toStdString();
    EXPECT_TRUE(out.startsWith(QString::fromUtf8(p.usage))) << out.toStdString();
    EXPECT_GT(out.count(QLatin1Char('\n')), 0);
    // The tray writes its log lines on standard error too; nothing else does.
    if (QLatin1String(p.name) != QLatin1String("Tavro")) {
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    }
    // Nothing in the home but the tray's own log.
    QStringList left = filesUnder(base.path() + "/home");
    left.removeIf(
        [](const QString& f) { return f.startsWith(QLatin1String("Library/Logs/Orvane Mirror/tray-")); });
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Programs, Help, ::testing::ValuesIn(KPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// What ninja would do in the build tree; empty when nothing. The check of
// the globbed source folders runs on every build, and a dry run lists the
// configure step behind it without running it: neither counts as work.
QString pendingWork() {
    QProcess ninja;
    ninja.start(QStringLiteral("cmake"), {"--build", TAVRO_BINARY_DIR, "--", "-n"});
    if (!ninja.waitForFinished(60000)) return QStringLiteral("no answer from cmake --build");
    const QStringList lines = QString::fromUtf8(ninja.readAllStandardOutput()).split(QLatin1Char('\n'));
    QStringList work;
    for (const QString& line : lines)
        if (line.startsWith(QLatin1Char('[')) &&
            !line.endsWith(QLatin1String("] Re-checking globbed directories...")) &&
            !line.endsWith(QLatin1String("] Re-running CMake...")))
            work << line;
    return work.join(QLatin1Char('\n')).left(2000);
}

TEST(Run, BuiltTreeAnswersHelpWithinTwoSeconds) {
    const QString pending = pendingWork();
    if (!pending.isEmpty()) GTEST_SKIP() << "the build tree is not up to date:\n" << pending.toStdString();
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    QProcessEnvironment env = privateEnvironment(base.path());
    env.insert(QStringLiteral("TAVRO_BUILD_DIR"), QStringLiteral(TAVRO_BINARY_DIR));
    // What a configure step and a signing would write again.
    const QFileInfo cache(QStringLiteral(TAVRO_BINARY_DIR "/CMakeCache.txt"));
    const QFileInfo signature(QStringLiteral(TAVRO_BUNDLE_DIR "/Contents/_CodeSignature/signature.json"));
    const QDateTime configured = cache.lastModified(), signedAt = signature.lastModified();
    ASSERT_TRUE(configured.isValid() && signedAt.isValid());
    qint64 best = -1;
    for (int run = 0; run < 3; ++run) {
        QProcess script;
        script.setProcessEnvironment(env);
        QElapsedTimer clock;
        clock.start();
        script.start(QStringLiteral(TAVRO_SOURCE_DIR "/scripts/run"), {QStringLiteral("--help")});
        ASSERT_TRUE(script.waitForFinished(120000)) << "no answer";
        const qint64 took = clock.elapsed();
        const QString out = QString::fromUtf8(script.readAllStandardOutput());
        ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
        // The engine's help alone: the build's own lines go to standard error.
        ASSERT_TRUE(out.startsWith(QLatin1String("Usage: "))) << out.left(500).toStdString();
        best = best < 0 ? took : std::min(best, took);
    }
    EXPECT_LT(best, 2000) << "best of three runs took " << best << " ms";
    // Neither configured nor signed again, and still nothing to do.
    EXPECT_EQ(QFileInfo(cache.filePath()).lastModified(), configured);
    EXPECT_EQ(QFileInfo(signature.filePath()).lastModified(), signedAt);
    EXPECT_TRUE(pendingWork().isEmpty());
}

// A build tree the person cannot write (another user's): scripts/run builds
// nothing and says at once, in one line on standard error, that the folder
// is not writable and how to run the engine built there, and fails. Run as
// a uid of no account, as root reads and writes any folder; the script is a
// copy beside a scripts/build that fails, so a run that goes on to build
// builds nothing.
TEST(Run, UnwritableBuildTreeSaysHowToRunTheBuiltEngine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    const QFileInfo tree(QStringLiteral(TAVRO_BINARY_DIR));
    if (tree.ownerId() != 0 || (tree.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther)))
        GTEST_SKIP() << "the build tree is not root's alone";
    ASSERT_TRUE(QFileInfo(QStringLiteral(TAVRO_BINARY_DIR "/engine/core/TavroServer")).isExecutable());
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString repo = base.filePath(QStringLiteral("repo"));
    ASSERT_TRUE(QDir().mkpath(repo + "/scripts") && QDir().mkpath(base.filePath(QStringLiteral("home"))));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TAVRO_SOURCE_DIR "/scripts/run"), repo + "/scripts/run"));
    {
        QFile build(repo + "/scripts/build");
        ASSERT_TRUE(build.open(QIODevice::WriteOnly));
        build.write("#!/bin/sh\necho 'build ran' >&2\nexit 99\n");
    }
    const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                          QFileDevice::ReadOther | QFileDevice::ExeOther;
    for (const QString& path :
         {base.path(), repo, repo + "/scripts", repo + "/scripts/run", repo + "/scripts/build"})
        ASSERT_TRUE(QFile::setPermissions(path, readable)) << path.toStdString();
    const QString user = QString::number(3000000000u + 2u * unsigned(::getpid()));
    QProcess script;
    script.start(QStringLiteral("setpriv"),
                 {"--reuid=" + user, "--regid=" + user, QStringLiteral("--clear-groups"),
                  QStringLiteral("env"), QStringLiteral("-i"), QStringLiteral("PATH=/usr/bin:/bin"),
                  "HOME=" + base.filePath("home"), QStringLiteral("TAVRO_BUILD_DIR=" TAVRO_BINARY_DIR),
                  repo + "/scripts/run", QStringLiteral("--help")});
    ASSERT_TRUE(script.waitForFinished(60000)) << "no answer";
    EXPECT_EQ(script.exitCode(), 1);
    EXPECT_TRUE(script.readAllStandardOutput().isEmpty());
    EXPECT_EQ(QString::fromUtf8(script.readAllStandardError()).toStdString(),
              "run: the build folder " TAVRO_BINARY_DIR
              " is not writable, so it cannot be built; run the "
              "engine built there as: " TAVRO_BINARY_DIR
              "/engine/core/TavroServer --port 5901 --test-pattern --help\n");
}

}  // namespace
