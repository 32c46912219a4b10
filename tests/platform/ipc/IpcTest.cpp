// Named services over unix sockets: check-in, look-up with the listener's
// identity, messages with descriptors, time-outs and memory entries.
#include "platform/ipc/Ipc.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"
#include "tests/audio-device/support/FakeBroker.h"
#include "tests/platform/OwnWorld.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace platform;

// Each test constructs its own world folder through the fixture, and services live inside it, so
// names such as svc.test can be reused freely. The server side checks in under a name and receives
// a listening descriptor; the client side makes a reply port and connects it with a look-up, after
// which the listener can accept the other end. Calls report errno values, with 0 for success. One
// process plays both sides, and a child is forked where a second identity or address space is the
// point of the test.
class Ipc : public ::testing::Test {
protected:
    tavro_test::OwnWorld mWorld{"ipc"};
};

TEST_F(Ipc, SecondCheckInWhileServingFailsAndAStaleSocketIsReplaced) {
    int first = -1, second = -1;
    ASSERT_EQ(ipc::checkIn("svc.test", &first), 0);
    EXPECT_EQ(ipc::checkIn("svc.test", &second), EADDRINUSE);
    ::close(first);  // the socket file stays behind
    ASSERT_EQ(ipc::checkIn("svc.test", &second), 0);
    int port = -1;
    ASSERT_EQ(ipc::newReplyPort(&port), 0);
    // No accept is needed first: a connection to a unix listener completes once it is queued, so
    // one thread can act as client and server.
    EXPECT_EQ(ipc::lookUp(port, "svc.test", 1000), 0);
    ::close(port);
    ::close(second);
}

TEST_F(Ipc, LookUpOfAMissingServiceFails) {
    int port = -1;
    ASSERT_EQ(ipc::newReplyPort(&port), 0);
    EXPECT_EQ(ipc::lookUp(port, "nobody.here", 100), ENOENT);
    ::close(port);
}

TEST_F(Ipc, FolderOthersMayEnterIsRefused) {
    std::string folder;
    ASSERT_EQ(ipc::serviceFolder(&folder), 0);
    ::chmod(folder.c_str(), 0755);
    int fd = -1;
    // The folder is still our own; its mode alone causes the refusal, as the same call succeeds
    // once 0700 is back.
    EXPECT_EQ(ipc::checkIn("svc.test", &fd), EPERM);
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(ipc::checkIn("svc.test", &fd), 0);
    ::close(fd);
}

TEST_F(Ipc, ListenerOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    std::string path;
    ASSERT_EQ(ipc::servicePath("svc.other", &path), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Bound as ourselves, listening as nobody: the listener's identity is
        // taken at listen().
        const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        // Binding comes before the change of user, while the child may still enter the service
        // folder.
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(1);
        // The group goes first, because a process that has given up root may no longer change its
        // group ids.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        if (::listen(s, 4) != 0) ::_exit(3);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has returned from listen(), so the look-up meets a listening socket
    // and EPERM can only come from the identity check.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    int port = -1;
    ASSERT_EQ(ipc::newReplyPort(&port), 0);
    EXPECT_EQ(ipc::lookUp(port, "svc.other", 1000), EPERM);
    ::close(port);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Owns its descriptors, with -1 marking one not open. A test that closes one early must set it
// back to -1, or the destructor would close a number that may have been reused.
struct Pair {
    int server = -1, client = -1, listen = -1;
    ~Pair() {
        for (int fd : {server, client, listen})
            if (fd >= 0) ::close(fd);
    }
};

// The server end is filled last, so a caller that finds it at 0 or above knows the earlier steps
// ran; a failure returns early and leaves it at -1.
Pair connectPair() {
    Pair p;
    if (ipc::checkIn("svc.pair", &p.listen) != 0) return p;
    ipc::newReplyPort(&p.client);
    if (ipc::lookUp(p.client, "svc.pair", 1000) != 0) return p;
    ipc::acceptRequest(p.listen, &p.server);
    return p;
}

TEST_F(Ipc, DescriptorTravelsBesideTheMessageAndCredentialsNameThePeer) {
    Pair p = connectPair();
    ASSERT_GE(p.server, 0);
    ipc::Credentials peer;
    ASSERT_EQ(ipc::peerCredentials(p.server, &peer), 0);
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());

    const int object = Tavro::testing::makeRingObject(8192);
    ASSERT_EQ(ipc::sendMessage(p.server, "hello", 5, object, 1000), 0);
    ::close(object);
    char buffer[16];
    size_t size = 0;
    int received = -1;
    ASSERT_EQ(ipc::receiveMessage(p.client, buffer, sizeof(buffer), &size, &received, 1000), 0);
    EXPECT_EQ(size, 5u);
    ASSERT_GE(received, 0);
    // Close-on-exec belongs to a descriptor, not to the object behind it, so it has to be set anew
    // on the receiving side.
    EXPECT_EQ(::fcntl(received, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(received);
}

TEST_F(Ipc, OversizedMessageClosesItsDescriptor) {
    Pair p = connectPair();
    ASSERT_GE(p.server, 0);
    // Counted once the pair is open but before the object exists. The test closes its own copy
    // after sending, so an equal count at the end means the receiver closed the one that arrived
    // with the 64-byte message its 16-byte buffer could not hold.
    const int before = Tavro::testing::openDescriptors();
    const int object = Tavro::testing::makeRingObject(8192);
    char big[64] = {};
    ASSERT_EQ(ipc::sendMessage(p.server, big, sizeof(big), object, 1000), 0);
    ::close(object);
    char small[16];
    size_t size = 0;
    int received = -1;
    EXPECT_EQ(ipc::receiveMessage(p.client, small, sizeof(small), &size, &received, 1000), EMSGSIZE);
    EXPECT_EQ(received, -1);
    EXPECT_EQ(Tavro::testing::openDescriptors(), before);
}

TEST_F(Ipc, ReceiveTimesOutAndSeesTheEndOfStream) {
    Pair p = connectPair();
    ASSERT_GE(p.server, 0);
    char buffer[8];
    size_t size = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ipc::receiveMessage(p.client, buffer, sizeof(buffer), &size, nullptr, 150), ETIMEDOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound sits 10 ms under the 150 ms asked for to allow for rounding, and the upper
    // one leaves room for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_LT(took, std::chrono::milliseconds(600));
    ::close(p.server);
    p.server = -1;
    EXPECT_EQ(ipc::receiveMessage(p.client, buffer, sizeof(buffer), &size, nullptr, 1000), ECONNRESET);
}

TEST_F(Ipc, MemoryEntryMustBeALargeEnoughObjectAndIsNotInherited) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    void* address = nullptr;
    // A pipe is no memory object. The call takes over the descriptor even when it fails, which is
    // why the calls below can pass a new object without closing it.
    EXPECT_EQ(ipc::mapMemoryEntry(fds[0], 4096, &address), EINVAL);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
    ::close(fds[1]);
    // Mapping 8192 bytes of a 4096-byte object would succeed in mmap and then raise SIGBUS on the
    // second page, so the size has to be checked beforehand.
    EXPECT_EQ(ipc::mapMemoryEntry(Tavro::testing::makeRingObject(4096), 8192, &address), EINVAL);

    ASSERT_EQ(ipc::mapMemoryEntry(Tavro::testing::makeRingObject(8192), 8192, &address), 0);
    static_cast<char*>(address)[8191] = 1;
    const pid_t child = ::fork();
    if (child == 0) {
        // Unmapped in the child: madvise on it fails with ENOMEM.
        ::_exit(::madvise(address, 8192, MADV_NORMAL) == -1 && errno == ENOMEM ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child reports through its exit status, since a failed expectation there would not reach
    // the parent's results.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::munmap(address, 8192);
}

TEST_F(Ipc, SharedMemoryNameTakesAPrefixFromTheWorld) {
    EXPECT_EQ(ipc::sharedMemoryName("/orvane.vyaudio"), "/orvane.vyaudio");
    world::Json settings = world::Json::object();
    settings.set("sharedMemoryPrefix", "t42-a_b");
    ASSERT_TRUE(world::write(world::KWorldFile, settings));
    // The prefix goes in after the leading slash, joined by a dot.
    EXPECT_EQ(ipc::sharedMemoryName("/orvane.vyaudio"), "/t42-a_b.orvane.vyaudio");
    settings.set("sharedMemoryPrefix", "../etc");
    ASSERT_TRUE(world::write(world::KWorldFile, settings));
    // A prefix with a slash or dots in it is dropped whole, and the plain name is used.
    EXPECT_EQ(ipc::sharedMemoryName("/orvane.vyaudio"), "/orvane.vyaudio");
}

// A world folder whose name leaves a service's socket path exactly at a unix
// socket's limit serves; one byte more and every step fails at once with
// ENAMETOOLONG, and the error's text says which path and by how much.
TEST_F(Ipc, ServicePathsPastTheSocketLimitFailAtOnceNamingThePath) {
    const std::string service = "svc.test";
    const size_t fixed = std::string("/services/").size() + service.size() + std::string(".sock").size();
    for (const size_t length : {ipc::KMaxSocketPathBytes, ipc::KMaxSocketPathBytes + 1}) {
        SCOPED_TRACE(length);
        // The extra 1 is the slash before the padding. With a limit of 107, fixed is 10 + 8 + 5 =
        // 23, so a world path of 20 bytes gets 63 bytes of padding. The subtraction is unsigned:
        // the world path must not exceed 83 bytes.
        const size_t padding = length - fixed - mWorld.path().size() - 1;
        const std::string folder = mWorld.path() + "/" + std::string(padding, 'w');
        ::setenv("TAVRO_SIM_DIR", folder.c_str(), 1);
        const std::string expected = folder + "/services/" + service + ".sock";
        ASSERT_EQ(expected.size(), length);
        std::string path;
        int listenFd = -1, port = -1;
        ASSERT_EQ(ipc::newReplyPort(&port), 0);
        if (length == ipc::KMaxSocketPathBytes) {
            EXPECT_EQ(ipc::servicePath(service, &path), 0);
            ASSERT_EQ(ipc::checkIn(service, &listenFd), 0);
            EXPECT_EQ(ipc::lookUp(port, service, 1000), 0);
            ::close(listenFd);
        } else {
            EXPECT_EQ(ipc::servicePath(service, &path), ENAMETOOLONG);
            EXPECT_EQ(ipc::checkIn(service, &listenFd), ENAMETOOLONG);
            // The length is judged before existence, otherwise this would be ENOENT.
            EXPECT_EQ(ipc::lookUp(port, service, 1000), ENAMETOOLONG);
            EXPECT_EQ(ipc::errorText(ENAMETOOLONG, service),
                      "File name too long: the socket path is 108 bytes, 1 more than a unix socket's address "
                      "holds (107): " +
                          expected);
        }
        // The path is filled in on failure too, so it is checked in both rounds.
        EXPECT_EQ(path, expected);
        ::close(port);
    }
    ::setenv("TAVRO_SIM_DIR", mWorld.path().c_str(), 1);
    EXPECT_EQ(ipc::errorText(ENOENT, service), "No such file or directory");
}

TEST(IpcTexts, KernelReturnTexts) {
    EXPECT_STREQ(ipc::kernReturnText(4), "(os/kern) invalid argument");
    EXPECT_STREQ(ipc::kernReturnText(8), "(os/kern) no access");
    EXPECT_STREQ(ipc::kernReturnText(99), "(os/kern) unknown error");
    // Probing with kill(0, 0) would address the caller's own process group and succeed, so 0 needs
    // its own answer.
    EXPECT_FALSE(ipc::processExists(0));
    EXPECT_TRUE(ipc::processExists(::getpid()));
}

}  // namespace
