// The simulated world against what another user or a mistake leaves in its
// way, with the programs themselves, each in a network namespace of the
// test's own:
// - a file in place of the world's folder: each program but the tray stops
//   at once with one line naming the folder;
// - a FIFO at every world file's name: each program (the engine with its
//   capture service, TavroRes, the broker, the audio server, the default-input
//   helper) starts or refuses within 2 s, and ends on SIGTERM;
// - a world folder too long for its services' sockets: the broker, the audio
//   server and their clients stop at once, each with one line saying which
//   path is too long and by how much;
// - a default folder another user planted, then removed once the broker fell
//   back: the audio server, the ALSA definition and the engine, each started
//   on its own after that, join the broker's fallback world rather than the
//   default folder, the microphone records through it, it is gone once the
//   last of them has ended, and the next program takes the default folder.
#include "audio-device/ring-client/VyAudioRingName.h"
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/audio/plugin/AudioServerLink.h"
#include "platform/codesign/CodeSign.h"
#include "platform/ipc/Ipc.h"
#include "platform/sys/SystemRoot.h"
#include "platform/world/World.h"
#include "tests/audio/OpusFixtures.h"
#include "tests/core/RfbTestClient.h"
#include "tests/support/FreePort.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"
#include "tests/support/TabletPayload.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {
namespace {

namespace fs = std::filesystem;
namespace world = platform::world;
namespace P = TabletPayload;
using Clock = std::chrono::steady_clock;

constexpr int KStartOrRefuseMs = 2'000;  // a program starts or refuses within this
constexpr int KEndMs = 20'000;           // and ends within this of SIGTERM
constexpr int KWaitMs = 10'000;          // the test's own waits for what it observes
constexpr int KInnerRunMs = 120'000;
constexpr int KRecordSeconds = 3;
constexpr float KSinePeak = 0.5f;
constexpr uint8_t KBuffering = 3, KPlaying = 4;  // states of an open microphone stream

// Every file the world's areas keep in its folder.
const char* const KWorldFiles[] = {
    "world.json",        "power.json",       "lid.json",       "system.json",     "preferences.json",
    "notifications.log", "capture.json",     "display.json",   "audio.json",      "events.jsonl",
    "codesign.json",     "permissions.json", "workspace.json", "loginitems.json", "windowserver.json",
    "pasteboard.json",   "appearance.json",  "osascript.json", "launchd.json",    "install.json",
};

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool pollUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto start = Clock::now();
    while (!done()) {
        if (msSince(start) > timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program of the test: standard output and error into one log file, its
// standard input a pipe the test holds open. Killed if it is still running
// when the object goes.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::string& log) : mLog(log) {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        mStarted = Clock::now();
        mPid = ::fork();
        if (mPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(input[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(input[0]);
        mInput = input[1];
    }
    ~Program() {
        if (running()) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mInput >= 0) ::close(mInput);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool running() {
        if (mPid <= 0) return false;
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) != mPid) return true;
        mPid = -1;
        mStatus = status;
        return false;
    }
    // Sends signal and waits up to timeoutMs for the end.
    bool end(int signal, int timeoutMs) {
        if (running()) ::kill(mPid, signal);
        return pollUntil([this] { return !running(); }, timeoutMs);
    }
    int exitCode() const { return WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : -1; }
    std::string log() const { return fileText(mLog); }
    Clock::time_point started() const { return mStarted; }

private:
    pid_t mPid = -1;
    int mInput = -1;
    int mStatus = 0;
    std::string mLog;
    Clock::time_point mStarted;
};

// The service's socket in the world folder given.
std::string servicePath(const std::string& folder, const std::string& service) {
    return folder + "/services/" + service + ".sock";
}

// Runs fn with the world named in TAVRO_SIM_DIR (the test's own calls), so
// that the test never takes part in a fallback world; programs started
// afterwards see the environment as it was.
void inWorld(const std::string& folder, const std::function<void()>& fn) {
    ::setenv(world::KFolderVariable, folder.c_str(), 1);
    fn();
    ::unsetenv(world::KFolderVariable);
}

// ---- A FIFO at every world file's name -------------------------------------

struct Started {
    const char* name;
    std::vector<std::string> argv;
    std::function<bool(Program&)> ready;  // it has started (or said why not)
};

TEST(WorldPrograms, AFifoAtEveryWorldFileStopsNoProgram) {
    if (!inOwnNetwork()) return rerunInOwnNetwork(KInnerRunMs);
    AudioTest::TempDir scratch;
    const std::string folder = scratch.file("world");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(scratch.file("home").c_str(), 0700), 0);
    for (const char* file : KWorldFiles)
        ASSERT_EQ(::mkfifo((folder + "/" + file).c_str(), 0600), 0) << file;
    ::setenv(world::KFolderVariable, folder.c_str(), 1);
    ::setenv("HOME", scratch.file("home").c_str(), 1);
    ::unsetenv("DISPLAY");
    // A world of FIFOs names no prefix, so the broker's ring takes the
    // machine's own name: removed afterwards when this run made it.
    const std::string ring = vyAudioRingName();
    const bool ringWasThere = fs::exists("/dev/shm" + ring);

    const uint16_t port = freeServerPort();
    const auto logged = [](const char* text) {
        return [text](Program& p) { return p.log().find(text) != std::string::npos; };
    };
    const auto serving = [&folder](const char* service) {
        return [&folder, service](Program&) { return fs::exists(servicePath(folder, service)); };
    };
    const std::vector<Started> programs = {
        {"engine", {TAVRO_SERVER_PATH, "--port", std::to_string(port)}, logged("started server")},
        {"TavroRes",
         {TAVRO_RES_PATH, "-n", "World test", "-x", "800", "-y", "600"},
         logged("TavroRes ready")},
        {"VyAudioBroker", {VY_AUDIO_BROKER_PATH}, serving(KVyAudioServiceName)},
        {"coreaudiod",
         {std::string(TOOL_BIN) + "/coreaudiod"},
         serving(platform::audio::plugin::KAudioServerService)},
        {"VyAudioDefaultHelper", {VY_AUDIO_DEFAULT_HELPER_PATH}, logged("READY")},
        // The tray on Qt's offscreen platform, as no display is here.
        {"Tavro", {TAVRO_TRAY_PATH}, logged("tray watching")},
    };
    ::setenv("XDG_CONFIG_HOME", scratch.file("home/.config").c_str(), 1);
    for (const Started& s : programs) {
        SCOPED_TRACE(s.name);
        const bool tray = std::string(s.name) == "Tavro";
        if (tray) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        Program program(s.argv, scratch.file(std::string(s.name) + ".log"));
        if (tray) ::unsetenv("QT_QPA_PLATFORM");
        bool up = false;
        ASSERT_TRUE(pollUntil([&] { return !program.running() || (up = s.ready(program)); }, KWaitMs))
            << "neither started nor refused:\n"
            << program.log();
        const int64_t took = msSince(program.started());
        EXPECT_LE(took, KStartOrRefuseMs) << (up ? "started" : "refused") << " after " << took << " ms\n"
                                          << program.log();
        if (up && std::string(s.name) == "engine") {
            // A client makes it start its capture service, which reads
            // capture.json and display.json.
            RfbTestClient client(5000);
            RfbTestClient::ServerInit init;
            EXPECT_TRUE(client.connectTo(port) && client.handshake(&init)) << program.log();
        }
        const auto terminated = Clock::now();
        EXPECT_TRUE(program.end(SIGTERM, KEndMs)) << "still running " << KEndMs << " ms after SIGTERM\n"
                                                  << program.log();
        std::printf("[figures] %s: %s after %lld ms, gone %lld ms after SIGTERM\n", s.name,
                    up ? "started" : "refused", static_cast<long long>(took),
                    static_cast<long long>(msSince(terminated)));
        EXPECT_EQ(program.log().find("runtime error"), std::string::npos) << program.log();
    }
    if (!ringWasThere) ::shm_unlink(ring.c_str());
    ::unsetenv(world::KFolderVariable);
}

// ---- A world that cannot be used ------------------------------------------------

struct Refusing {
    const char* name;
    std::vector<std::string> argv;
    const char* tag;     // what its line begins with before the reason
    const char* answer;  // its protocol's answer on standard output after that line, or null
    int status;
};

// A file where the world's folder should be: every program below says so
// in one line naming the folder and the variable, and stops at once with a
// failure status, before it serves anything (the tray's own start is tested
// with the tray).
TEST(WorldPrograms, AFileInPlaceOfTheWorldStopsEveryProgramWithOneLine) {
    if (!inOwnNetwork()) return rerunInOwnNetwork(KInnerRunMs);
    AudioTest::TempDir scratch;
    const std::string file = scratch.file("world");
    std::ofstream(file) << "{}";
    ASSERT_EQ(::mkdir(scratch.file("home").c_str(), 0700), 0);
    ::setenv(world::KFolderVariable, file.c_str(), 1);
    ::setenv("HOME", scratch.file("home").c_str(), 1);
    ::unsetenv("DISPLAY");
    const std::string reason = "the simulated world \"" + file + "\" named by TAVRO_SIM_DIR is not a folder";
    const std::string service = (fs::path(TAVRO_SERVER_PATH).parent_path() / "TavroCaptureService").string();
    const std::string port = std::to_string(freeServerPort());
    const std::vector<Refusing> programs = {
        {"engine", {TAVRO_SERVER_PATH, "--port", port}, "[host] ", nullptr, 1},
        {"TavroCaptureService",
         {service, scratch.file("socket"), "/TavroShmWorldTest", "0", "0", "auto", "0", "0", "0"},
         "",
         nullptr,
         1},
        {"TavroRes",
         {TAVRO_RES_PATH, "-n", "World test", "-x", "800", "-y", "600"},
         "[TavroRes] ",
         nullptr,
         1},
        {"VyAudioBroker", {VY_AUDIO_BROKER_PATH}, "VyAudioBroker: ", nullptr, 1},
        {"VyAudioDefaultHelper", {VY_AUDIO_DEFAULT_HELPER_PATH}, "VyAudioDefaultHelper: ", "ERROR ", 2},
    };
    for (const Refusing& r : programs) {
        SCOPED_TRACE(r.name);
        Program program(r.argv, scratch.file(std::string(r.name) + ".log"));
        ASSERT_TRUE(pollUntil([&] { return !program.running(); }, KWaitMs)) << "still running:\n"
                                                                            << program.log();
        EXPECT_LE(msSince(program.started()), KStartOrRefuseMs);
        EXPECT_EQ(program.exitCode(), r.status) << program.log();
        const std::string line = std::string(r.tag) + reason + "; stopping\n";
        EXPECT_EQ(program.log(), r.answer ? line + r.answer + reason + "\n" : line);
    }
    EXPECT_TRUE(fs::is_regular_file(file)) << "the file was replaced";
    ::unsetenv(world::KFolderVariable);
}

// ---- A world too long for its sockets -----------------------------------------

struct TooLong {
    const char* name;
    std::vector<std::string> argv;
    std::string line;  // all it prints, after the world folder's name
};

// A world folder of 100 bytes leaves no room for its services' sockets
// (a unix socket's path holds 107 bytes): the broker and the audio server
// that would serve there, the installer's question to the broker and the
// ALSA definition that names the audio server's socket each say in one line
// which path is too long and by how much, and stop at once. The engine,
// which serves the screen without the microphone, says it once and runs on.
TEST(WorldPrograms, AWorldTooLongForItsSocketsStopsEachProgramWithOneLine) {
    if (!inOwnNetwork()) return rerunInOwnNetwork(KInnerRunMs);
    AudioTest::TempDir scratch;
    const std::string folder = scratch.file(std::string(100 - scratch.path().size() - 1, 'w'));
    ASSERT_EQ(folder.size(), 100u);
    ASSERT_EQ(::mkdir(scratch.file("home").c_str(), 0700), 0);
    ::setenv(world::KFolderVariable, folder.c_str(), 1);
    ::setenv("HOME", scratch.file("home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", scratch.file("home/.config").c_str(), 1);
    const std::string broker =
        "the socket path is 142 bytes, 35 more than a unix socket's address holds (107): " + folder +
        "/services/com.halvenworks.tavro.audio.sock\n";
    const std::string server =
        "the socket path is 140 bytes, 33 more than a unix socket's address holds (107): " + folder +
        "/services/com.apple.audio.audiohald.sock\n";
    const std::vector<TooLong> programs = {
        {"VyAudioBroker",
         {VY_AUDIO_BROKER_PATH},
         "VyAudioBroker: bootstrap_check_in: File name too long: " + broker},
        {"coreaudiod",
         {std::string(TOOL_BIN) + "/coreaudiod"},
         "coreaudiod: cannot serve com.apple.audio.audiohald: File name too long: " + server},
        {"ask-audio-service",
         {ASK_AUDIO_SERVICE_PATH, "5000"},
         "ask-audio-service: audio broker lookup: File name too long: " + broker},
        {"define-alsa-pcm",
         {DEFINE_ALSA_PCM_PATH},
         "define-alsa-pcm: no audio server socket: File name too long: " + server},
    };
    for (const TooLong& p : programs) {
        SCOPED_TRACE(p.name);
        Program program(p.argv, scratch.file(std::string(p.name) + ".log"));
        ASSERT_TRUE(pollUntil([&] { return !program.running(); }, KWaitMs)) << "still running:\n"
                                                                            << program.log();
        const int64_t took = msSince(program.started());
        std::printf("[figures] %s: stopped after %lld ms\n", p.name, static_cast<long long>(took));
        EXPECT_LE(took, KStartOrRefuseMs);
        EXPECT_EQ(program.exitCode(), 1) << program.log();
        EXPECT_EQ(program.log(), p.line);
    }
    EXPECT_FALSE(fs::exists(scratch.file("home/.asoundrc")));

    ::unsetenv("DISPLAY");
    Program engine({TAVRO_SERVER_PATH, "--port", std::to_string(freeServerPort())},
                   scratch.file("engine.log"));
    const std::string line = "[remote-mic] the audio broker cannot be reached: " + broker;
    ASSERT_TRUE(pollUntil(
        [&] {
            const std::string log = engine.log();
            return log.find("started server") != std::string::npos && log.find(line) != std::string::npos;
        },
        KWaitMs))
        << engine.log();
    EXPECT_TRUE(engine.end(SIGTERM, KEndMs)) << engine.log();
    const std::string log = engine.log();
    EXPECT_EQ(log.find("socket path"), log.rfind("socket path")) << log;
    ::unsetenv(world::KFolderVariable);
}

// ---- A default folder another user planted ----------------------------------

// The variable that hands the inner run the runtime folder the outer run
// planted the other user's folder in.
constexpr const char* KPlantedRunVariable = "TAVRO_TEST_PLANTED_RUN";

// The tablet's microphone through the whole chain, every program started on
// its own with neither TAVRO_SIM_DIR nor an inherited fallback. The broker
// finds the default folder planted by another user (made by the outer run,
// where root can give it away; else open to everyone) and falls back; the
// planted folder is then removed, and the programs started afterwards join
// the broker's world, each saying so, and make no default folder beside it.
// The recording holds the tablet's sine; the fallback is gone once the
// engine, the audio server and the broker ended, and the ALSA definition
// made after that names the default folder's audio server.
TEST(WorldPrograms, APlantedThenRemovedDefaultFolderKeepsEveryProgramInOneFallback) {
    if (!inOwnNetwork()) {
        AudioTest::TempDir outer;
        const std::string run = outer.file("run"), planted = run + "/tavro-sim";
        ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
        // Open to everyone, as a folder someone made for all to use would be.
        ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
        if (::geteuid() == 0) {
            const uid_t other = 3000000000u + uid_t(::getpid());
            ASSERT_EQ(::chown(planted.c_str(), other, other), 0);
        }
        ::setenv(KPlantedRunVariable, run.c_str(), 1);
        rerunInOwnNetwork(KInnerRunMs);
        ::unsetenv(KPlantedRunVariable);
        return;
    }
    if (std::system(
            "command -v sox >/dev/null && command -v opusenc >/dev/null && test -x /usr/bin/arecord") != 0)
        GTEST_SKIP() << "sox, opus-tools or alsa-utils missing";
    AudioTest::TempDir scratch;
    const char* plantedRun = std::getenv(KPlantedRunVariable);
    ASSERT_NE(plantedRun, nullptr);
    const std::string run = plantedRun, home = scratch.file("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    const std::string planted = run + "/tavro-sim";
    struct stat plantedStat {};
    ASSERT_EQ(::lstat(planted.c_str(), &plantedStat), 0);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::unsetenv(world::KFolderVariable);
    ::unsetenv(world::KFallbackVariable);
    ::unsetenv("DISPLAY");
    const std::string fallback = home + "/.tavro-sim";
    // Seen from here, another user's folder belongs to an uid this namespace
    // does not map.
    const std::string refusal = plantedStat.st_uid != ::geteuid()
                                    ? "belongs to uid " + std::to_string(plantedStat.st_uid)
                                    : std::string("is open to others (mode 0777)");
    const std::string fellBack = "[world] " + planted + " " + refusal + ": using " + fallback + " instead";
    const std::string joined =
        "[world] using " + fallback + ", which programs of yours still use, instead of " + planted;

    // The world as the microphone's installation leaves it: the plug-in and
    // the ALSA module in the simulated system, the identities the broker
    // admits, and a ring name of the test's own.
    std::string ring;
    inWorld(fallback, [&] {
        world::Json settings = world::Json::object();
        settings.set("sharedMemoryPrefix", "vyw" + std::to_string(::getpid()));
        settings.set("timeFactor", 1);
        ASSERT_TRUE(world::write(world::KWorldFile, settings));
        world::Json identities = world::Json::array();
        for (const auto& [binary, identifier] :
             {std::pair<std::string, std::string>{VY_AUDIO_BROKER_PATH, "com.halvenworks.tavro.audio-broker"},
              {TAVRO_SERVER_PATH, "TavroServer"}}) {
            world::Json item = world::Json::object();
            item.set("sha256", platform::codesign::fileDigest(fs::canonical(binary).string()));
            const std::string stamp = platform::codesign::fileStamp(fs::canonical(binary).string());
            if (!stamp.empty()) item.set("stamp", stamp);
            item.set("identifier", identifier);
            item.set("team", "H4LVENW0RK");
            item.set("anchor", false);
            identities.push(item);
        }
        world::Json manifest = world::Json::object();
        manifest.set("identities", identities);
        ASSERT_TRUE(world::write(platform::codesign::KManifestFile, manifest));
        ::chmod(world::path(platform::codesign::KManifestFile).c_str(), 0644);
        const fs::path driver = fs::path(platform::sys::systemRoot()) /
                                "Library/Audio/Plug-Ins/HAL/TavroRemoteMic.driver/Contents";
        fs::create_directories(driver / "MacOS");
        fs::copy_file(TAVRO_REMOTE_MIC_PATH, driver / "MacOS/TavroRemoteMic");
        std::ofstream(driver / "Info.plist")
            << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
               "<key>CFBundleExecutable</key><string>TavroRemoteMic</string>\n"
               "</dict></plist>\n";
        const fs::path support =
            fs::path(platform::sys::systemRoot()) / "Library/Application Support/Orvane Mirror";
        fs::create_directories(support);
        fs::copy_file(TAVRO_ALSA_MODULE_PATH, support / "libasound_module_pcm_orvane.so");
        ring = vyAudioRingName();
    });
    ASSERT_FALSE(HasFatalFailure());

    Program broker({VY_AUDIO_BROKER_PATH}, scratch.file("broker.log"));
    ASSERT_TRUE(pollUntil([&] { return fs::exists(servicePath(fallback, KVyAudioServiceName)); }, KWaitMs))
        << broker.log();
    EXPECT_NE(broker.log().find(fellBack), std::string::npos) << broker.log();
    // The other user's folder goes away while the broker runs.
    ASSERT_EQ(::rmdir(planted.c_str()), 0) << std::strerror(errno);

    Program server({std::string(TOOL_BIN) + "/coreaudiod"}, scratch.file("coreaudiod.log"));
    ASSERT_TRUE(pollUntil(
        [&] { return fs::exists(servicePath(fallback, platform::audio::plugin::KAudioServerService)); },
        KWaitMs))
        << server.log();
    {
        Program define({DEFINE_ALSA_PCM_PATH}, scratch.file("define.log"));
        ASSERT_TRUE(define.end(0, KWaitMs));
        EXPECT_EQ(define.exitCode(), 0) << define.log();
        EXPECT_NE(define.log().find(joined), std::string::npos) << define.log();
    }
    const uint16_t port = freeServerPort();
    Program engine(
        {TAVRO_SERVER_PATH, "--port", std::to_string(port), "--vy", "--test-pattern", "320x240", "-z"},
        scratch.file("engine.log"));
    ASSERT_TRUE(pollUntil([&] { return engine.log().find("started server") != std::string::npos; }, KWaitMs))
        << engine.log();
    for (Program* p : {&engine, &server})
        EXPECT_NE(p->log().find(joined), std::string::npos) << p->log();
    EXPECT_FALSE(fs::exists(planted)) << "a default folder made beside the fallback the broker holds";

    // The tablet streams a 1 kHz sine while arecord records the device.
    AudioTest::TempDir audio;
    const AudioTest::OpusStream stream =
        AudioTest::encodeOpus(audio, AudioTest::soxSine(audio, 2.0), "sine", "--bitrate 96 --hard-cbr");
    ASSERT_FALSE(stream.packets.empty());
    TabletClient client(5000);
    ASSERT_TRUE(client.connectTo(port) && client.handshake() &&
                client.setEncodings(TabletClient::tabletEncodings()) && client.requestScreen(false))
        << client.error();
    // arecord first: the device must be recording for the stream to open.
    // The stream is asked for again until it opens (buffering or playing).
    const std::string recording = audio.file("out.wav");
    Program arecord({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000", "-c", "1",
                     "-d", std::to_string(KRecordSeconds), recording},
                    scratch.file("arecord.log"));
    uint32_t generation = 0;
    TabletEnvelope status;
    const auto opened = [&] {
        TabletEnvelope offer;
        if (!client.sendEnvelope(TabletClient::KAudioHello, P::audioHello())) return false;
        do {
            if (!client.waitForEnvelope(TabletClient::KAudioOffer, &offer)) return false;
        } while (offer.u32(0) == 0);
        generation = offer.u32(0);
        if (!client.sendEnvelope(TabletClient::KAudioStart, P::audioStart(generation))) return false;
        do {
            if (!client.waitForEnvelope(TabletClient::KAudioStatus, &status)) return false;
        } while (status.u32(0) != generation);
        return status.u8(4) == KBuffering || status.u8(4) == KPlaying;
    };
    ASSERT_TRUE(pollUntil(opened, KWaitMs))
        << "the stream did not open: state " << int(status.u8(4)) << " fault " << int(status.u8(5)) << "\n"
        << client.error() << engine.log() << arecord.log();
    // The sine over and over, one packet each 10 ms, for as long as arecord
    // records (however late it opened the device).
    const auto start = Clock::now();
    for (size_t i = 0; arecord.running() && msSince(start) < (KRecordSeconds + 5) * 1000; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
        const std::vector<uint8_t>& packet = stream.packets[i % stream.packets.size()];
        ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioFrame,
                                        P::audioFrame(generation, uint32_t(i), uint64_t(i) * 480, packet)))
            << client.error();
    }
    ASSERT_TRUE(arecord.end(0, KWaitMs)) << arecord.log();
    EXPECT_EQ(arecord.exitCode(), 0) << arecord.log();
    const std::vector<float> samples = AudioTest::readWav(recording);
    float peak = 0;
    for (const float s : samples)
        peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, KSinePeak / 2) << "the tablet's sine was not recorded\n"
                                   << engine.log() << server.log() << broker.log() << arecord.log();
    client.close();

    EXPECT_TRUE(fs::is_directory(fallback));
    EXPECT_TRUE(engine.end(SIGTERM, KEndMs)) << engine.log();
    EXPECT_TRUE(server.end(SIGTERM, KEndMs)) << server.log();
    EXPECT_TRUE(fs::is_directory(fallback)) << "gone while the broker still uses it";
    EXPECT_TRUE(broker.end(SIGTERM, KEndMs)) << broker.log();
    EXPECT_FALSE(fs::exists(fallback)) << "kept after its last program ended";
    ::shm_unlink(ring.c_str());

    // Nothing holds the fallback any more: the next program takes the
    // default folder, and the definition it makes names its audio server.
    Program define({DEFINE_ALSA_PCM_PATH}, scratch.file("define-after.log"));
    ASSERT_TRUE(define.end(0, KWaitMs));
    EXPECT_EQ(define.exitCode(), 0) << define.log();
    EXPECT_EQ(define.log().find("[world]"), std::string::npos) << define.log();
    EXPECT_NE(
        fileText(home + "/.asoundrc")
            .find("server \"" + servicePath(planted, platform::audio::plugin::KAudioServerService) + "\""),
        std::string::npos)
        << fileText(home + "/.asoundrc");
    EXPECT_FALSE(fs::exists(fallback));
    fs::remove_all(planted);
}

}  // namespace
}  // namespace Tavro::testing
