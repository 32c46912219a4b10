// A stand-in for TavroCaptureService that does, on purpose, what the real
// service never does, so that the engine's supervision of it can be tested.
// It is started by the engine like the real one (eight arguments and maybe
// "-D id"), through a small wrapper script that puts its script first:
//
//   FakeCaptureService <words> <socket> <segment> <vc> <hide> <backend> <fps> <osd> <scale> [-D id]
//
// <words> is a comma-separated list (or "-" for none):
//   noconnect        never connect; wait to be killed
//   impostor         first let a forked child connect (which claims the
//                    person stopped sharing), then connect itself
//   publish          publish a frame of the requested size every 20 ms (value
//                    = sequence) and send FramePublished
//   publish-cgds     the same, only when the backend argument is "cgds"
//   once             publish a single frame at start-up, then nothing
//   heartbeat        send GrabCount every 500 ms
//   ignore-shutdown  stay on after Shutdown and end of file
//   ack-old          answer NewSegment N with SegmentMapped N - 1
//   segfail          answer NewSegment with SegmentFailed (and drop the segment)
//   split            send every message one byte at a time
//   coalesce         send each FramePublished together with a GrabCount and
//                    a StreamRestarted in one write
//   fail-once=PATH   after the fifth frame, unless PATH exists: create it and
//                    send SegmentFailed, then carry on as if nothing happened
//
// Without ignore-shutdown it ends on Shutdown or end of file. Every line it
// prints starts with "fake service: ".
#include "shared/CaptureMsg.h"
#include "shared/FrameShm.h"
#include "tests/support/FramePublisher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Tavro;

namespace {

std::set<std::string> gWords;
std::string gFailOnce;  // marker file of fail-once
int gSocket = -1;
FrameShm::Producer gProducer;
uint8_t* gBase = nullptr;
uint64_t gLength = 0;
std::string gSegmentName;

bool has(const char* word) {
    return gWords.count(word) != 0;
}

void say(const std::string& line) {
    const std::string text = "fake service: " + line + "\n";
    ssize_t ignored = ::write(1, text.data(), text.size());
    (void)ignored;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Blocking send of bytes, one at a time when splitting.
void sendBytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t step = has("split") ? 1 : size;
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(gSocket, bytes + sent, std::min(step, size - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += size_t(n);
        if (step == 1 && sent < size) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void sendMsg(uint32_t kind, uint32_t value) {
    const CaptureMsg msg{kind, value};
    sendBytes(&msg, sizeof msg);
}

void unmapSegment() {
    gProducer.detach();
    if (gBase) ::munmap(gBase, gLength);
    gBase = nullptr;
    gLength = 0;
}

bool mapSegment(const std::string& name) {
    unmapSegment();
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || uint64_t(info.st_size) < FrameShm::KDataOffset) {
        ::close(fd);
        return false;
    }
    void* base = ::mmap(nullptr, size_t(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) return false;
    gBase = static_cast<uint8_t*>(base);
    gLength = uint64_t(info.st_size);
    const FrameShm::Header& h = reinterpret_cast<FrameShm::Layout*>(gBase)->header;
    gProducer.attach(gBase, h.slotBytes, h.dataOffset);
    gSegmentName = name;
    return true;
}

void publish() {
    if (!gProducer.attached()) return;
    const FrameShm::Request& q = gProducer.segment()->request;
    test::TestFrame frame;
    frame.width = q.width ? q.width : 64;
    frame.height = q.height ? q.height : 48;
    frame.pixels = FrameShm::pixelsFromCode(q.pixels);
    const uint8_t value = uint8_t(gProducer.sequence() + 1);
    if (test::publishTestFrame(gProducer, frame, test::solidRows(value, frame.pixels)) < 0) return;
    const uint32_t seq = uint32_t(gProducer.sequence());
    if (has("coalesce")) {
        const CaptureMsg three[3] = {{CaptureMsg::KGrabCount, seq},
                                     {CaptureMsg::KFramePublished, seq},
                                     {CaptureMsg::KStreamRestarted, 0}};
        sendBytes(three, sizeof three);
    } else {
        sendMsg(CaptureMsg::KFramePublished, seq);
    }
}

bool connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    gSocket = fd;
    return true;
}

// A child that connects first and pretends to be the service.
void impostor(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        if (connectTo(path)) {
            sendMsg(CaptureMsg::KUserStopped, 0);
            const char c = 1;
            ssize_t ignored = ::write(ready[1], &c, 1);
            (void)ignored;
            char sink[64];
            while (::read(gSocket, sink, sizeof sink) > 0) {
            }
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ssize_t ignored = ::read(ready[0], &c, 1);
    (void)ignored;
    ::close(ready[0]);
    say("impostor connected");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 10) {
        std::fprintf(stderr, "fake service: needs a script and eight arguments\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::stringstream words(argv[1]);
    for (std::string word; std::getline(words, word, ',');) {
        if (word.rfind("fail-once=", 0) == 0) gFailOnce = word.substr(10);
        gWords.insert(word);
    }
    const std::string socketPath = argv[2];
    const std::string backend = argv[6];
    const bool publishing = has("publish") || (has("publish-cgds") && backend == "cgds");
    say(std::string("started, backend ") + backend);

    if (has("noconnect")) {
        for (;;)
            ::pause();
    }
    if (has("impostor")) impostor(socketPath);
    for (int attempt = 0; !connectTo(socketPath); ++attempt) {
        if (attempt > 100) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!mapSegment(argv[3])) {
        std::fprintf(stderr, "fake service: cannot map %s\n", argv[3]);
        return 1;
    }
    sendMsg(CaptureMsg::KSegmentMapped, reinterpret_cast<FrameShm::Layout*>(gBase)->header.generation);
    if (has("once")) publish();

    CaptureMsgReader reader;
    int64_t lastBeat = nowMs() - 500;
    int64_t lastFrame = 0;
    bool open = true;
    for (;;) {
        pollfd p{open ? gSocket : -1, POLLIN, 0};
        ::poll(&p, 1, 5);
        if (has("heartbeat") && nowMs() - lastBeat >= 500) {
            lastBeat = nowMs();
            sendMsg(CaptureMsg::KGrabCount, uint32_t(gProducer.sequence()));
        }
        if (publishing && nowMs() - lastFrame >= 20) {
            lastFrame = nowMs();
            publish();
            if (!gFailOnce.empty() && gProducer.sequence() >= 5 && ::access(gFailOnce.c_str(), F_OK) != 0) {
                const int marker = ::open(gFailOnce.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                if (marker >= 0) ::close(marker);
                say("SegmentFailed");
                sendMsg(CaptureMsg::KSegmentFailed, 0);
            }
        }
        if (!open) continue;
        CaptureMsg msg;
        for (;;) {
            const CaptureMsgReader::Result r = reader.next(gSocket, &msg);
            if (r == CaptureMsgReader::Result::WouldBlock) break;
            if (r != CaptureMsgReader::Result::Message) {
                say("end of file");
                if (!has("ignore-shutdown")) return 0;
                open = false;
                break;
            }
            if (msg.kind == CaptureMsg::KShutdown) {
                say("Shutdown");
                if (!has("ignore-shutdown")) return 0;
            } else if (msg.kind == CaptureMsg::KRestartStream) {
                say("RestartStream");
                sendMsg(CaptureMsg::KStreamRestarted, 0);
            } else if (msg.kind == CaptureMsg::KNewSegment) {
                const std::string name = FrameShm::nameForGeneration(gSegmentName, msg.value);
                say("NewSegment " + std::to_string(msg.value));
                if (has("segfail")) {
                    unmapSegment();
                    sendMsg(CaptureMsg::KSegmentFailed, 0);
                } else if (has("ack-old")) {
                    sendMsg(CaptureMsg::KSegmentMapped, msg.value - 1);
                } else if (mapSegment(name)) {
                    sendMsg(CaptureMsg::KSegmentMapped, msg.value);
                } else {
                    sendMsg(CaptureMsg::KSegmentFailed, 0);
                }
            }
        }
    }
}
