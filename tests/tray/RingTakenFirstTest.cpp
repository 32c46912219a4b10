// Another account on the machine creates a name of the audio ring before the
// person installs the microphone. The person (a uid of the test's own) runs
// the tray model from a bundle that carries the built microphone package,
// in a network namespace of their own but on the machine's /dev/shm, where
// the other account (another uid of the test's own) made its object first:
// - under the name every person's broker once shared: the person's
//   installation ends ready, and `arecord -D orvane` records the tone the
//   tablet (tablet-client, through the bundle's engine) streams;
// - under the person's own ring name: the installation ends within 5 s in a
//   failure that names the holder, the installer's result says it failed,
//   and the microphone card is not ready and says who holds the name.
//
// Root sets the scene (the other account's object) and runs the case again
// as the person; without root the case is skipped.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "audio-device/ring-client/VyAudioRingName.h"
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/ipc/Ipc.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/support/FreePort.h"
#include "tests/tray/mic-install/MicRoot.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using P = Tray;
namespace Mac = Tavro::MacAudioSupport;
namespace world = platform::world;
using Tavro::testing::BrokerWorld;
using Tavro::testing::ChildProgram;
using Tavro::testing::KTeam;
using Tavro::testing::launchctl;

constexpr uid_t KPerson = 4242;
constexpr uid_t KOtherAccount = 4343;
// The inner run's marker, with the ring names' prefix the outer run chose.
constexpr const char* KPrefixVariable = "TAVRO_TEST_RING_PREFIX";
constexpr int KFailureWithinMs = 5000;
constexpr int KInnerRunMs = 240000;

constexpr double KToneHz = 1000;
constexpr double KToneSeconds = 3;
constexpr int KRecordSeconds = 7;  // covers the client's start and the whole tone

bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

struct TakenCase {
    const char* name;
    bool ownName;  // the other account holds the person's own ring name (else the shared one)
};

const TakenCase KCases[] = {
    {"TheNameEveryBrokerShared", false},
    {"ThePersonsOwnName", true},
};

void PrintTo(const TakenCase& c, std::ostream* os) {
    *os << c.name;
}

// The name the other account takes, for the prefix of this case.
std::string takenName(const TakenCase& c) {
    return c.ownName ? Tavro::vyAudioRingName(KPerson) : platform::ipc::sharedMemoryName(KVyAudioSharedName);
}

// Creates name as the other account (a process of its uid), exclusively and
// closed to everyone else; whether that worked.
bool createAsOtherAccount(const std::string& name) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(KOtherAccount, KOtherAccount, KOtherAccount) != 0 ||
            ::setresuid(KOtherAccount, KOtherAccount, KOtherAccount) != 0)
            ::_exit(2);
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ::_exit(fd >= 0 && ::ftruncate(fd, 4096) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The outer run: as root, the other account's object, then the case again
// as the person in a network namespace of theirs; the object goes after.
void runAsPerson(const TakenCase& c) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts";
    if (QProcess::execute(QStringLiteral("unshare"), {"-n", "true"}) != 0)
        GTEST_SKIP() << "no network namespaces here";
    const std::string prefix = "vyr" + std::to_string(::getpid()) + "-" + (c.ownName ? "own" : "shared");
    world::Json settings = world::Json::object();
    settings.set("sharedMemoryPrefix", prefix);
    ASSERT_TRUE(world::write(world::KWorldFile, settings));
    const std::string taken = takenName(c);
    const std::string personsRing = Tavro::vyAudioRingName(KPerson);
    // Both accounts' objects go with the case, however it ends.
    struct Objects {
        std::vector<std::string> names;
        ~Objects() {
            for (const std::string& name : names)
                ::shm_unlink(name.c_str());
        }
    } objects{{taken, personsRing}};
    ASSERT_TRUE(createAsOtherAccount(taken)) << taken;
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + taken).c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, KOtherAccount);

    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess inner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(KPrefixVariable), QString::fromStdString(prefix));
    inner.setProcessEnvironment(environment);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    // The namespace starts with loopback down; the person has no rights of
    // root's (no user namespace: the two accounts are the machine's own uids).
    inner.start(QStringLiteral("unshare"),
                {"-n", "--", "sh", "-c",
                 QStringLiteral("ip link set lo up && exec setpriv --reuid=%1 --regid=%1 --clear-groups "
                                "\"$0\" \"$@\"")
                     .arg(KPerson),
                 QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                 QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name())});
    ASSERT_TRUE(inner.waitForStarted());
    const bool ended = inner.waitForFinished(KInnerRunMs);
    if (!ended) {
        inner.kill();
        inner.waitForFinished(5000);
    }
    const std::string output = inner.readAll().toStdString();
    ASSERT_TRUE(ended) << output;
    EXPECT_EQ(inner.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(inner.exitCode(), 0) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
    // Its figures show here as they would in one process.
    if (inner.exitCode() == 0) std::fwrite(output.data(), 1, output.size(), stdout);
}

// The correlation of the recording with a tone of KToneHz where it sounds:
// each 10 ms (ten whole periods) against the tone's best fit in phase and
// level, weighed by its energy, so that a pause or a gap a busy machine
// makes costs nothing but the stretch it spoils. *soundingSeconds: how
// much of the recording sounds.
double toneCorrelation(const std::vector<float>& recording, double* soundingSeconds) {
    constexpr size_t KBlock = 480;
    constexpr double KSoundRms = 0.05;
    double fitted = 0, total = 0;
    size_t sounding = 0;
    for (size_t at = 0; at + KBlock <= recording.size(); at += KBlock) {
        double energy = 0, s = 0, c = 0;
        for (size_t i = 0; i < KBlock; ++i) {
            const double x = recording[at + i];
            const double phase = 2 * M_PI * KToneHz * double(i) / 48000.0;
            energy += x * x;
            s += x * std::sin(phase);
            c += x * std::cos(phase);
        }
        if (std::sqrt(energy / KBlock) < KSoundRms) continue;
        ++sounding;
        // Sine and cosine are orthogonal over whole periods: the fit's
        // energy is (s^2 + c^2) * 2 / n.
        fitted += (s * s + c * c) * 2.0 / KBlock;
        total += energy;
    }
    *soundingSeconds = double(sounding * KBlock) / 48000.0;
    return total > 0 ? std::sqrt(fitted / total) : 0;
}

// The person's side: the tray model installs from the bundle.
class PersonsInstall {
public:
    PersonsInstall() {
        // Ring names with the prefix the outer run chose.
        world::Json settings = world::Json::object();
        settings.set("sharedMemoryPrefix", qEnvironmentVariable(KPrefixVariable).toStdString());
        settings.set("timeFactor", 1);
        world::write(world::KWorldFile, settings);
        // The built broker and plug-in, the audio server stand-in, this
        // program as the tray and arecord as an audio client; the bundle's
        // engine carries the build's own signature.
        mWorld.writeManifest(
            {{VY_AUDIO_BROKER_PATH, "VyAudioBroker", KTeam, false},
             {TAVRO_REMOTE_MIC_PATH, "com.halvenworks.tavro.remote-mic.driver", KTeam, false},
             {platform::sys::toolFolder() + "/coreaudiod", "com.apple.audio.coreaudiod", std::nullopt, true},
             {"/proc/self/exe", "com.halvenworks.Tavro", KTeam, false},
             {"/usr/bin/arecord", "com.apple.audio.coreaudiod", std::nullopt, true}});
        Settings::instance().clear();
        tray = std::make_unique<Tray>();
    }
    ~PersonsInstall() {
        spinUntil([] { return Tray::installWorkersRunning() == 0; }, 60000);
        for (QProcess* process : tray->findChildren<QProcess*>())
            if (process->state() != QProcess::NotRunning && !process->waitForFinished(8000)) process->kill();
        launchctl({"bootout", "system/com.halvenworks.tavro.audio"});
        launchctl({"bootout", "system/com.apple.audio.coreaudiod"});
        tray.reset();
    }

    const std::string& folder() const { return mWorld.folder(); }
    QString installLog() const { return TrayTest::readFile(tray->installLogPath()); }
    bool outcome(const QString& text) const {
        return spinUntil([&] { return installLog().contains("Outcome: " + text); }, 60000);
    }

    BrokerWorld mWorld{"ring-taken"};
    std::unique_ptr<Tray> tray;
};

class RingTakenFirst : public ::testing::TestWithParam<TakenCase> {};

TEST_P(RingTakenFirst, InstallationEndsReadyAndRecordsOrFailsNamingTheHolder) {
    const TakenCase& c = GetParam();
    if (!qEnvironmentVariableIsSet(KPrefixVariable)) return runAsPerson(c);
    ASSERT_EQ(::geteuid(), KPerson);
    PersonsInstall person;
    Tray& tray = *person.tray;
    ASSERT_EQ(tray.remoteMicSupport(), int(Mac::State::Install));

    QElapsedTimer clock;
    clock.start();
    tray.installRemoteMic();
    ASSERT_TRUE(tray.remoteMicInstalling());

    if (c.ownName) {
        // The failure names the holder, at once.
        ASSERT_TRUE(spinUntil([&] { return tray.remoteMicInstallStage() == P::RemoteMicInstallFailed; },
                              KFailureWithinMs))
            << "stage " << tray.remoteMicInstallStage() << " after " << clock.elapsed()
            << " ms: " << qPrintable(tray.remoteMicInstallStatus());
        std::printf("failed after %lld ms\n", static_cast<long long>(clock.elapsed()));
        const QString holder = QStringLiteral("another account, uid %1.").arg(KOtherAccount);
        EXPECT_TRUE(tray.remoteMicInstallStatus().startsWith(
            "Orvane Microphone was installed, but its audio service could not start: the name of its audio "
            "ring is held by " +
            holder + " Try again once that account has let it go. Details: ~/"))
            << qPrintable(tray.remoteMicInstallStatus());
        EXPECT_TRUE(tray.remoteMicInstallCanRetry());
        EXPECT_FALSE(tray.remoteMicInstalling());
        // The card: not ready, a repair, and who holds the name.
        EXPECT_EQ(tray.remoteMicSupport(), int(Mac::State::Repair));
        EXPECT_NE(tray.remoteMicUiStateName(), "Ready");
        EXPECT_EQ(tray.remoteMicSupportTitle(), "Repair Orvane Microphone");
        EXPECT_EQ(tray.remoteMicSupportDescription(), Mac::ringHeldMessage(KOtherAccount));
        EXPECT_TRUE(tray.remoteMicSupportDescription().contains(holder));
        // The installer's result: failed, with the broker's own line.
        ASSERT_TRUE(person.outcome("failed"));
        const QString log = person.installLog();
        EXPECT_TRUE(log.contains("installer failed: exit=1"));
        EXPECT_TRUE(log.contains("installer: The install failed."));
        EXPECT_FALSE(log.contains("The install was successful"));
        EXPECT_TRUE(log.contains(QStringLiteral("%1 is held by uid %2")
                                     .arg(QString::fromStdString(takenName(c)))
                                     .arg(KOtherAccount)))
            << qPrintable(log.left(6000));
        EXPECT_TRUE(log.contains("postinstall: the audio service did not start"));
        return;
    }

    // The other account's object is not the person's ring: the
    // installation ends ready.
    ASSERT_TRUE(spinUntil([&] { return tray.remoteMicInstallStage() == P::RemoteMicInstallComplete; }, 60000))
        << qPrintable(tray.remoteMicInstallStatus());
    EXPECT_EQ(tray.remoteMicSupport(), int(Mac::State::Ready));
    EXPECT_EQ(tray.remoteMicSupportTitle(), "Orvane Microphone ready");
    struct stat own {};
    ASSERT_EQ(::stat(("/dev/shm" + Tavro::vyAudioRingName()).c_str(), &own), 0);
    EXPECT_EQ(own.st_uid, KPerson);

    // The bundle's engine in the tablet's mode, arecord on the device, and
    // the tablet streaming the tone.
    const uint16_t port = Tavro::testing::freeServerPort();
    QProcess engine;
    const QString engineLog = QString::fromStdString(person.folder()) + "/engine.log";
    engine.setStandardOutputFile(engineLog);
    engine.setStandardErrorFile(engineLog, QIODevice::Append);
    engine.start(TAVRO_BUNDLE_DIR "/Contents/MacOS/TavroServer",
                 {"--port", QString::number(port), "--vy", "--test-pattern", "320x240", "-z"});
    ASSERT_TRUE(engine.waitForStarted());
    ASSERT_TRUE(spinUntil([&] { return TrayTest::readFile(engineLog).contains("started server"); }, 20000))
        << qPrintable(TrayTest::readFile(engineLog));
    const int fd = ::shm_open(Tavro::vyAudioRingName().c_str(), O_RDONLY | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, vyAudioRoundedObjectBytes(), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto* ring = static_cast<const VyAudioSharedMemory*>(mapped);
    const std::string recording = person.folder() + "/recorded.wav";
    ChildProgram arecord({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000", "-c",
                          "1", "-d", std::to_string(KRecordSeconds), recording});
    ASSERT_TRUE(spinUntil([&] { return vyLoad(ring->runningReaders, std::memory_order_acquire) > 0; }, 20000))
        << arecord.standardError();
    const std::string tone = person.folder() + "/tone.wav";
    Tavro::AudioTest::writeWavFloat(tone, Tavro::AudioTest::tone(KToneHz, KToneSeconds, 0.5));
    ChildProgram client({TAVRO_TABLET_CLIENT_PATH, "--mic", tone, "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(client.waitExit(std::chrono::seconds(KRecordSeconds + 20)), 0)
        << client.standardError() << qPrintable(TrayTest::readFile(engineLog));
    EXPECT_EQ(arecord.waitExit(std::chrono::seconds(KRecordSeconds + 20)), 0) << arecord.standardError();
    ::munmap(mapped, vyAudioRoundedObjectBytes());
    double sounding = 0;
    const double correlation = toneCorrelation(Tavro::AudioTest::readWav(recording), &sounding);
    std::printf("tone correlation %.3f over %.2f s of sound\n", correlation, sounding);
    EXPECT_GE(correlation, 0.9) << sounding << " s sounding";
    EXPECT_GE(sounding, KToneSeconds / 2) << "the tone was not recorded";
}

INSTANTIATE_TEST_SUITE_P(Cases, RingTakenFirst, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    // The install logs go beside the tray log, here inside HOME.
    QDir().mkpath(TrayTest::home() + "/logs");
    TrayTest::startLog(TrayTest::home() + "/logs");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
