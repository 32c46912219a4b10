// The engine program with its capture back end and the real capture service
// over the simulated display: the service it starts keeps the cursor out of
// captures by default; a service that falls silent is asked to rebuild its
// stream and, unanswered, the core replaces the whole back end; a stop of
// the engine stops the service and leaves no segment or socket behind; and
// a world that denies screen recording gives the service no picture, which
// the engine says, until the permission is given.
#include "platform/capture/CaptureSim.h"
#include "platform/world/World.h"
#include "tests/core/EngineProcess.h"
#include "tests/core/RfbTestClient.h"
#include "tests/mac/MacCaptureFixture.h"
#include "tests/mac/TraySocket.h"
#include "tests/support/UpdateDecoder.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace Tavro::test {
namespace {

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The children of process parent whose first argument ends in name.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) {
            const std::vector<std::string> args = commandLine(child);
            if (!args.empty() && args[0].size() >= name.size() &&
                args[0].compare(args[0].size() - name.size(), name.size(), name) == 0)
                out.push_back(child);
        }
    }
    return out;
}

TEST(EngineCapture, SilentServiceIsReplacedByTheCoreAndStopLeavesNothing) {
    DisplayWorld world;
    TempFolder home;
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    const uint16_t port = testing::freePort();
    testing::EngineProcess engine({"--port", QString::number(port)});
    std::vector<pid_t> engines;
    ASSERT_TRUE(
        eventually([&] { return (engines = childrenNamed(::getpid(), "TavroServer")).size() == 1; }, 5s));
    const pid_t enginePid = engines[0];

    testing::RfbTestClient client(8000);
    ASSERT_TRUE(eventually([&] { return client.connectTo(port); }, 10s)) << engine.output();
    testing::RfbTestClient::ServerInit init;
    ASSERT_TRUE(client.handshake(&init)) << engine.output();
    EXPECT_EQ(init.width, 1584);
    EXPECT_EQ(init.height, 1184);
    // The client finishes its setup, so that its session lasts the whole
    // case: a session still in setup ends at its 10 s time-out, and with no
    // client left the core drops the capture back end itself, which under
    // load came before the rebuild this case is about (about 9 s after the
    // handshake, on the silence, restart-answer and check-restart times).
    ASSERT_TRUE(client.setEncodingsRaw());
    ASSERT_TRUE(client.requestUpdate(false, 1, 1));
    testing::RfbTestClient::Update update;
    ASSERT_TRUE(client.readUpdate(&update)) << engine.output();
    ASSERT_TRUE(engine.waitForOutput("ms: 1584x1184[100%]", 10000)) << engine.output();
    ::setenv("HOME", savedHome.c_str(), 1);

    std::vector<pid_t> services;
    ASSERT_TRUE(eventually(
        [&] { return (services = childrenNamed(enginePid, "TavroCaptureService")).size() == 1; }, 5s));
    const pid_t first = services[0];
    const std::vector<std::string> args = commandLine(first);
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[3], "0");  // no virtual cursor
    EXPECT_EQ(args[4], "1");  // the cursor is kept out of the captures
    const std::string socketFolder = args[1].substr(0, args[1].rfind('/'));
    const std::string segmentBase = "/dev/shm" + args[2].substr(0, args[2].rfind('.') + 1);
    EXPECT_EQ(segmentBase.rfind("/dev/shm/TavroShm" + std::to_string(enginePid) + "_", 0), 0u) << args[2];

    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    EXPECT_TRUE(engine.waitForOutput("has not spoken for", 8000)) << engine.output();
    EXPECT_TRUE(engine.waitForOutput("restarting capture plugin", 8000)) << engine.output();
    EXPECT_TRUE(engine.waitForOutput("restarted!", 15000)) << engine.output();
    EXPECT_NE(engine.err().find("capture helper ignored a stream restart for "), std::string::npos);
    // The core replaced the back end while the client stayed.
    EXPECT_EQ(engine.out().find("client disconnected"), std::string::npos) << engine.output();
    ::kill(first, SIGCONT);
    ASSERT_TRUE(eventually(
        [&] {
            services = childrenNamed(enginePid, "TavroCaptureService");
            return services.size() == 1 && services[0] != first;
        },
        5s));

    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.finish(20000)) << engine.output();
    const std::string out = engine.out();
    EXPECT_NE(out.find("received SHUTDOWN from main process"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped capture process\n"), std::string::npos) << out;
    EXPECT_NE(::kill(services[0], 0), 0);
    EXPECT_FALSE(std::filesystem::exists(socketFolder)) << socketFolder;
    for (int generation = 1; generation <= 3; ++generation)
        EXPECT_FALSE(std::filesystem::exists(segmentBase + std::to_string(generation)));
}

// Plants something the engine cannot remove under a frame segment name, so
// that creating the segment there fails; removed at the end.
class HeldName {
public:
    explicit HeldName(const std::string& name) : mPath("/dev/shm" + name) { ::mkdir(mPath.c_str(), 0700); }
    ~HeldName() { ::rmdir(mPath.c_str()); }
    bool held() const { return std::filesystem::is_directory(mPath); }

private:
    std::string mPath;
};

// Whether one of the update's pixel rectangles holds a pixel of colour (the
// server's 32-bit format: bytes blue, green, red, unused).
bool showsColour(const DecodedUpdate& update, uint32_t argb) {
    const uint8_t want[3] = {uint8_t(argb), uint8_t(argb >> 8), uint8_t(argb >> 16)};
    for (const DecodedRect& r : update.rects) {
        if (r.encoding != 0) continue;
        for (size_t i = 0; i + 3 < r.body.size(); i += 4)
            if (std::memcmp(r.body.data() + i, want, 3) == 0) return true;
    }
    return false;
}

// The replacement segment a larger capture needs cannot be created (every
// name one set-up tries is held): the back end says so once and asks to be
// rebuilt, the core rebuilds it under fresh names, and what the screen shows
// afterwards reaches the client: the picture does not freeze.
TEST(EngineCapture, FailedReplacementSegmentIsRebuiltAndThePictureMovesOn) {
    DisplayWorld world;
    platform::capture::sim::reset();
    TempFolder home;
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    TraySocket tray(home.path() + "/tray");
    ASSERT_TRUE(tray.listening());
    const uint16_t port = testing::freePort();
    testing::EngineProcess engine(
        {"--port", QString::number(port), "--ipc", QString::fromStdString(tray.path())});
    ::setenv("HOME", savedHome.c_str(), 1);
    ASSERT_TRUE(tray.accept(10s)) << engine.output();
    std::vector<pid_t> engines;
    ASSERT_TRUE(
        eventually([&] { return (engines = childrenNamed(::getpid(), "TavroServer")).size() == 1; }, 5s));
    // The engine's segments: regular files named after its pid (the planted
    // names below are folders).
    const auto segmentsOf = [&engines] {
        std::vector<std::string> names;
        const std::string prefix = "TavroShm" + std::to_string(engines[0]) + "_";
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
            if (entry.is_regular_file() && entry.path().filename().string().rfind(prefix, 0) == 0)
                names.push_back("/" + entry.path().filename().string());
        return names;
    };

    testing::RfbTestClient client(8000);
    ASSERT_TRUE(eventually([&] { return client.connectTo(port); }, 10s)) << engine.output();
    testing::RfbTestClient::ServerInit init;
    ASSERT_TRUE(client.handshake(&init)) << engine.output();
    ASSERT_TRUE(client.setEncodingsRaw());
    ASSERT_TRUE(engine.waitForOutput("ms: 1584x1184[100%]", 10000)) << engine.output();
    const std::vector<std::string> first = segmentsOf();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].substr(first[0].rfind('.')), ".1") << first[0];
    const std::string base = first[0].substr(0, first[0].size() - 1);

    std::vector<std::unique_ptr<HeldName>> held;
    for (int generation = 2; generation <= 5; ++generation) {
        held.push_back(std::make_unique<HeldName>(base + std::to_string(generation)));
        ASSERT_TRUE(held.back()->held());
    }
    ASSERT_TRUE(tray.send("CAPTURE_RESIZE 1600 1200"));
    constexpr const char* KLine = "cannot create a replacement frame segment; rebuilding the capture plugin";
    ASSERT_TRUE(engine.waitForError(KLine, 10000)) << engine.output();
    ASSERT_TRUE(engine.waitForOutput("restarted!", 20000)) << engine.output();
    tray.drain();
    // The rebuilt back end names its segments afresh.
    const std::vector<std::string> rebuilt = segmentsOf();
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_NE(rebuilt[0].rfind(base, 0), 0u) << rebuilt[0];

    // A colour drawn now reaches the client.
    constexpr uint32_t KColour = 0xFF3366CCu;
    ASSERT_TRUE(
        platform::capture::sim::fill(platform::display::sim::KDefaultDisplayId, {0, 0, 1584, 1184}, KColour));
    bool shown = false;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!shown && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(client.requestUpdate(false, 1600, 1200));
        DecodedUpdate update;
        std::string why;
        ASSERT_TRUE(client.decodeUpdate(&update, &why)) << why << "\n" << engine.output();
        shown = showsColour(update, KColour);
        tray.drain();
    }
    EXPECT_TRUE(shown) << engine.output();
    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.finish(20000)) << engine.output();
    // One line says what happened, besides the failed step's own.
    EXPECT_EQ(countOf(engine.err(), KLine), 1u) << engine.err();
    EXPECT_EQ(countOf(engine.err(), "shm_open failed: File exists"), 1u) << engine.err();
    platform::capture::sim::reset();
}

TEST(EngineCapture, DeniedScreenRecordingIsSaidAndThePictureComesOnceGranted) {
    DisplayWorld world;
    const auto permit = [](const char* answer) {
        platform::world::Json permissions = platform::world::Json::object();
        permissions.set("screenCapture", answer);
        return platform::world::write("permissions.json", permissions);
    };
    ASSERT_TRUE(permit("never"));
    TempFolder home;
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    const uint16_t port = testing::freePort();
    testing::EngineProcess engine({"--port", QString::number(port)});
    ::setenv("HOME", savedHome.c_str(), 1);

    testing::RfbTestClient client(20000);
    ASSERT_TRUE(eventually([&] { return client.connectTo(port); }, 10s)) << engine.output();
    ASSERT_TRUE(
        engine.waitForError("screen recording is not permitted: the capture helper gets no picture "
                            "until it is",
                            10000))
        << engine.output();
    EXPECT_EQ(engine.output().find("ms: 1584x1184[100%]"), std::string::npos) << "a picture while denied";
    ASSERT_TRUE(permit("granted"));
    testing::RfbTestClient::ServerInit init;
    ASSERT_TRUE(client.handshake(&init)) << engine.output();
    EXPECT_EQ(init.width, 1584) << engine.output();
    EXPECT_EQ(init.height, 1184);
    engine.signal(SIGTERM);
    EXPECT_TRUE(engine.finish(20000)) << engine.output();
}

}  // namespace
}  // namespace Tavro::test
