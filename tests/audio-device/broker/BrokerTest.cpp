// The built VyAudioBroker on its real socket, with python3 as the outside
// peer: malformed requests, the admission table, callers that stay silent,
// the ring object's start-up rules, and the command line's exits and lines.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "tests/audio-device/support/BrokerWorld.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using platform::world::Json;
using testing::BrokerWorld;
using testing::ChildProgram;
using testing::ManifestEntry;

constexpr const char* KBroker = VY_AUDIO_BROKER_PATH;
constexpr const char* KPeer = BROKER_PEER_PATH;
const std::string KPython = std::filesystem::canonical("/usr/bin/python3").string();

std::string hexOf(const void* data, size_t size) {
    static const char KHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char b = static_cast<const unsigned char*>(data)[i];
        out += KHex[b >> 4];
        out += KHex[b & 15];
    }
    return out;
}

std::string requestHex(uint32_t kind, int32_t id = KVyAudioRequestId, size_t size = 28) {
    unsigned char bytes[64] = {};
    AudioBrokerRequest r{};
    r.header.bits = KVyAudioRequestBits;
    r.header.size = uint32_t(size);
    r.header.remotePort = 0x0707;
    r.header.localPort = 0x1234;
    r.header.id = id;
    r.kind = kind;
    std::memcpy(bytes, &r, sizeof(r));
    return hexOf(bytes, size);
}

uint32_t replyWord(const Json& reply, size_t offset) {
    const std::string hex = reply["reply"].toString();
    if (hex.size() < (offset + 4) * 2) return 0xDEADBEEF;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | uint32_t(std::stoul(hex.substr((offset + size_t(i)) * 2, 2), nullptr, 16));
    return v;
}

// Runs the peer against the service socket and parses its line.
Json peerAt(const std::string& socket, const std::string& request, const std::string& extra = "") {
    // Debian's interpreter by its path: the manifest names that binary.
    const std::string command =
        KPython + " " + std::string(KPeer) + " " + socket + " " + request + " " + extra;
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[1024];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0)
            text.append(buffer, n);
        ::pclose(p);
    }
    Json out;
    Json::parse(text, &out);
    return out;
}

Json peer(const BrokerWorld& world, const std::string& request, const std::string& extra = "") {
    return peerAt(world.socketPath(), request, extra);
}

class Broker : public ::testing::Test {
protected:
    void startBroker() {
        mBroker = std::make_unique<ChildProgram>(std::vector<std::string>{KBroker});
        ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)))
            << mBroker->standardError();
    }
    void expectStatus(const Json& reply, uint32_t status) {
        ASSERT_EQ(reply["size"].toInt(), 32) << reply.dump();
        EXPECT_EQ(replyWord(reply, 0), KVyAudioStatusBits);
        EXPECT_EQ(replyWord(reply, 4), 32u);
        EXPECT_EQ(replyWord(reply, 8), 0x1234u);  // the request's reply port
        EXPECT_EQ(replyWord(reply, 20), uint32_t(KVyAudioReplyId));
        EXPECT_EQ(replyWord(reply, 24), 0u);
        EXPECT_EQ(replyWord(reply, 28), status);
        EXPECT_EQ(reply["fds"].toInt(), 0);
    }
    void expectMap(const Json& reply) {
        ASSERT_EQ(reply["size"].toInt(), 48) << reply.dump();
        EXPECT_EQ(replyWord(reply, 0), KVyAudioMapBits);
        EXPECT_EQ(replyWord(reply, 8), 0x1234u);
        EXPECT_EQ(replyWord(reply, 20), uint32_t(KVyAudioReplyId));
        EXPECT_EQ(replyWord(reply, 24), 1u);
        EXPECT_EQ(replyWord(reply, 36), KVyAudioPortDescriptorWord);
        EXPECT_EQ(replyWord(reply, 40), uint32_t(vyAudioRoundedObjectBytes()));
        EXPECT_EQ(replyWord(reply, 44), 0u);
        ASSERT_EQ(reply["fds"].toInt(), 1);
        EXPECT_EQ(reply["objectSize"].toInt(), int64_t(vyAudioRoundedObjectBytes()));
        EXPECT_EQ(reply["mode"].toInt(), 0600);
        EXPECT_EQ(reply["header"]["version"].toInt(), 4);
        EXPECT_EQ(reply["header"]["brokerPid"].toInt(), mBroker->pid());
    }

    BrokerWorld mWorld{"broker"};
    std::unique_ptr<ChildProgram> mBroker;
};

struct Admission {
    const char* name;
    const char* identifier;  // nullptr: python3 is not in the manifest
    const char* team;
    bool anchor;
    uint32_t kind;
    bool mapped;      // the map reply with a descriptor
    uint32_t status;  // else this status
};

const Admission KSignedBroker[] = {
    {"PingFromTray", "com.halvenworks.Tavro", testing::KTeam, false, 2, false, 0},
    {"PingFromEngine", "TavroServer", testing::KTeam, false, 2, false, 0},
    {"PingFromTrayHelper", "com.halvenworks.Tavro.helper", testing::KTeam, false, 2, false, 0},
    {"PingWithoutTheDot", "com.halvenworks.TavroX", testing::KTeam, false, 2, false, 8},
    {"PingCaseDiffers", "com.halvenworks.tavro", testing::KTeam, false, 2, false, 8},
    {"PingFromAnotherTeam", "com.halvenworks.Tavro", "OTHERTEAM1", false, 2, false, 8},
    {"PingFromUnsignedBuild", "com.halvenworks.Tavro", nullptr, false, 2, false, 8},
    {"WriterMapFromTray", "com.halvenworks.Tavro", testing::KTeam, false, 1, false, 8},
    {"WriterMapFromEngine", "TavroServer", testing::KTeam, false, 1, true, 0},
    {"WriterMapFromEngineOfAnotherTeam", "TavroServer", "OTHERTEAM1", false, 1, false, 8},
    {"DriverMapFromEngine", "TavroServer", testing::KTeam, false, 0, false, 8},
    {"DriverMapFromAnchoredAudioServer", "com.apple.audio.coreaudiod", nullptr, true, 0, true, 0},
    {"DriverMapFromAudioHelper", "com.apple.audio.Core-Audio-Driver-Service.helper", nullptr, true, 0, true,
     0},
    {"DriverMapFromUnanchoredAudioServer", "com.apple.audio.coreaudiod", testing::KTeam, false, 0, false, 8},
    {"DriverMapFromPlugInIdentity", "com.halvenworks.tavro.remote-mic.driver", testing::KTeam, false, 0, true,
     0},
    {"DriverMapFromPlugInOfAnotherTeam", "com.halvenworks.tavro.remote-mic.driver", "OTHERTEAM1", false, 0,
     false, 8},
    {"ModifiedBinary", nullptr, nullptr, false, 2, false, 8},
    {"KindSevenFromAdmittedCaller", "TavroServer", testing::KTeam, false, 7, false, 4},
    {"KindThree", "TavroServer", testing::KTeam, false, 3, false, 4},
};

// One signed broker answers the whole table; the manifest changes between
// requests and is read afresh for each.
TEST_F(Broker, AdmitsCallersBySignatureAndKind) {
    mWorld.writeManifest({{KBroker, "com.halvenworks.tavro.audio-broker", testing::KTeam, false}});
    startBroker();
    for (const Admission& c : KSignedBroker) {
        SCOPED_TRACE(c.name);
        std::vector<ManifestEntry> entries{
            {KBroker, "com.halvenworks.tavro.audio-broker", testing::KTeam, false}};
        if (c.identifier) {
            std::optional<std::string> team;
            if (c.team) team = c.team;
            entries.push_back({KPython, c.identifier, team, c.anchor});
        }
        mWorld.writeManifest(entries);
        const Json reply = peer(mWorld, requestHex(c.kind));
        if (c.mapped)
            expectMap(reply);
        else
            expectStatus(reply, c.status);
    }
}

TEST_F(Broker, UnsignedBrokerLetsOnlyTheAnchoredAudioServerMap) {
    mWorld.writeManifest({{KBroker, "com.halvenworks.tavro.audio-broker", std::nullopt, false},
                          {KPython, "TavroServer", std::string(testing::KTeam), false}});
    startBroker();
    expectStatus(peer(mWorld, requestHex(1)), 8);
    expectStatus(peer(mWorld, requestHex(2)), 8);
    mWorld.writeManifest({{KBroker, "com.halvenworks.tavro.audio-broker", std::nullopt, false},
                          {KPython, "com.apple.audio.coreaudiod", std::nullopt, true}});
    expectMap(peer(mWorld, requestHex(0)));
}

TEST_F(Broker, WithoutAManifestEveryCallerIsRefused) {
    startBroker();
    expectStatus(peer(mWorld, requestHex(2)), 8);
    expectStatus(peer(mWorld, requestHex(0)), 8);
}

TEST_F(Broker, MalformedRequestsGetStatusFour) {
    startBroker();
    expectStatus(peer(mWorld, requestHex(2, KVyAudioRequestId, 32)), 4);
    expectStatus(peer(mWorld, requestHex(2, KVyAudioReplyId)), 4);
    expectStatus(peer(mWorld, requestHex(3)), 4);
    expectStatus(peer(mWorld, requestHex(2, KVyAudioRequestId, 24)), 4);
    // Too large for the broker's buffer: no answer, and the broker goes on.
    const Json big = peer(mWorld, std::string(200, 'a'));
    EXPECT_TRUE(big["reply"].isNull() || big["size"].toInt() == 0) << big.dump();
    expectStatus(peer(mWorld, requestHex(9)), 4);
}

TEST_F(Broker, SilentCallerDoesNotStallTheBroker) {
    startBroker();
    int silent = -1;
    ASSERT_EQ(platform::ipc::newReplyPort(&silent), 0);
    ASSERT_EQ(platform::ipc::lookUp(silent, KVyAudioServiceName, 1000), 0);
    const auto start = std::chrono::steady_clock::now();
    expectStatus(peer(mWorld, requestHex(3)), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    ::close(silent);
}

// Open descriptors of a process.
size_t openDescriptors(pid_t pid) {
    std::error_code ignored;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
        ++n;
    return n;
}

// The descriptors the broker holds while it serves nobody: once it has
// answered a request (its start-up, with the ring's own descriptor, is over)
// and holds no socket but its listener. 0 when that does not come within 5 s.
size_t idleDescriptors(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        size_t all = 0, sockets = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
             it != std::filesystem::directory_iterator(); it.increment(ignored)) {
            ++all;
            if (std::filesystem::read_symlink(it->path(), ignored).string().rfind("socket:", 0) == 0)
                ++sockets;
        }
        if (sockets == 1) return all;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// Connections of this process that send nothing.
struct SilentCallers {
    explicit SilentCallers(int count) {
        for (int i = 0; i < count; ++i) {
            int fd = -1;
            if (platform::ipc::newReplyPort(&fd) != 0) break;
            if (platform::ipc::lookUp(fd, KVyAudioServiceName, 5000) != 0) {
                ::close(fd);
                break;
            }
            fds.push_back(fd);
        }
    }
    ~SilentCallers() {
        for (const int fd : fds)
            ::close(fd);
    }
    std::vector<int> fds;
};

// Many callers of the same user that connect and stay silent hold up
// nobody: a ping that comes after them is answered at once (one at a time,
// each waited on for its second, it would wait a minute). The broker keeps
// a bounded number of them open, oldest first out, and closes each after
// its second.
TEST_F(Broker, SilentCallersDoNotDelayOthers) {
    mWorld.writeManifest({{KBroker, "com.halvenworks.tavro.audio-broker", testing::KTeam, false},
                          {KPython, "com.halvenworks.Tavro", std::string(testing::KTeam), false}});
    startBroker();
    expectStatus(peer(mWorld, requestHex(5)), 4);
    const size_t idle = idleDescriptors(mBroker->pid());
    ASSERT_GT(idle, 0u);
    for (const int count : {64, 200}) {
        SCOPED_TRACE(count);
        SilentCallers silent(count);
        ASSERT_EQ(silent.fds.size(), size_t(count));
        // The peer gives up after 3 s.
        expectStatus(peer(mWorld, requestHex(KVyAudioKindPing)), 0);
        // At most 32 silent callers kept; the answered ping's connection is
        // closed by the broker just after its reply, which a busy machine
        // may delay a moment.
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        size_t open = openDescriptors(mBroker->pid());
        while (open > idle + 32 && std::chrono::steady_clock::now() < settled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            open = openDescriptors(mBroker->pid());
        }
        EXPECT_LE(open, idle + 32);
        // The newest silent caller too is closed by the broker within a
        // few of its seconds.
        unsigned char byte;
        size_t size = 0;
        EXPECT_EQ(platform::ipc::receiveMessage(silent.fds.back(), &byte, 1, &size, nullptr, 10000),
                  ECONNRESET);
    }
    // The others, older, were closed with or before the newest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (openDescriptors(mBroker->pid()) != idle && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(openDescriptors(mBroker->pid()), idle);
}

TEST_F(Broker, RestartKeepsAValidRingAndRewritesTheBrokerPid) {
    mWorld.writeManifest({{KBroker, "b", testing::KTeam, false},
                          {KPython, "TavroServer", std::string(testing::KTeam), false}});
    startBroker();
    const Json first = peer(mWorld, requestHex(1), "--poke 77 -1234");
    expectMap(first);
    const pid_t firstPid = mBroker->pid();
    mBroker->stop();
    startBroker();
    const Json second = peer(mWorld, requestHex(1), "--peek 77");
    expectMap(second);
    EXPECT_NE(second["header"]["brokerPid"].toInt(), firstPid);
    EXPECT_EQ(second["sample"].toInt(), -1234);
    EXPECT_EQ(second["ino"].toInt(), first["ino"].toInt());
}

// Plants an object before the broker starts, under the name of the broker
// that broker runs (by default ours): mode, owner, version, a writer pid at
// 64 and a sample.
void plantObject(const BrokerWorld& world, mode_t mode, uint32_t version, uid_t owner,
                 uid_t broker = ::geteuid()) {
    const int fd = ::shm_open(world.shmName(broker).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, mode);
    ASSERT_EQ(::ftruncate(fd, off_t(vyAudioRoundedObjectBytes())), 0);
    auto* ring = static_cast<VyAudioSharedMemory*>(
        ::mmap(nullptr, vyAudioRoundedObjectBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ring->magic = KVyAudioMagic;
    ring->version = version;
    ring->size = uint32_t(vyAudioRoundedObjectBytes());
    ring->sampleRate = KVyAudioSampleRate;
    ring->channels = KVyAudioChannels;
    ring->capacity = KVyAudioCapacity;
    ring->writerPid = 4242;
    ring->counterB = 99;
    ring->samples[77] = 555;
    ::munmap(ring, vyAudioRoundedObjectBytes());
    if (owner != ::geteuid()) {
        ASSERT_EQ(::fchown(fd, owner, owner), 0);
    }
    ::close(fd);
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct Planted {
    const char* name;
    mode_t mode;
    uint32_t version;
    bool otherOwner;
    bool replaced;  // a new object (else the same inode)
    bool zeroed;    // planted fields gone
};

const Planted KPlanted[] = {
    {"OursAndValidIsKept", 0600, 4, false, false, false},
    {"VersionThreeIsZeroedFrom24", 0600, 3, false, false, true},
    {"WorldReadableIsReplaced", 0666, 4, false, true, true},
    {"GroupReadableIsReplaced", 0640, 4, false, true, true},
    {"AnotherUsersIsReplaced", 0600, 4, true, true, true},
};

class BrokerPlanted : public Broker, public ::testing::WithParamInterface<Planted> {};

TEST_P(BrokerPlanted, StartsOverAnObjectOnlyWhenItCanTrustIt) {
    const Planted& c = GetParam();
    if (c.otherOwner && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the object away";
    plantObject(mWorld, c.mode, c.version, c.otherOwner ? 65534 : ::geteuid());
    const ino_t planted = inodeOf(mWorld.shmPath());
    mWorld.writeManifest({{KBroker, "b", testing::KTeam, false},
                          {KPython, "TavroServer", std::string(testing::KTeam), false}});
    startBroker();
    const Json reply = peer(mWorld, requestHex(1), "--peek 77");
    expectMap(reply);
    if (c.replaced)
        EXPECT_NE(reply["ino"].toInt(), int64_t(planted));
    else
        EXPECT_EQ(reply["ino"].toInt(), int64_t(planted));
    EXPECT_EQ(reply["header"]["writerPid"].toInt(), c.zeroed ? 0 : 4242);
    EXPECT_EQ(reply["sample"].toInt(), c.zeroed ? 0 : 555);
    EXPECT_EQ(reply["header"]["magic"].toInt(), KVyAudioMagic);
    EXPECT_EQ(reply["header"]["rate"].toInt(), 48000);
    EXPECT_EQ(reply["header"]["channels"].toInt(), 1);
}

INSTANTIATE_TEST_SUITE_P(Objects, BrokerPlanted, ::testing::ValuesIn(KPlanted),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Broker, UnlinkOptionRemovesTheObjectAndOnlyAloneRunsIt) {
    ChildProgram absent({KBroker, "--unlink-shared-memory"});
    EXPECT_EQ(absent.waitExit(std::chrono::seconds(5)), 0);
    EXPECT_EQ(absent.standardError(), "");

    plantObject(mWorld, 0600, 4, ::geteuid());
    ChildProgram present({KBroker, "--unlink-shared-memory"});
    EXPECT_EQ(present.waitExit(std::chrono::seconds(5)), 0);
    EXPECT_EQ(inodeOf(mWorld.shmPath()), 0u);

    // With a second argument it is the daemon: it serves and keeps its object.
    mBroker =
        std::make_unique<ChildProgram>(std::vector<std::string>{KBroker, "--unlink-shared-memory", "x"});
    ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)));
    expectStatus(peer(mWorld, requestHex(5)), 4);
    EXPECT_NE(inodeOf(mWorld.shmPath()), 0u);
}

TEST_F(Broker, UnlinkOptionFailureExitsOne) {
    // A folder under the object's name cannot be unlinked as an object.
    ASSERT_EQ(::mkdir(mWorld.shmPath().c_str(), 0700), 0);
    ChildProgram unlink({KBroker, "--unlink-shared-memory"});
    EXPECT_EQ(unlink.waitExit(std::chrono::seconds(5)), 1);
    EXPECT_EQ(unlink.standardError(), "");
    ::rmdir(mWorld.shmPath().c_str());
}

TEST_F(Broker, SecondBrokerCannotCheckIn) {
    startBroker();
    ChildProgram second({KBroker});
    EXPECT_EQ(second.waitExit(std::chrono::seconds(5)), 1);
    EXPECT_EQ(second.standardError(),
              std::string("VyAudioBroker: bootstrap_check_in: ") + std::strerror(EADDRINUSE) + "\n");
}

TEST_F(Broker, ObjectThatCannotBeRecoveredExitsTwo) {
    ASSERT_EQ(::mkdir(mWorld.shmPath().c_str(), 0700), 0);
    ChildProgram broker({KBroker});
    EXPECT_EQ(broker.waitExit(std::chrono::seconds(5)), 2);
    const std::string line = broker.standardError();
    EXPECT_EQ(line.rfind("VyAudioBroker: shared memory recovery after ", 0), 0u) << line;
    const std::string unlinkError = std::string(": ") + std::strerror(EISDIR) + "\n";
    EXPECT_TRUE(line.size() > unlinkError.size() &&
                line.compare(line.size() - unlinkError.size(), unlinkError.size(), unlinkError) == 0)
        << line;
    ::rmdir(mWorld.shmPath().c_str());
}

// A broker of the user nobody (65534) beside objects of another account
// (this test's root): the object under the broker's own name, which it can
// neither use nor replace, ends it (exit 2) with the recovery line and who
// holds the name; one under the name every broker once shared, or under
// another person's own name, changes nothing for it.
struct HeldName {
    const char* name;
    bool own;        // the name of the broker's own ring (else the shared one)
    bool ownerOnly;  // the holder's object is 0600 (else open to everyone)
};

const HeldName KHeldNames[] = {
    {"OwnNameClosed", true, true},
    {"OwnNameOpenToEveryone", true, false},
    {"SharedName", false, true},
};

void PrintTo(const HeldName& c, std::ostream* os) {
    *os << c.name;
}

class BrokerBesideAnotherAccount : public Broker, public ::testing::WithParamInterface<HeldName> {};

TEST_P(BrokerBesideAnotherAccount, EndsSayingWhoHoldsItsNameAndIgnoresOtherNames) {
    const HeldName& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the broker as another user";
    constexpr uid_t KNobody = 65534;
    const std::string held =
        c.own ? mWorld.shmName(KNobody) : platform::ipc::sharedMemoryName(KVyAudioSharedName);
    // The holder's and the broker's objects go with the case, however it
    // ends (after the broker, which is declared later).
    struct Objects {
        std::string names[2];
        ~Objects() {
            for (const std::string& name : names)
                ::shm_unlink(name.c_str());
        }
    } objects{{held, mWorld.shmName(KNobody)}};
    const int fd = ::shm_open(held.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << held;
    ASSERT_EQ(::fchmod(fd, c.ownerOnly ? 0600 : 0666), 0);
    ::close(fd);
    // Named while the world is still this test's: once it is nobody's, its
    // files are not read on another account's behalf.
    const std::string brokers = mWorld.shmPath(KNobody);
    // The broker's world is its own; this test's root holds the object.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mWorld.folder()))
        ASSERT_EQ(::lchown(entry.path().c_str(), KNobody, KNobody), 0);
    ASSERT_EQ(::chown(mWorld.folder().c_str(), KNobody, KNobody), 0);
    ChildProgram broker({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KBroker});
    if (c.own) {
        EXPECT_EQ(broker.waitExit(std::chrono::seconds(5)), 2);
        // Not opened (refused by the system, or not trusted when open to
        // everyone) and not removed ("permission denied", as the C library
        // words a refused unlink).
        const std::string first = std::strerror(c.ownerOnly ? EACCES : EPERM);
        EXPECT_EQ(broker.standardError(), "VyAudioBroker: shared memory recovery after " + first + ": " +
                                              std::strerror(EACCES) + "; " + held +
                                              " is held by uid 0 (root)\n");
        EXPECT_NE(inodeOf("/dev/shm" + held), 0u) << "the holder's object stays";
    } else {
        // Its service folder is nobody's, which this test does not look up
        // as a service of its own: the socket is waited for by its path.
        const std::string socket = mWorld.folder() + "/services/" + KVyAudioServiceName + ".sock";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        expectStatus(peerAt(socket, requestHex(5)), 4);  // it serves, with its ring
        struct stat own {};
        ASSERT_EQ(::stat(brokers.c_str(), &own), 0);
        EXPECT_EQ(own.st_uid, KNobody);
        EXPECT_EQ(own.st_mode & 07777, 0600u);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, BrokerBesideAnotherAccount, ::testing::ValuesIn(KHeldNames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Broker, ObjectThatCannotBeSizedExitsTwo) {
    ChildProgram::Limits limits;
    limits.fileSize = 4096;
    ChildProgram broker({KBroker}, limits);
    EXPECT_EQ(broker.waitExit(std::chrono::seconds(5)), 2);
    EXPECT_EQ(broker.standardError(),
              std::string("VyAudioBroker: shared memory: ") + std::strerror(EFBIG) + "\n");
}

TEST_F(Broker, MemoryEntryFailureExitsThreeSilently) {
    // Descriptors 0-2, the service socket and the object: no room for the entry.
    ChildProgram::Limits limits;
    limits.descriptors = 5;
    ChildProgram broker({KBroker}, limits);
    EXPECT_EQ(broker.waitExit(std::chrono::seconds(5)), 3);
    EXPECT_EQ(broker.standardError(), "");
}

}  // namespace
}  // namespace Tavro
