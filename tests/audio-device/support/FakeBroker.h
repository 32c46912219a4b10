#pragma once
// A broker stand-in for the client library's tests: checks the audio
// service in, answers exactly one request with whatever the test scripts
// (any bytes, with or without a descriptor, or nothing), and removes the
// service. Also makes ring objects (memfd) with a chosen header.

#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/ipc/Ipc.h"

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {

// What the stand-in sends back.
struct ScriptedReply {
    std::vector<unsigned char> bytes;  // empty: no reply, the connection closes
    int fd = -1;                       // sent beside the bytes, then closed here
    bool silent = false;               // keep the connection open, reply nothing
};

class FakeBroker {
public:
    explicit FakeBroker(std::function<ScriptedReply(const AudioBrokerRequest&)> script)
        : mScript(std::move(script)) {
        mOk = platform::ipc::checkIn(KVyAudioServiceName, &mListen) == 0;
        if (mOk) mThread = std::thread([this] { serveOne(); });
    }
    ~FakeBroker() { finish(); }
    bool ok() const { return mOk; }
    // Waits for the one request to be answered and removes the service.
    void finish() {
        if (mThread.joinable()) mThread.join();
        if (mListen >= 0) {
            ::close(mListen);
            mListen = -1;
            std::string path;
            if (platform::ipc::servicePath(KVyAudioServiceName, &path) == 0) ::unlink(path.c_str());
        }
    }
    uint32_t receivedKind() const { return mKind; }

private:
    void serveOne() {
        int conn = -1;
        if (platform::ipc::acceptRequest(mListen, &conn) != 0) return;
        AudioBrokerRequest request{};
        size_t size = 0;
        platform::ipc::receiveMessage(conn, &request, sizeof(request), &size, nullptr, 2000);
        mKind = request.kind;
        ScriptedReply reply = mScript(request);
        if (reply.silent) {
            // Hold the connection until the client gives up (it closes
            // its end), or for longer than any reply wait.
            unsigned char sink[8];
            platform::ipc::receiveMessage(conn, sink, sizeof(sink), &size, nullptr, 10000);
        } else if (!reply.bytes.empty()) {
            platform::ipc::sendMessage(conn, reply.bytes.data(), reply.bytes.size(), reply.fd, 1000);
        }
        if (reply.fd >= 0) ::close(reply.fd);
        ::close(conn);
    }

    std::function<ScriptedReply(const AudioBrokerRequest&)> mScript;
    int mListen = -1;
    bool mOk = false;
    uint32_t mKind = ~0u;
    std::thread mThread;
};

template <typename T>
std::vector<unsigned char> bytesOf(const T& value) {
    std::vector<unsigned char> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

inline AudioBrokerStatusReply statusReply(uint32_t status) {
    AudioBrokerStatusReply reply{};
    reply.header.bits = KVyAudioStatusBits;
    reply.header.size = sizeof(reply);
    reply.header.id = KVyAudioReplyId;
    reply.status = status;
    return reply;
}

inline AudioBrokerMapReply mapReply(uint32_t ringSize) {
    AudioBrokerMapReply reply{};
    reply.header.bits = KVyAudioMapBits;
    reply.header.size = sizeof(reply);
    reply.header.id = KVyAudioReplyId;
    reply.descriptorCount = 1;
    reply.portName = 0x1103;
    reply.descriptorWord = KVyAudioPortDescriptorWord;
    reply.ringSize = ringSize;
    return reply;
}

// A ring object of bytes with the broker's header at the given version.
// The object is the test's own and closed to others (0600), as the broker's is.
inline int makeRingObject(size_t bytes, uint32_t version = KVyAudioVersion, mode_t mode = 0600) {
    const int fd = ::memfd_create("test-ring", MFD_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, mode) != 0 || ::ftruncate(fd, off_t(bytes)) != 0) return -1;
    if (bytes >= sizeof(VyAudioSharedMemory)) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        auto* ring = static_cast<VyAudioSharedMemory*>(p);
        ring->magic = KVyAudioMagic;
        ring->version = version;
        ring->size = uint32_t(bytes);
        ring->sampleRate = KVyAudioSampleRate;
        ring->channels = 1;
        ring->capacity = KVyAudioCapacity;
        ::munmap(p, bytes);
    }
    return fd;
}

// Open descriptors of this process.
inline int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
        --count;  // the directory's own descriptor
    }
    return count;
}

// Mappings of this process whose line in /proc/self/maps contains what
// (thread stacks come and go, so tests count the objects they care about).
// also, when given, must appear on the line too.
inline int mappingCount(const char* what = "test-ring", const char* also = nullptr) {
    std::ifstream maps("/proc/self/maps");
    int lines = 0;
    std::string line;
    while (std::getline(maps, line))
        if (line.find(what) != std::string::npos && (!also || line.find(also) != std::string::npos)) ++lines;
    return lines;
}

}  // namespace Tavro::testing
