// The ALSA external PCM "orvane", so that
// `arecord -D orvane -f FLOAT_LE -r 48000 -c 1` records "Orvane Microphone".
// Capture only; 48 kHz mono Float32. Two forms:
//
//   pcm.orvane { type orvane server "/path/com.apple.audio.audiohald.sock" }
//     records from the audio server stand-in that hosts the installed
//     plug-in, as applications on the Mac do (the microphone package's
//     installation writes this form into ~/.asoundrc);
//   pcm.orvane { type orvane module "/path/TavroRemoteMic.so" }
//     hosts the plug-in in the recording process itself, which the broker
//     then has to admit as the audio server.
// Both need pcm_type.orvane { lib "/path/libasound_module_pcm_orvane.so" }.
//
// Every wait on the audio server is bounded: the open asks it whether it
// answers and fails after KServerAnswerMs with a line naming its socket, the
// start waits as long for its answer, and a running stream whose cycles stop
// for KStallMs (or whose server hangs up) ends: the PCM is disconnected and
// its read fails with a line saying why.
//
// Threads: ALSA calls the callbacks on the application's thread; while the
// stream runs, one thread of ours runs the plug-in's IO cycles on the host
// clock (or receives the audio server's cycles) into a single-producer
// single-consumer FIFO and wakes poll through an eventfd.
#include "platform/audio/plugin/AudioServerLink.h"
#include "platform/audio/plugin/PlugInHost.h"
#include "platform/sys/AudioThread.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace plugin = platform::audio::plugin;

constexpr AudioObjectID KDevice = 2;
constexpr AudioObjectID KStream = 3;
// Frames held between the plug-in's IO cycles and the reader: about 2.7 s at
// 48 kHz, more than the largest buffer a client may ask for.
constexpr size_t KFifoFrames = 1 << 17;
constexpr unsigned KMaxBufferBytes = 48000 * 4 * 2;
// How long the audio server gets to answer the open and to start a client's
// IO, each time from the connect on.
constexpr int KServerAnswerMs = 2000;
// A running stream that receives no cycle for this long has stalled (the
// server sends one every 512 frames, about 11 ms).
constexpr int KStallMs = 1000;

// Why a stream from the audio server ended.
enum class Ending { None, HungUp, Stalled };

// One client of the plug-in per open PCM of this process.
std::atomic<uint32_t> gNextClient{1};

// The single plug-in host of this process, made at the first open and let go
// (unlisting the device) when the last PCM closes; ALSA opens and closes on
// the application's thread. The module itself stays loaded.
plugin::PlugInHost* gHost = nullptr;
std::string gLoadedFrom;
int gOpenPcms = 0;

plugin::PlugInHost* processHost(const std::string& module, std::string* error) {
    plugin::PlugInHost*& host = gHost;
    std::string& loadedFrom = gLoadedFrom;
    if (host) {
        if (module != loadedFrom) {
            *error = "orvane: another plug-in module is already loaded: " + loadedFrom;
            return nullptr;
        }
        return host;
    }
    auto fresh = std::make_unique<plugin::PlugInHost>();
    if (!fresh->load(module, error)) return nullptr;
    loadedFrom = module;
    host = fresh.release();
    return host;
}

struct Orvane {
    snd_pcm_ioplug_t io{};
    plugin::PlugInHost* host = nullptr;        // hosted here, or
    std::string server;                        // the audio server's socket
    int connection = -1;                       // to the server while running
    std::atomic<Ending> ending{Ending::None};  // set by the receiving thread
    bool disconnected = false;                 // the application was told
    uint32_t client = 0;
    int wake = -1;
    std::vector<float> fifo = std::vector<float>(KFifoFrames);
    std::atomic<uint64_t> produced{0};
    uint64_t consumed = 0;
    std::atomic<bool> stopping{false};
    std::thread cycles;
    bool started = false;

    void stopCycles() {
        if (!cycles.joinable()) return;
        stopping.store(true);
        if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
        cycles.join();
        stopping.store(false);
        if (connection >= 0) ::close(connection);
        connection = -1;
    }

    // Hands n samples to the reader.
    void deliver(const float* samples, uint32_t n) {
        const uint64_t at = produced.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < n; ++i)
            fifo[(at + i) & (KFifoFrames - 1)] = samples[i];
        produced.store(at + n, std::memory_order_release);
        wakeReader();
    }

    void wakeReader() {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof(one));
    }
};

Orvane* self(snd_pcm_ioplug_t* io) {
    return static_cast<Orvane*>(io->private_data);
}

// Receives the audio server's cycles until it or we hang up, or until none
// has come for KStallMs.
void receiveCycles(Orvane* o) {
    float cycle[plugin::KCycleFrames];
    while (!o->stopping.load()) {
        pollfd p{o->connection, POLLIN, 0};
        const int ready = ::poll(&p, 1, KStallMs);
        if (ready < 0 && errno == EINTR) continue;
        const ssize_t n = ready > 0 ? ::recv(o->connection, cycle, sizeof(cycle), MSG_DONTWAIT) : -1;
        if (n > 0) {
            o->deliver(cycle, uint32_t(size_t(n) / sizeof(float)));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (!o->stopping.load()) {
            o->ending.store(ready == 0 ? Ending::Stalled : Ending::HungUp);
            o->wakeReader();
        }
        return;
    }
}

// Once a stream from the audio server has ended: disconnects the PCM, so
// that its reads fail at once (what came last and was not read yet is
// dropped: an application waiting for a whole period would wait for ever),
// and says why, once. True when the PCM is disconnected. Called on the
// application's thread.
bool endIfEnded(Orvane* o) {
    const Ending ending = o->ending.load();
    if (ending == Ending::None) return false;
    if (!o->disconnected) {
        o->disconnected = true;
        snd_pcm_ioplug_set_state(&o->io, SND_PCM_STATE_DISCONNECTED);
        if (ending == Ending::Stalled)
            SNDERR("orvane: the audio server at %s sent nothing for %d ms", o->server.c_str(), KStallMs);
        else
            SNDERR("orvane: the audio server at %s hung up", o->server.c_str());
    }
    // Poll keeps reporting until the application stops.
    o->wakeReader();
    return true;
}

int orvaneStart(snd_pcm_ioplug_t* io) {
    Orvane* o = self(io);
    if (o->started) return 0;
    if (o->host) {
        if (o->host->startIO(KDevice, o->client) != plugin::KNoError) return -EIO;
        o->cycles = std::thread([o] {
            // The IO cycles run real-time where the system allows, as an
            // audio server's IO thread does, watched once per cycle.
            platform::sys::RealTimeWatch watch("orvane: the IO cycles of client " +
                                               std::to_string(o->client));
            watch.raise();
            o->host->run(
                KDevice, KStream, o->client, 0,
                [o, &watch](const float* samples, uint32_t n) {
                    watch.tick();
                    o->deliver(samples, n);
                },
                &o->stopping);
        });
    } else {
        std::string error;
        o->connection = plugin::startRecording(o->server, plugin::KHostedDeviceUid, KServerAnswerMs, &error);
        if (o->connection < 0) {
            SNDERR("orvane: %s", error.c_str());
            return -EIO;
        }
        o->ending.store(Ending::None);
        o->disconnected = false;
        o->cycles = std::thread(receiveCycles, o);
    }
    o->started = true;
    return 0;
}

int orvaneStop(snd_pcm_ioplug_t* io) {
    Orvane* o = self(io);
    o->stopCycles();
    if (o->started && o->host) o->host->stopIO(KDevice, o->client);
    o->started = false;
    return 0;
}

snd_pcm_sframes_t orvanePointer(snd_pcm_ioplug_t* io) {
    Orvane* o = self(io);
    uint64_t drained;
    while (::read(o->wake, &drained, sizeof(drained)) > 0) {
    }
    const uint64_t produced = o->produced.load(std::memory_order_acquire);
    // More than a buffer unread: the application fell behind.
    if (produced - o->consumed > io->buffer_size) return -EPIPE;
    // The audio server went away or stalled: nothing more will come.
    endIfEnded(o);
    return snd_pcm_sframes_t(produced % io->buffer_size);
}

int orvanePollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfds, unsigned int nfds, unsigned short* revents) {
    if (nfds != 1) return -EINVAL;
    *revents = endIfEnded(self(io)) ? POLLERR : pfds[0].revents;
    return 0;
}

snd_pcm_sframes_t orvaneTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                 snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Orvane* o = self(io);
    const snd_pcm_channel_area_t& area = areas[0];
    char* base = static_cast<char*>(area.addr) + (area.first + offset * area.step) / 8;
    const uint64_t produced = o->produced.load(std::memory_order_acquire);
    const uint64_t available = produced - o->consumed;
    const snd_pcm_uframes_t take = size < available ? size : snd_pcm_uframes_t(available);
    for (snd_pcm_uframes_t i = 0; i < take; ++i) {
        const float s = o->fifo[(o->consumed + i) & (KFifoFrames - 1)];
        std::memcpy(base + i * (area.step / 8), &s, sizeof(s));
    }
    o->consumed += take;
    return snd_pcm_sframes_t(take);
}

int orvanePrepare(snd_pcm_ioplug_t* io) {
    Orvane* o = self(io);
    orvaneStop(io);
    o->produced.store(0);
    o->consumed = 0;
    uint64_t drained;
    while (::read(o->wake, &drained, sizeof(drained)) > 0) {
    }
    return 0;
}

int orvaneClose(snd_pcm_ioplug_t* io) {
    Orvane* o = self(io);
    orvaneStop(io);
    if (o->wake >= 0) ::close(o->wake);
    if (o->host) {
        o->host->removeClient(KDevice, o->client);
        if (--gOpenPcms == 0) {
            delete gHost;
            gHost = nullptr;
        }
    }
    delete o;
    return 0;
}

const snd_pcm_ioplug_callback_t KCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = orvaneStart;
    c.stop = orvaneStop;
    c.pointer = orvanePointer;
    c.poll_revents = orvanePollRevents;
    c.transfer = orvaneTransfer;
    c.prepare = orvanePrepare;
    c.close = orvaneClose;
    return c;
}();

// The device's own format, and what ALSA's converters need of it: they
// reach their slave through mmap access, which ALSA emulates over the
// transfer callback.
int constrain(snd_pcm_ioplug_t* io) {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_FLOAT_LE};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access);
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 48000, 48000);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 128 * 4, 48000 * 4);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 1024 * 4, KMaxBufferBytes);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    return err;
}

}  // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(orvane) {
    (void)root;
    std::string module, server;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(entry, &id) < 0) continue;
        if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0)
            continue;
        if (std::strcmp(id, "module") == 0 || std::strcmp(id, "server") == 0) {
            const char* value;
            if (snd_config_get_string(entry, &value) < 0) {
                SNDERR("orvane: %s must be a string", id);
                return -EINVAL;
            }
            (id[0] == 'm' ? module : server) = value;
            continue;
        }
        SNDERR("orvane: unknown field %s", id);
        return -EINVAL;
    }
    if (module.empty() == server.empty()) {
        SNDERR(
            "orvane: give either server (the audio server's socket) or module (the path of "
            "TavroRemoteMic.so)");
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_CAPTURE) {
        SNDERR("orvane: capture only");
        return -EINVAL;
    }
    std::string error;
    plugin::PlugInHost* host = nullptr;
    if (!module.empty()) {
        host = processHost(module, &error);
        if (!host) {
            SNDERR("%s", error.c_str());
            return -ENODEV;
        }
        ++gOpenPcms;
    } else if (!plugin::audioServerAnswers(server, KServerAnswerMs, &error)) {
        // Orvane Microphone is not installed, or its audio server is not
        // running: say so at open rather than wait for samples.
        SNDERR("orvane: %s", error.c_str());
        return -ENODEV;
    }
    auto* o = new Orvane;
    o->host = host;
    o->server = server;
    o->client = gNextClient.fetch_add(1);
    o->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (o->wake < 0 || (host && host->addClient(KDevice, o->client) != plugin::KNoError)) {
        if (o->wake >= 0) ::close(o->wake);
        o->wake = -1;
        o->io.private_data = o;
        orvaneClose(&o->io);
        SNDERR("orvane: no client slot");
        return -EBUSY;
    }
    o->io.version = SND_PCM_IOPLUG_VERSION;
    o->io.name = "Orvane Microphone";
    o->io.callback = &KCallbacks;
    o->io.private_data = o;
    o->io.poll_fd = o->wake;
    o->io.poll_events = POLLIN;
    o->io.mmap_rw = 0;
    int err = snd_pcm_ioplug_create(&o->io, name, stream, mode);
    if (err < 0) {
        orvaneClose(&o->io);
        return err;
    }
    err = constrain(&o->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&o->io);
        return err;
    }
    *pcmp = o->io.pcm;
    return 0;
}

// The version symbol ALSA checks beside the open function.
extern "C" {
SND_PCM_PLUGIN_SYMBOL(orvane);
}
