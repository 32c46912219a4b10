// Shared names another user or a crash can leave in the engine's way, with
// the engine program: frame segment names that another user's objects hold
// (the engine runs as a second user, nobody, and this test's root owns the
// planted objects), and the segment and socket folder of an engine that was
// killed, which the next engine removes while everybody else's objects stay,
// also when the killed engine's lock outlives it for a moment. Each case
// runs as root in a network namespace of its own, where the engine listens,
// and on a /dev/shm of its own: its engines sweep no other case's objects,
// and whatever a failing case leaves goes with it.
#include "tests/core/EngineProcess.h"
#include "tests/core/RfbTestClient.h"
#include "tests/mac/ChildRun.h"
#include "tests/mac/MacCaptureFixture.h"

#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace Tavro::test {
namespace {

constexpr uid_t KNobody = 65534;

// This test again, as root, in a network of its own with loopback up and
// on an empty /dev/shm of its own: its engines sweep no objects that cases
// running beside them plant (an engine in a pid namespace of its own, to
// which every process id outside names nobody, sweeps any engine's; one that
// runs as nobody owns the objects planted as another user's), and the
// segments of its engines, killed or not, go with the case.
const std::vector<std::string> KOwnNetworkAndSegments = {
    "unshare",
    "-n",
    "-m",
    "--propagation",
    "private",
    "--",
    "sh",
    "-c",
    "ip link set lo up && mount -t tmpfs -o mode=1777 tavro-shm /dev/shm && exec \"$0\" \"$@\""};

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A frame segment name made by this process (root), as another user's
// object stands in the engine's way; removed at the end.
class Planted {
public:
    explicit Planted(const std::string& name) : mName(name) {
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        mMade = fd >= 0;
    }
    ~Planted() {
        if (mMade) ::shm_unlink(mName.c_str());
    }
    bool made() const { return mMade; }
    uid_t owner() const {
        struct stat info {};
        return ::stat(("/dev/shm" + mName).c_str(), &info) == 0 ? info.st_uid : uid_t(-1);
    }

private:
    std::string mName;
    bool mMade = false;
};

// Folders for an engine run as user: the world, HOME and TMPDIR, each the
// user's own and closed to others.
struct UserFolders {
    TempFolder root;
    std::string world, home, tmp;

    explicit UserFolders(uid_t user) {
        world = root.path() + "/world";
        home = root.path() + "/home";
        tmp = root.path() + "/tmp";
        for (const std::string& folder : {world, home, tmp}) {
            ::mkdir(folder.c_str(), 0700);
            const int owned = ::chown(folder.c_str(), user, user);
            (void)owned;
        }
        ::chmod(root.path().c_str(), 0755);
    }
    void apply() const {
        ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("DISPLAY");
    }
};

// The engine's listener is up (without connecting: a connection would
// already make the capture back end).
bool listening(testing::EngineProcess& engine) {
    return engine.waitForOutput("started server on every address, port ", 10000);
}

// A client's whole handshake; its ServerInit size.
Size firstPicture(uint16_t port) {
    testing::RfbTestClient client(8000);
    testing::RfbTestClient::ServerInit init;
    if (!client.connectTo(port) || !client.handshake(&init)) return Size{-1, -1};
    return Size{init.width, init.height};
}

// The frame segment of the engine process pid: its name under /dev/shm
// ("/TavroShm<pid>_<16 hex digits>.<generation>"), empty when there is none.
std::string segmentOf(pid_t pid) {
    const std::string prefix = "TavroShm" + std::to_string(pid) + "_";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            return "/" + entry.path().filename().string();
    return {};
}

struct PlantedCase {
    const char* name;
    int planted;  // names "/TavroShm<pid>.<generation>" planted, generations 1 .. planted
};

std::ostream& operator<<(std::ostream& os, const PlantedCase& c) {
    return os << c.name;
}

const PlantedCase KPlantedCases[] = {
    {"ThreeNames", 3},
    {"FortyNames", 40},
};

class PlantedSegmentNames : public ::testing::TestWithParam<PlantedCase> {};

// Names another user plants after the engine's process id cost nothing: the
// engine's names carry a part nobody else can predict, so the first client
// gets its picture at once from the engine's first generation, and the
// planted objects stay as they were.
TEST_P(PlantedSegmentNames, CostNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the engine as another user";
    if (!inChildRun()) return rerunInChild({}, KOwnNetworkAndSegments);
    const PlantedCase& c = GetParam();
    UserFolders folders(KNobody);
    folders.apply();
    const uint16_t port = testing::freePort();
    testing::EngineProcess engine({"--reuid=65534", "--regid=65534", "--clear-groups", TAVRO_SERVER_PATH,
                                   "--port", QString::number(port)},
                                  QStringLiteral("setpriv"));
    ASSERT_TRUE(listening(engine)) << engine.output();
    const pid_t pid = engine.pid();
    const std::string base = "/TavroShm" + std::to_string(pid) + ".";
    std::vector<std::unique_ptr<Planted>> planted;
    for (int generation = 1; generation <= c.planted; ++generation) {
        planted.push_back(std::make_unique<Planted>(base + std::to_string(generation)));
        ASSERT_TRUE(planted.back()->made());
    }

    testing::RfbTestClient first(8000);
    testing::RfbTestClient::ServerInit init;
    testing::RfbTestClient::Update update;
    ASSERT_TRUE(first.runToFirstUpdate(port, &init, &update)) << engine.output();
    EXPECT_EQ((Size{init.width, init.height}), (Size{1584, 1184})) << engine.output();
    const std::string segment = segmentOf(pid);
    ASSERT_FALSE(segment.empty()) << engine.output();
    EXPECT_EQ(segment.substr(segment.rfind('.')), ".1") << segment;
    struct stat info {};
    ASSERT_EQ(::stat(("/dev/shm" + segment).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, KNobody);
    EXPECT_EQ(engine.err().find("frame segment names are held"), std::string::npos) << engine.err();
    for (const auto& p : planted)
        EXPECT_EQ(p->owner(), 0u);

    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.finish(20000)) << engine.output();
    EXPECT_FALSE(segmentExists(segment));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedSegmentNames, ::testing::ValuesIn(KPlantedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether nobody holds a lock on the segment: a live engine keeps one on
// each of its segments, and a killed engine's goes only once the system has
// let go of the process's mapping, a moment after it was reaped.
bool lockable(const std::string& segment) {
    const int fd = ::open(("/dev/shm" + segment).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A unix socket at path, owned by user.
bool socketAt(const std::string& path, uid_t user) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return bound && ::lchown(path.c_str(), user, user) == 0;
}

// The segment and socket folder of an engine that was killed are removed
// by the next engine of the same user; another user's objects named after
// the same dead engine, and objects of a process that still runs, stay.
TEST(EngineLeftovers, KilledEnginesSegmentAndSocketFolderGoWithTheNextEngine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's objects";
    if (!inChildRun()) return rerunInChild({}, KOwnNetworkAndSegments);
    UserFolders folders(0);
    folders.apply();

    const uint16_t port = testing::freePort();
    testing::EngineProcess killed({"--port", QString::number(port)});
    ASSERT_TRUE(listening(killed)) << killed.output();
    ASSERT_EQ(firstPicture(port), (Size{1584, 1184})) << killed.output();
    const pid_t dead = killed.pid();
    const std::string segment = segmentOf(dead);
    ASSERT_FALSE(segment.empty());
    ASSERT_TRUE(segmentExists(segment));
    std::string socketFolder;
    for (const auto& entry : std::filesystem::directory_iterator(folders.tmp))
        if (entry.path().filename().string().rfind("TavroCapture.", 0) == 0) socketFolder = entry.path();
    ASSERT_FALSE(socketFolder.empty());
    const std::string socket = socketFolder + "/TavroSocket" + std::to_string(dead);
    ASSERT_TRUE(std::filesystem::exists(socket));
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.finish(5000));
    ASSERT_TRUE(eventually([&] { return ::kill(dead, 0) != 0; }, 5s));
    EXPECT_TRUE(segmentExists(segment)) << "a killed engine leaves its segment";
    EXPECT_TRUE(std::filesystem::exists(socket)) << "and its socket folder";
    // The next engine's first sweep is to take it: it starts once the killed
    // engine's lock is gone.
    ASSERT_TRUE(eventually([&] { return lockable(segment); }, 10s)) << "the killed engine's lock stays";

    // Another user's objects under the dead engine's names, and ours under
    // the name of a process that runs (this one).
    Planted othersSegment("/TavroShm" + std::to_string(dead) + ".2");
    ASSERT_TRUE(othersSegment.made());
    ASSERT_EQ(::chown(("/dev/shm/TavroShm" + std::to_string(dead) + ".2").c_str(), KNobody, KNobody), 0);
    const std::string othersFolder = folders.tmp + "/TavroCapture.nobody";
    ASSERT_EQ(::mkdir(othersFolder.c_str(), 0700), 0);
    ASSERT_TRUE(socketAt(othersFolder + "/TavroSocket" + std::to_string(dead), KNobody));
    ASSERT_EQ(::chown(othersFolder.c_str(), KNobody, KNobody), 0);
    Planted running("/TavroShm" + std::to_string(::getpid()) + ".1");
    ASSERT_TRUE(running.made());
    const std::string runningFolder = folders.tmp + "/TavroCapture.living";
    ASSERT_EQ(::mkdir(runningFolder.c_str(), 0700), 0);
    ASSERT_TRUE(socketAt(runningFolder + "/TavroSocket" + std::to_string(::getpid()), 0));

    const uint16_t next = testing::freePort();
    testing::EngineProcess engine({"--port", QString::number(next)});
    ASSERT_TRUE(listening(engine)) << engine.output();
    EXPECT_TRUE(engine.waitForOutput("removed what ended engines left behind: ")) << engine.output();
    EXPECT_FALSE(segmentExists(segment));
    EXPECT_FALSE(std::filesystem::exists(socketFolder));
    EXPECT_EQ(othersSegment.owner(), KNobody);
    EXPECT_TRUE(std::filesystem::exists(othersFolder + "/TavroSocket" + std::to_string(dead)));
    EXPECT_EQ(running.owner(), 0u);
    EXPECT_TRUE(std::filesystem::exists(runningFolder + "/TavroSocket" + std::to_string(::getpid())));
    EXPECT_EQ(firstPicture(next), (Size{1584, 1184})) << engine.output();
    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.finish(20000)) << engine.output();
}

// A process id that names nobody: a child's, reaped.
pid_t goneProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return child;
}

// A segment named for a process that is gone, held here with a shared lock
// as its engine held it; unlocked and closed when the object goes.
class HeldSegment {
public:
    explicit HeldSegment(const std::string& name) : mName(name) {
        mFd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        mHeld = mFd >= 0 && ::ftruncate(mFd, 4096) == 0 && ::flock(mFd, LOCK_SH | LOCK_NB) == 0;
    }
    ~HeldSegment() { letGo(); }
    bool held() const { return mHeld; }
    const std::string& name() const { return mName; }
    void letGo() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }

private:
    std::string mName;
    int mFd = -1;
    bool mHeld = false;
};

// Killed engines' locks that the system has not let go of yet, held here:
// the next engine starts while its start-up sweep leaves what they hold.
// The lock on one segment and one socket folder goes once the engine
// listens, and its second sweep removes them within its few seconds; the
// other segment stays held (as a live engine's in another pid namespace
// would), the first picture comes all the same, and the segment stays.
TEST(EngineLeftovers, ObjectsHeldByAKilledEnginesLockGoOnceItIsLetGo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a /dev/shm of its own";
    if (!inChildRun()) return rerunInChild({}, KOwnNetworkAndSegments);
    UserFolders folders(0);
    folders.apply();
    const pid_t dead = goneProcess();
    ASSERT_GT(dead, 0);

    HeldSegment letGo("/TavroShm" + std::to_string(dead) + "_0123456789abcdef.1");
    HeldSegment kept("/TavroShm" + std::to_string(dead) + "_fedcba9876543210.1");
    ASSERT_TRUE(letGo.held());
    ASSERT_TRUE(kept.held());
    const std::string socketFolder = folders.tmp + "/TavroCapture.Kil1ed";
    ASSERT_EQ(::mkdir(socketFolder.c_str(), 0700), 0);
    ASSERT_TRUE(socketAt(socketFolder + "/TavroSocket" + std::to_string(dead), 0));
    const int folderLock = ::open(socketFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderLock, 0);
    ASSERT_EQ(::flock(folderLock, LOCK_SH | LOCK_NB), 0);

    const uint16_t port = testing::freePort();
    testing::EngineProcess engine({"--port", QString::number(port)});
    ASSERT_TRUE(listening(engine)) << engine.output();
    EXPECT_TRUE(segmentExists(letGo.name())) << "a held segment stays at the start-up sweep";
    EXPECT_TRUE(std::filesystem::exists(socketFolder)) << "and so does a held socket folder";
    EXPECT_EQ(engine.out().find("removed what ended engines left behind"), std::string::npos)
        << engine.output();

    letGo.letGo();
    ::close(folderLock);
    EXPECT_EQ(firstPicture(port), (Size{1584, 1184})) << engine.output();
    EXPECT_TRUE(eventually(
        [&] { return !segmentExists(letGo.name()) && !std::filesystem::exists(socketFolder); }, 5s))
        << engine.output();
    EXPECT_TRUE(engine.waitForOutput("removed what ended engines left behind: ")) << engine.output();
    EXPECT_TRUE(segmentExists(kept.name())) << "a segment that stays held stays";
    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.finish(20000)) << engine.output();
    EXPECT_TRUE(segmentExists(kept.name()));
}

// An engine started in a pid namespace of its own, sharing the case's
// /dev/shm and the temporary folder, where the first engine's process id
// names nobody: its start-up sweep leaves the live engine's segment and
// socket folder, and the live engine's client goes on getting pictures.
TEST(EngineLeftovers, ALiveEnginesObjectsStayWhenAnotherStartsInItsOwnPidNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    if (!inChildRun()) return rerunInChild({}, KOwnNetworkAndSegments);
    UserFolders folders(0);
    folders.apply();

    const uint16_t port = testing::freePort();
    testing::EngineProcess live({"--port", QString::number(port)});
    ASSERT_TRUE(listening(live)) << live.output();
    testing::RfbTestClient client(8000);
    testing::RfbTestClient::ServerInit init;
    testing::RfbTestClient::Update update;
    ASSERT_TRUE(client.runToFirstUpdate(port, &init, &update)) << live.output();
    const std::string segment = segmentOf(live.pid());
    ASSERT_FALSE(segment.empty());
    std::string socketFolder;
    for (const auto& entry : std::filesystem::directory_iterator(folders.tmp))
        if (entry.path().filename().string().rfind("TavroCapture.", 0) == 0) socketFolder = entry.path();
    ASSERT_FALSE(socketFolder.empty());

    // unshare waits for its child with SIGTERM ignored: the engine inside is
    // the one to end.
    const uint16_t other = testing::freePort();
    testing::EngineProcess elsewhere({"--pid", "--fork", "--mount-proc", "--kill-child", TAVRO_SERVER_PATH,
                                      "--port", QString::number(other)},
                                     QStringLiteral("unshare"));
    ASSERT_TRUE(listening(elsewhere)) << elsewhere.output();
    EXPECT_EQ(elsewhere.out().find("removed what ended engines left behind"), std::string::npos)
        << elsewhere.output();
    EXPECT_TRUE(segmentExists(segment)) << segment;
    EXPECT_TRUE(std::filesystem::exists(socketFolder)) << socketFolder;
    ASSERT_TRUE(client.requestUpdate(false, uint16_t(init.width), uint16_t(init.height)));
    ASSERT_TRUE(client.readUpdate(&update)) << live.output();
    EXPECT_EQ(update.pixelBytes, int64_t(init.width) * init.height * (init.bitsPerPixel / 8));

    std::ifstream children("/proc/" + std::to_string(elsewhere.pid()) + "/task/" +
                           std::to_string(elsewhere.pid()) + "/children");
    pid_t inside = 0;
    ASSERT_TRUE(children >> inside);
    ASSERT_EQ(::kill(inside, SIGTERM), 0);
    ASSERT_TRUE(elsewhere.finish(20000)) << elsewhere.output();
    live.signal(SIGTERM);
    ASSERT_TRUE(live.finish(20000)) << live.output();
}

}  // namespace
}  // namespace Tavro::test
