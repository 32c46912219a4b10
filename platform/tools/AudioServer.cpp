// coreaudiod: the audio server's stand-in. Hosts every HAL plug-in bundle
// installed in the simulated system root
// (/Library/Audio/Plug-Ins/HAL/<name>.driver/Contents/MacOS/<CFBundleExecutable>),
// so their devices are listed in the audio world while it runs, and hands
// their input to recording programs over the audio server service
// (platform/audio/plugin/AudioServerLink.h): each connection is one client of
// the plug-in, whose IO cycles run on the host clock until it hangs up. Ends
// on SIGTERM or when the world's folder goes away. launchctl starts it as the
// job "com.apple.audio.coreaudiod"; restarting that job reloads the plug-ins.
#include "platform/audio/plugin/AudioServerLink.h"
#include "platform/audio/plugin/PlugInHost.h"
#include "platform/ipc/Ipc.h"
#include "platform/sys/AudioThread.h"
#include "platform/tools/ToolSupport.h"
#include "platform/world/World.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/sockios.h>
#include <list>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace plugin = platform::audio::plugin;

std::atomic<bool> gStop{false};

void onTerm(int) {
    gStop = true;
}

constexpr int KRequestWaitMs = 1000;
constexpr int KPollMs = 100;
// Connections of one user at once, each a thread and, while it records, one
// of the plug-in's 64 clients.
constexpr size_t KMaxClientsPerUser = 16;
// Refused connections kept open until their request has come (at most
// KRequestWaitMs), oldest closed first beyond this many.
constexpr size_t KMaxRefused = 64;

int64_t nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Bytes sent on connection that its reader has not taken yet.
int unread(int connection) {
    int queued = 0;
    return ::ioctl(connection, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// Follows whether a client takes its cycles: it took something when the
// bytes it has not read went down since the last send, or none are left.
class ReadWatch {
public:
    explicit ReadWatch(int connection) : mConnection(connection), mTaken(nowMs()) {}
    // Before each send: whether the client has taken nothing for
    // KIdleClientMs.
    bool idle() {
        const int queued = unread(mConnection);
        const int64_t now = nowMs();
        if (queued == 0 || queued < mAfterSend) mTaken = now;
        return now - mTaken >= plugin::KIdleClientMs;
    }
    void sent() { mAfterSend = unread(mConnection); }

private:
    const int mConnection;
    int64_t mTaken;  // monotonic ms
    int mAfterSend = 0;
};

// One recording program: its connection and the thread that runs its IO.
struct Client {
    int connection = -1;
    uid_t user = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread thread;
};

void answer(int connection, int status, const std::string& text) {
    plugin::RecordReply reply;
    reply.status = status;
    std::strncpy(reply.text, text.c_str(), sizeof(reply.text) - 1);
    (void)!::send(connection, &reply, sizeof(reply), MSG_NOSIGNAL);
}

// Serves one connection: the request, then the client's IO cycles until it
// hangs up or the server stops.
void serve(plugin::PlugInHost* host, uint32_t clientId, Client* client) {
    const int connection = client->connection;
    plugin::RecordRequest request;
    size_t size = 0;
    if (platform::ipc::receiveMessage(connection, &request, sizeof(request), &size, nullptr,
                                      KRequestWaitMs) != 0 ||
        size != sizeof(request) || request.magic != plugin::KRecordMagic ||
        request.version != plugin::KRecordVersion) {
        // A program that only looked whether the server answers hangs up here.
        client->done = true;
        return;
    }
    request.uid[sizeof(request.uid) - 1] = '\0';
    if (request.uid[0] == '\0') {
        // Only asking whether the server answers.
        answer(connection, 0, "");
        client->done = true;
        return;
    }
    if (!host || std::strcmp(request.uid, plugin::KHostedDeviceUid) != 0) {
        answer(connection, ENODEV, std::string("no device ") + request.uid);
        client->done = true;
        return;
    }
    if (host->addClient(plugin::KHostedDevice, clientId) != plugin::KNoError ||
        host->startIO(plugin::KHostedDevice, clientId) != plugin::KNoError) {
        host->removeClient(plugin::KHostedDevice, clientId);
        answer(connection, EBUSY, "the device takes no more clients");
        client->done = true;
        return;
    }
    answer(connection, 0, "");
    ReadWatch watch(connection);
    // The client's IO cycles run real-time where the system allows,
    // watched once per cycle.
    platform::sys::RealTimeWatch realTime("coreaudiod: the IO cycles of client " + std::to_string(clientId));
    realTime.raise();
    host->run(
        plugin::KHostedDevice, plugin::KHostedStream, clientId, 0,
        [&](const float* samples, uint32_t frames) {
            realTime.tick();
            if (watch.idle()) {
                std::fprintf(stderr, "coreaudiod: client %u took nothing for %d ms; hung up\n", clientId,
                             plugin::KIdleClientMs);
                client->stop = true;
                return;
            }
            const ssize_t sent =
                ::send(connection, samples, size_t(frames) * sizeof(float), MSG_NOSIGNAL | MSG_DONTWAIT);
            // A full socket drops the cycle (the program fell behind); any
            // other failure is the program gone.
            if (sent < 0 && errno != EAGAIN && errno != EINTR) client->stop = true;
            watch.sent();
        },
        &client->stop);
    host->stopIO(plugin::KHostedDevice, clientId);
    host->removeClient(plugin::KHostedDevice, clientId);
    client->done = true;
}

void endClient(Client& client) {
    client.stop = true;
    ::shutdown(client.connection, SHUT_RDWR);
    if (client.thread.joinable()) client.thread.join();
    ::close(client.connection);
}

// A connection answered with a refusal, held open until its request has
// come: closed before the client has sent it, the client's send would fail
// and it would never read why it was refused.
struct Refused {
    int connection;
    int64_t deadline;  // monotonic ms
};

// Takes the request a refused connection sent (one left unread would make
// the close reset the connection, and the client would not read why), then
// closes it.
void closeRefused(int connection) {
    plugin::RecordRequest request;
    (void)!::recv(connection, &request, sizeof(request), MSG_DONTWAIT);
    ::close(connection);
}

// Takes the next connection, unless its user already holds
// KMaxClientsPerUser: that one is answered with a refusal and closed once
// its request has come.
void acceptClient(int listenFd, plugin::PlugInHost* host, uint32_t* nextClient, std::list<Client>* clients,
                  std::vector<Refused>* refused) {
    int connection = -1;
    if (platform::ipc::acceptRequest(listenFd, &connection) != 0) return;
    platform::ipc::Credentials peer;
    if (platform::ipc::peerCredentials(connection, &peer) != 0) {
        ::close(connection);
        return;
    }
    size_t held = 0;
    for (const Client& other : *clients)
        held += other.user == peer.uid && !other.done;
    if (held >= KMaxClientsPerUser) {
        answer(connection, EBUSY, "too many recordings of one user");
        pollfd p{connection, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            closeRefused(connection);
            return;
        }
        if (refused->size() == KMaxRefused) {
            closeRefused(refused->front().connection);
            refused->erase(refused->begin());
        }
        refused->push_back({connection, nowMs() + KRequestWaitMs});
        return;
    }
    Client& client = clients->emplace_back();
    client.connection = connection;
    client.user = peer.uid;
    client.thread = std::thread(serve, host, (*nextClient)++, &client);
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    using namespace platform;
    if (tools::refuseRealRoot("coreaudiod")) return 1;
    struct sigaction action {};
    action.sa_handler = onTerm;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    const std::string folder = world::folder();
    std::vector<std::unique_ptr<audio::plugin::PlugInHost>> hosts;
    std::error_code code;
    const fs::path plugIns = tools::insideRoot("/Library/Audio/Plug-Ins/HAL");
    for (const auto& entry : fs::directory_iterator(plugIns, code)) {
        if (entry.path().extension() != ".driver") continue;
        const auto info = tools::plistStrings((entry.path() / "Contents/Info.plist").string());
        const auto executable = info.find("CFBundleExecutable");
        if (executable == info.end()) {
            std::fprintf(stderr, "coreaudiod: %s: no CFBundleExecutable\n", entry.path().c_str());
            continue;
        }
        auto host = std::make_unique<audio::plugin::PlugInHost>();
        std::string error;
        const fs::path module = entry.path() / "Contents/MacOS" / executable->second;
        if (!host->load(module.string(), &error)) {
            std::fprintf(stderr, "coreaudiod: %s: %s\n", module.c_str(), error.c_str());
            continue;
        }
        std::printf("coreaudiod: loaded %s\n", entry.path().filename().c_str());
        std::fflush(stdout);
        hosts.push_back(std::move(host));
    }

    int listenFd = -1;
    if (const int err = ipc::checkIn(plugin::KAudioServerService, &listenFd)) {
        std::fprintf(stderr, "coreaudiod: cannot serve %s: %s\n", plugin::KAudioServerService,
                     ipc::errorText(err, plugin::KAudioServerService).c_str());
        // No socket can ever be made at a path too long for one: no program
        // could record from this server, so it does not stay.
        if (err == ENAMETOOLONG) return 1;
        listenFd = -1;
    }
    std::list<Client> clients;
    std::vector<Refused> refused;
    refused.reserve(KMaxRefused);
    std::vector<pollfd> polls;
    polls.reserve(KMaxRefused + 1);
    uint32_t nextClient = 1;
    while (!gStop && !tools::folderGone(folder)) {
        if (listenFd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(KPollMs));
            continue;
        }
        polls.clear();
        polls.push_back({listenFd, POLLIN, 0});
        for (const Refused& r : refused)
            polls.push_back({r.connection, POLLIN, 0});
        if (::poll(polls.data(), polls.size(), KPollMs) < 0)
            for (pollfd& p : polls)
                p.revents = 0;
        // Refused connections whose request came (or whose client left), or
        // whose wait is over, before any new one is taken.
        const int64_t now = nowMs();
        size_t kept = 0;
        for (size_t i = 0; i < refused.size(); ++i) {
            if (polls[i + 1].revents != 0 || now >= refused[i].deadline)
                closeRefused(refused[i].connection);
            else
                refused[kept++] = refused[i];
        }
        refused.resize(kept);
        if (polls[0].revents != 0) {
            audio::plugin::PlugInHost* host = hosts.empty() ? nullptr : hosts.front().get();
            acceptClient(listenFd, host, &nextClient, &clients, &refused);
        }
        for (auto it = clients.begin(); it != clients.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            endClient(*it);
            it = clients.erase(it);
        }
    }
    for (Client& client : clients)
        endClient(client);
    for (const Refused& r : refused)
        ::close(r.connection);
    if (listenFd >= 0) ::close(listenFd);
    // Without its world there is no device list to take ours out of, and
    // writing one would make the folder again.
    if (tools::folderGone(folder)) std::_Exit(0);
    return 0;
}
