// tablet-client: plays the tablet's part against a running engine, for a
// person at a terminal and for the tests. It connects over TCP as the
// tablet's own client does (ClientInit of the tablet, the extension
// envelope on), follows what the engine sends and says how many frames came,
// and does what it is asked, in the order given: clicks, typing, and
// streaming a WAV file as the tablet's microphone.
#include "tools/tablet-client/MicStream.h"
#include "tools/tablet-client/ServerFollower.h"
#include "tools/tablet-client/TabletLink.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tavro::tablet {
namespace {

using namespace std::chrono_literals;

constexpr int KTimeoutMs = 10000;
constexpr auto KAnswer = 10s;  // the engine's answers to the microphone's steps
// Encodings asked for: ZRLE, raw, the desktop size, the extension envelope.
const std::vector<int32_t> KEncodings{16, 0, -223, TabletLink::KExtensions};
// Audio status states and the fault of a microphone that cannot open.
constexpr uint8_t KStarted = 3;
constexpr uint8_t KUnavailable = 3;
constexpr auto KRetry = 500ms;  // between starts the engine refused for that

constexpr const char* KUsage =
    "Usage: tablet-client [options] HOST:PORT\n"
    "\n"
    "Plays the tablet's part against a running engine (TavroServer): connects as the\n"
    "tablet's client does, reports the frames it receives, and does what the options\n"
    "ask, in the order given. Without an action it stays connected until interrupted.\n"
    "\n"
    "  --mic FILE.wav   stream the file as the tablet's microphone, in real time\n"
    "                   (16, 24 or 32-bit PCM or 32-bit float WAV at 8, 12, 16, 24\n"
    "                   or 48 kHz; channels are mixed to one)\n"
    "  --type TEXT      type TEXT, key by key, with Shift where a US keyboard\n"
    "                   needs it (a line end is Return)\n"
    "  --click X,Y      click the left button at X,Y of the engine's picture\n"
    "  --seconds N      stay connected N seconds after the actions (default 1, or\n"
    "                   until interrupted when no action is given)\n"
    "  --help           show this text\n";

struct Action {
    enum Kind { Mic, Type, Click } kind;
    std::string text;
    uint16_t x = 0, y = 0;
    std::shared_ptr<MicStream> mic;  // the file of a Mic action, read before connecting
};

struct Options {
    std::string host;
    uint16_t port = 0;
    std::vector<Action> actions;
    int seconds = -1;  // -1: the default
};

std::atomic<bool> gInterrupted{false};

void onSignal(int) {
    gInterrupted = true;
}

void say(const std::string& line) {
    std::printf("tablet-client: %s\n", line.c_str());
    std::fflush(stdout);
}

bool failWith(const std::string& line) {
    std::fprintf(stderr, "tablet-client: %s\n", line.c_str());
    return false;
}

bool parseNumber(const std::string& text, long low, long high, long* out) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

// 0: go on; 1: --help given; -1: a mistake (said on standard error).
int parseOptions(int argc, char** argv, Options* o) {
    std::vector<std::string> target;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--help" || arg == "-h") return 1;
        if ((arg == "--mic" || arg == "--type" || arg == "--click" || arg == "--seconds") && !more) {
            failWith(arg + " needs a value");
            return -1;
        }
        if (arg == "--mic") {
            o->actions.push_back({Action::Mic, argv[++i]});
        } else if (arg == "--type") {
            o->actions.push_back({Action::Type, argv[++i]});
        } else if (arg == "--click") {
            const std::string at = argv[++i];
            const size_t comma = at.find(',');
            long x = 0, y = 0;
            if (comma == std::string::npos || !parseNumber(at.substr(0, comma), 0, 65535, &x) ||
                !parseNumber(at.substr(comma + 1), 0, 65535, &y)) {
                failWith("--click wants X,Y in pixels, not \"" + at + "\"");
                return -1;
            }
            o->actions.push_back({Action::Click, {}, uint16_t(x), uint16_t(y)});
        } else if (arg == "--seconds") {
            long seconds = 0;
            if (!parseNumber(argv[++i], 0, 86400, &seconds)) {
                failWith("--seconds wants a whole number of seconds from 0 to 86400");
                return -1;
            }
            o->seconds = int(seconds);
        } else if (!arg.empty() && arg[0] == '-') {
            failWith("unknown option " + arg + " (--help lists them)");
            return -1;
        } else {
            target.push_back(arg);
        }
    }
    const size_t colon = target.size() == 1 ? target[0].rfind(':') : std::string::npos;
    long port = 0;
    if (colon == std::string::npos || colon == 0 ||
        !parseNumber(target[0].substr(colon + 1), 1, 65535, &port)) {
        failWith("name the engine as HOST:PORT, for example 127.0.0.1:5901 (--help says more)");
        return -1;
    }
    o->host = target[0].substr(0, colon);
    if (o->host.size() > 2 && o->host.front() == '[' && o->host.back() == ']')
        o->host = o->host.substr(1, o->host.size() - 2);
    o->port = uint16_t(port);
    return 0;
}

// Reads the file of every microphone action before anything connects, so
// that a file that cannot be streamed is said at once and nothing of the
// engine is touched. False after the line saying why.
bool openMicFiles(Options* o) {
    for (Action& action : o->actions) {
        if (action.kind != Action::Mic) continue;
        auto mic = std::make_shared<MicStream>();
        std::string error;
        if (!mic->open(action.text, &error)) return failWith("--mic " + error);
        action.mic = std::move(mic);
    }
    return true;
}

// A key to press for a character, with Shift held or not.
struct Key {
    uint32_t keysym = 0;
    bool shift = false;
};

// The characters a US keyboard makes with Shift: a keyboard client (the
// tablet's, a VNC viewer) presses Shift for them, and the computer turns the
// key and Shift into the character.
bool shifted(uint32_t code) {
    return (code >= 'A' && code <= 'Z') || (code < 0x80 && std::strchr("~!@#$%^&*()_+{}|:\"<>?", int(code)));
}

// The keys of UTF-8 text: Latin-1 characters are their own keysyms, a line
// end is Return and a tab Tab, anything else X's Unicode keysym.
std::vector<Key> keysOf(const std::string& text) {
    std::vector<Key> out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t code = c;
        int extra = 0;
        if (c >= 0xF0) {
            code = c & 0x07, extra = 3;
        } else if (c >= 0xE0) {
            code = c & 0x0F, extra = 2;
        } else if (c >= 0xC0) {
            code = c & 0x1F, extra = 1;
        }
        ++i;
        for (; extra > 0 && i < text.size(); --extra, ++i)
            code = code << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
        if (code == '\n' || code == '\r')
            out.push_back({0xFF0D});
        else if (code == '\t')
            out.push_back({0xFF09});
        else if (code >= 0x20 && code <= 0xFF && code != 0x7F)
            out.push_back({code, shifted(code)});
        else if (code > 0xFF)
            out.push_back({0x01000000 | code});
    }
    return out;
}

class Client {
public:
    explicit Client(const Options& options) : mOptions(options), mLink(KTimeoutMs) {}

    bool run() {
        if (!mLink.connectTo(mOptions.host, mOptions.port)) return failWith(mLink.error());
        TabletLink::ServerInit init;
        if (!mLink.handshake(TabletLink::KInitLandscape, &init, true))
            return failWith("handshake with " + target() + ": " + mLink.error());
        say("connected to " + target() + ": " + std::to_string(init.width) + "x" +
            std::to_string(init.height) + " \"" + init.name + "\"" +
            (mLink.littleEndian() ? ", the tablet's own mode" : ""));
        mScreenW = init.width;
        mScreenH = init.height;
        mFollower = std::make_unique<ServerFollower>(mLink, init.format[0], [this] { askAgain(); });
        {
            std::lock_guard<std::mutex> lock(mSendLock);
            if (!mLink.setEncodings(KEncodings) || !mLink.requestUpdate(false, 0, 0, mScreenW, mScreenH))
                return failWith(mLink.error());
        }
        mFollower->start();

        bool ok = true;
        for (const Action& action : mOptions.actions) {
            if (gInterrupted || !ok) break;
            ok = action.kind == Action::Mic    ? stream(action.text, *action.mic)
                 : action.kind == Action::Type ? type(action.text)
                                               : click(action.x, action.y);
        }
        linger();
        mFollower->stop();
        mLink.close();
        say("frames received: " + std::to_string(mFollower->updates()) + " in all");
        const std::string ended = mFollower->ended();
        if (!ended.empty()) {
            failWith(ended);
            ok = false;
        }
        return ok;
    }

private:
    std::string target() const { return mOptions.host + ":" + std::to_string(mOptions.port); }

    // A standard client asks for each update; the tablet's own mode pushes.
    void askAgain() {
        if (mLink.littleEndian()) return;
        std::lock_guard<std::mutex> lock(mSendLock);
        mLink.requestUpdate(true, 0, 0, mScreenW, mScreenH);
    }

    bool click(uint16_t x, uint16_t y) {
        std::lock_guard<std::mutex> lock(mSendLock);
        if (!mLink.pointerEvent(0, x, y) || !mLink.pointerEvent(1, x, y) || !mLink.pointerEvent(0, x, y))
            return failWith("click: " + mLink.error());
        say("clicked at " + std::to_string(x) + "," + std::to_string(y));
        return true;
    }

    bool type(const std::string& text) {
        constexpr uint32_t KShift = 0xFFE1;
        const std::vector<Key> keys = keysOf(text);
        std::lock_guard<std::mutex> lock(mSendLock);
        for (const Key& key : keys) {
            const bool sent = (!key.shift || mLink.keyEvent(1, KShift)) && mLink.keyEvent(1, key.keysym) &&
                              mLink.keyEvent(0, key.keysym) && (!key.shift || mLink.keyEvent(0, KShift));
            if (!sent) return failWith("type: " + mLink.error());
        }
        say("typed " + std::to_string(keys.size()) + " keys");
        return true;
    }

    // Hello, the engine's offer, start, one packet every 10 ms, stop.
    bool stream(const std::string& path, MicStream& mic) {
        std::string error;
        uint32_t generation = 0;
        if (!startStream(&generation)) return false;
        char length[32];
        std::snprintf(length, sizeof(length), "%.2f s", mic.seconds());
        say("microphone: streaming " + path + " (" + length + ", generation " + std::to_string(generation) +
            ")");

        const auto begin = std::chrono::steady_clock::now();
        MicStream::Packet packet;
        uint32_t sequence = 0;
        while (!gInterrupted && mic.next(&packet, &error)) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10) * sequence);
            const auto frame = payload::audioFrame(generation, sequence, uint64_t(sequence) * 480,
                                                   packet.opus, packet.rmsCdbfs, packet.peakCdbfs);
            if (!send([&] { return mLink.sendEnvelope(TabletLink::KAudioFrame, frame); }))
                return failWith("microphone: " + mLink.error());
            ++sequence;
        }
        if (!error.empty()) return failWith("microphone: " + error);
        if (!send([&] { return mLink.sendEnvelope(TabletLink::KAudioStop, payload::audioStop(generation)); }))
            return failWith("microphone: " + mLink.error());
        say("microphone: sent " + std::to_string(sequence) + " packets of 10 ms");
        return true;
    }

    // Hello, the engine's offer and start, again while the engine answers
    // that its microphone cannot open yet (it may be starting up or busy),
    // for up to KAnswer in all. The started stream's generation.
    bool startStream(uint32_t* generation) {
        const auto deadline = std::chrono::steady_clock::now() + KAnswer;
        for (;;) {
            ServerFollower::Envelope offer, status;
            if (!send([&] { return mLink.sendEnvelope(TabletLink::KAudioHello, payload::audioHello()); }) ||
                !mFollower->waitEnvelope(
                    TabletLink::KAudioOffer, [](const ServerFollower::Envelope& e) { return e.u32(0) != 0; },
                    KAnswer, &offer))
                return failWith("microphone: no offer from the engine " + why());
            *generation = offer.u32(0);
            if (!send([&] {
                    return mLink.sendEnvelope(TabletLink::KAudioStart, payload::audioStart(*generation));
                }) ||
                !mFollower->waitEnvelope(TabletLink::KAudioStatus, nullptr, KAnswer, &status))
                return failWith("microphone: no answer to the start " + why());
            if (status.u8(4) == KStarted) return true;
            const std::string refusal = "microphone: the engine did not start the stream (state " +
                                        std::to_string(status.u8(4)) + ", fault " +
                                        std::to_string(status.u8(5)) + ")";
            if (status.u8(5) != KUnavailable || std::chrono::steady_clock::now() + KRetry > deadline ||
                gInterrupted)
                return failWith(refusal);
            say(refusal + "; trying again");
            std::this_thread::sleep_for(KRetry);
        }
    }

    template <typename Send>
    bool send(Send&& sendIt) {
        std::lock_guard<std::mutex> lock(mSendLock);
        return sendIt();
    }

    std::string why() const {
        const std::string ended = mFollower->ended();
        return ended.empty() ? "within " + std::to_string(KAnswer.count()) + " s" : "(" + ended + ")";
    }

    // The engine reads what a client sent only while the connection lasts:
    // after actions the client stays a second by default, so that they are
    // taken before it leaves.
    void linger() {
        const bool forever = mOptions.seconds < 0 && mOptions.actions.empty();
        const int seconds = mOptions.seconds < 0 ? 1 : mOptions.seconds;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!gInterrupted && mFollower->ended().empty() &&
               (forever || std::chrono::steady_clock::now() < end))
            std::this_thread::sleep_for(50ms);
    }

    const Options& mOptions;
    TabletLink mLink;
    std::unique_ptr<ServerFollower> mFollower;
    std::mutex mSendLock;  // one message at a time on the link
    uint16_t mScreenW = 0, mScreenH = 0;
};

}  // namespace
}  // namespace Tavro::tablet

int main(int argc, char** argv) {
    using namespace Tavro::tablet;
    Options options;
    const int parsed = parseOptions(argc, argv, &options);
    if (parsed == 1) {
        std::fputs(KUsage, stdout);
        return 0;
    }
    if (parsed < 0 || !openMicFiles(&options)) return 2;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    Client client(options);
    return client.run() ? 0 : 1;
}
