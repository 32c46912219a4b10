// Real RFB peers against a running server serving the test pattern: every
// picture a peer receives must be the pattern of some tick, pixel for pixel.
//
// Servers: TavroServer (--test-pattern) and the reference peer server built
// on libvncserver (bench/peer), which proves the harness itself. Peers:
// vnc_probe (libvncclient, any encoding it knows, in the pixel format it is
// told to ask for), gvnccapture (gtk-vnc), and a bare socket client written
// here that leaves in the middle of an update. Frames in a client format with
// fewer colour bits are compared with the pattern reduced to that format.
// A server or peer that is not built or installed makes its tests skip.

#include "tests/e2e/PeerImages.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

constexpr const char* KGvncCapture = TAVRO_GVNCCAPTURE_BIN;

// Odd on purpose: neither side is a multiple of 16 or 64, so tile and
// rectangle edges are crossed.
constexpr int32_t KWidth = 803;
constexpr int32_t KHeight = 601;
constexpr const char* KPatternArg = "803x601";

constexpr int KListenTimeoutMs = 10'000;
constexpr int KProbeTimeoutMs = 15'000;        // one vnc_probe run, enforced by the probe too
constexpr int KCaptureTimeoutMs = 15'000;      // one gvnccapture run
constexpr int KFramesPerProbe = 3;             // the whole first frame, then incremental updates
constexpr int KStreamFrames = 30;              // one connection through 30 ticks of the pattern
constexpr int KShortStreamFrames = 10;         // the same for the other rows of the format table
constexpr size_t KDropAfterBytes = 64 * 1024;  // the leaving client reads this much of an update

// ---- servers ---------------------------------------------------------------

struct ServerKind {
    const char* name;
    const char* binary;   // null when it is not built
    const char* missing;  // why it would be missing
    bool logsEncoding;    // writes "preferred encoding: N" for each client
    // How it reduces channels for a client format with a smaller maximum:
    // an update whose pieces span whole rows (bounding box from x = 0 over
    // the whole width) in a format the server has a vector kernel for gets
    // wholeWidthRule, every other update the rounded channel tables.
    Reduction wholeWidthRule;
};

const ServerKind KServers[] = {
    {"TavroServer", KTavroServer, "TavroServer is not built yet", true, Reduction::TopBits},
    {"Peer", KPeerServer, "the libvncserver peer is not built (libvncserver-dev missing, or benchmarks off)",
     false, Reduction::Rounded},
};

// ---- one row per encoding: add rows as encodings arrive ---------------------
// number: the encoding the server must choose (checked in its log);
// tolerance: largest channel error allowed (0 for lossless encodings);
// wire: what the whole first frame must cost on the wire, against raw.

enum class Wire { Any, RawSized, Smaller };

// longFormat: the client format (FormatRow name) streamed through
// KStreamFrames updates with this encoding; the others get fewer, which keeps
// the whole table quick. Each encoding takes another format.
struct EncodingRow {
    const char* name;
    const char* encodings;  // vnc_probe --encodings
    int quality;            // vnc_probe --quality, -1 for none
    int number;
    int tolerance;
    Wire wire;
    const char* longFormat;
};

const EncodingRow KEncodings[] = {
    {"Raw", "raw", -1, 0, 0, Wire::RawSized, "Rgb332"},
    {"CoRRE", "corre", -1, 4, 0, Wire::Any, "Rgb565Le"},
    {"Hextile", "hextile", -1, 5, 0, Wire::Smaller, "Rgb565Be"},
    {"Zlib", "zlib", -1, 6, 0, Wire::Smaller, "Rgb888Be"},
    {"ZRLE", "zrle", -1, 16, 0, Wire::Smaller, "Rgb888BeHigh"},
};

constexpr int64_t KRawFrameBytes = int64_t(KWidth) * KHeight * 4;

// ---- client pixel formats ---------------------------------------------------
// kernel: TavroServer converts whole-width runs of this format with a vector
// kernel that keeps each channel's top bits (8-bit true colour, and 16-bit
// 5-6-5 in the capture's little-endian order); other runs and formats go
// through its rounded tables. At maximum 255 both rules are exact.
// The 32-bit rows cover both byte orders and both three-byte ZRLE pixels
// (colours in the low three bytes, and in the high three).

constexpr int KNoEncoding = -1;

struct FormatRow {
    const char* name;
    const char* spec;  // vnc_probe --format
    ChannelMaxima maxima;
    bool kernel;
    // An encoding libvncclient decodes wrongly in this format, whatever the
    // server: the row is skipped for it, with the reason.
    int probeMisdecodes;
    const char* why;
};

constexpr const char* KZrleLowBytesBigEndian =
    "libvncclient 0.9.14 misplaces ZRLE's three-byte pixels of a big-endian format with its colours in the "
    "low three bytes (the libvncserver peer gives the same broken picture); the high-byte row covers "
    "big-endian ZRLE";

const FormatRow KFormats[] = {
    {"Rgb332", "8:332", {7, 7, 3}, true, KNoEncoding, nullptr},
    {"Rgb565Le", "16:565le", {31, 63, 31}, true, KNoEncoding, nullptr},
    {"Rgb565Be", "16:565be", {31, 63, 31}, false, KNoEncoding, nullptr},
    {"Rgb888Le", "32:le-rgb", {255, 255, 255}, false, KNoEncoding, nullptr},
    {"Rgb888Be", "32:be-rgb", {255, 255, 255}, false, 16, KZrleLowBytesBigEndian},
    {"Bgr888Le", "32:le-bgr", {255, 255, 255}, false, KNoEncoding, nullptr},
    {"Rgb888BeHigh", "32:24:be:255,255,255:24,16,8", {255, 255, 255}, false, KNoEncoding, nullptr},
    // Depth 32 with the colours in three bytes: ZRLE's three-byte pixels all
    // the same, as decoders read them by the colour bits alone.
    {"Rgb888LeDepth32", "32:32:le:255,255,255:16,8,0", {255, 255, 255}, false, KNoEncoding, nullptr},
};

std::ostream& operator<<(std::ostream& out, const FormatRow& f) {
    return out << f.name;
}

std::ostream& operator<<(std::ostream& out, const ServerKind& s) {
    return out << s.name;
}
std::ostream& operator<<(std::ostream& out, const EncodingRow& r) {
    return out << r.name;
}

// ---- harness -----------------------------------------------------------------

// A scratch folder of the test, removed with it unless the test failed.
class ScratchDir {
public:
    ScratchDir() {
        std::string base = ::testing::TempDir() + "tavro-e2e-XXXXXX";
        std::vector<char> name(base.begin(), base.end());
        name.push_back(0);
        if (::mkdtemp(name.data())) mPath = name.data();
    }
    ~ScratchDir() {
        if (!mPath.empty() && !::testing::Test::HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(mPath, ignored);
        }
    }
    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// A vnc_probe run: its frames and the figures it printed for them.
struct ProbeRun {
    std::unique_ptr<ChildProcess> process;
    std::string prefix;
    int frames = 0;
    int tolerance = 0;
    int64_t firstFrameBytes = -1;  // read from the socket for the whole first frame
};

// The bytes=N figure of vnc_probe's "frame 0" line; -1 when absent.
int64_t firstFrameBytes(const std::string& log) {
    const size_t line = log.find("frame 0 ");
    const size_t at = line == std::string::npos ? line : log.find(" bytes=", line);
    return at == std::string::npos ? -1 : std::atoll(log.c_str() + at + 7);
}

// The rectangles vnc_probe listed for each frame ("rect INDEX X Y W H"), by
// frame index, as half-open rectangles.
std::map<int, std::vector<Rect>> probeRects(const std::string& log) {
    std::map<int, std::vector<Rect>> rects;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        int index = 0, x = 0, y = 0, w = 0, h = 0;
        if (std::sscanf(line.c_str(), "rect %d %d %d %d %d", &index, &x, &y, &w, &h) == 5) {
            rects[index].push_back(Rect::fromXYWH(x, y, w, h));
        }
    }
    return rects;
}

class PeerTest : public ::testing::Test {
protected:
    // Starts the server of the given kind on a free loopback port; a fatal
    // failure when it does not come up.
    void startServer(const ServerKind& kind, const std::vector<std::string>& extra = {}) {
        ASSERT_NE(kind.binary, nullptr) << kind.missing;
        ASSERT_FALSE(mScratch.path().empty()) << "cannot make a scratch folder";
        std::string error;
        mPort = freeLoopbackPort(&error);
        ASSERT_GT(mPort, 5900) << error;  // gvnccapture names ports as 5900 + display
        std::vector<std::string> args{kind.binary, "--port", std::to_string(mPort), "-T", KPatternArg};
        if (kind.binary == KPeerServer) args.insert(args.end(), {"--seconds", "120"});
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(mServer.start(args, mScratch.file("server.log"), &error)) << error;
        ASSERT_TRUE(waitForListen(mServer, mPort, KListenTimeoutMs, &error)) << error << "\nserver log:\n"
                                                                             << mServer.log();
        mPattern.setSize(Size{KWidth, KHeight});
    }

    void TearDown() override {
        if (HasFailure() && !mServer.logPath().empty()) {
            std::cerr << "server log (" << mServer.logPath() << "):\n" << mServer.log() << "\n";
        }
        mServer.terminate();
    }

    std::string target() const { return "127.0.0.1:" + std::to_string(mPort); }

    ProbeRun startProbe(const EncodingRow& row, int frames, const std::string& tag,
                        const char* format = nullptr) {
        ProbeRun run;
        run.process = std::make_unique<ChildProcess>();
        run.prefix = mScratch.file(tag);
        run.frames = frames;
        run.tolerance = row.tolerance;
        std::vector<std::string> args{KVncProbe,  "--encodings",          row.encodings,
                                      "--frames", std::to_string(frames), "--out",
                                      run.prefix, "--timeout-ms",         std::to_string(KProbeTimeoutMs)};
        if (row.quality >= 0) args.insert(args.end(), {"--quality", std::to_string(row.quality)});
        if (format) args.insert(args.end(), {"--format", format});
        args.push_back(target());
        std::string error;
        EXPECT_TRUE(run.process->start(args, run.prefix + ".log", &error)) << error;
        return run;
    }

    // Waits for the probe and checks every frame it wrote against the pattern.
    void checkProbe(ProbeRun& run) {
        int status = -1;
        ASSERT_TRUE(run.process->waitExit(KProbeTimeoutMs + 5'000, &status)) << "vnc_probe hangs";
        ASSERT_EQ(status, 0) << "vnc_probe failed:\n" << run.process->log();
        run.firstFrameBytes = firstFrameBytes(run.process->log());
        for (int i = 0; i < run.frames; ++i) {
            const std::string path =
                run.frames == 1 ? run.prefix + ".ppm" : run.prefix + "-" + std::to_string(i) + ".ppm";
            checkFrame(path, run.tolerance, false);
        }
    }

    // Waits for a probe that ran in a reduced client format and checks every
    // frame pixel-exactly: each pixel is the pattern's, reduced by the rule
    // the server applies to the update that last drew it (which depends on
    // the bounding box of that update's rectangles). Frames that pass are
    // deleted at once, which keeps long streams small on disk. *phases gets
    // the phase each frame shows.
    void checkReducedProbe(ProbeRun& run, const ServerKind& server, const FormatRow& format,
                           std::vector<int32_t>* phases) {
        int status = -1;
        ASSERT_TRUE(run.process->waitExit(KProbeTimeoutMs + 5'000, &status)) << "vnc_probe hangs";
        ASSERT_EQ(status, 0) << "vnc_probe failed:\n" << run.process->log();
        const std::map<int, std::vector<Rect>> rects = probeRects(run.process->log());
        std::vector<Reduction> rules(size_t(KWidth) * size_t(KHeight), Reduction::Rounded);
        for (int i = 0; i < run.frames; ++i) {
            const auto listed = rects.find(i);
            ASSERT_TRUE(listed != rects.end()) << "vnc_probe listed no rectangles for frame " << i;
            Rect box = listed->second.front();
            for (const Rect& r : listed->second) {
                box = Rect{std::min(box.top, r.top), std::min(box.left, r.left),
                           std::max(box.bottom, r.bottom), std::max(box.right, r.right)};
            }
            const bool wholeWidth = box.left == 0 && box.right == KWidth;
            const Reduction rule = format.kernel && wholeWidth ? server.wholeWidthRule : Reduction::Rounded;
            for (const Rect& r : listed->second) {
                ASSERT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= KWidth && r.bottom <= KHeight &&
                            !r.isEmpty())
                    << "vnc_probe listed a rectangle outside the frame for frame " << i;
                for (int32_t y = r.top; y < r.bottom; ++y) {
                    std::fill_n(rules.begin() + (ptrdiff_t(y) * KWidth + r.left), r.width(), rule);
                }
            }
            const std::string path = run.prefix + "-" + std::to_string(i) + ".ppm";
            Image frame;
            std::string error;
            ASSERT_TRUE(readPpm(path, &frame, &error)) << error;
            PatternMatch match;
            ASSERT_TRUE(matchReducedPattern(mPattern, frame, format.maxima, rules, &match, &error))
                << path << " (" << listed->second.size() << " rectangles, "
                << (rule == Reduction::TopBits ? "top bits" : "rounded") << "): " << error;
            phases->push_back(match.phase);
            std::filesystem::remove(path);
        }
    }

    void checkFrame(const std::string& path, int tolerance, bool bmp) {
        Image frame;
        std::string error;
        ASSERT_TRUE(bmp ? readBmp(path, &frame, &error) : readPpm(path, &frame, &error)) << error;
        PatternMatch match;
        EXPECT_TRUE(matchPattern(mPattern, frame, tolerance, &match, &error)) << path << ": " << error;
    }

    std::unique_ptr<ChildProcess> startCapture(const std::string& tag) {
        auto capture = std::make_unique<ChildProcess>();
        std::string error;
        EXPECT_TRUE(capture->start({KGvncCapture, "--quiet", "127.0.0.1:" + std::to_string(mPort - 5900),
                                    mScratch.file(tag + ".bmp")},
                                   mScratch.file(tag + ".log"), &error))
            << error;
        return capture;
    }

    void checkCapture(ChildProcess& capture, const std::string& tag) {
        int status = -1;
        ASSERT_TRUE(capture.waitExit(KCaptureTimeoutMs, &status)) << "gvnccapture hangs";
        ASSERT_EQ(status, 0) << "gvnccapture failed:\n" << capture.log();
        checkFrame(mScratch.file(tag + ".bmp"), 0, true);
    }

    ScratchDir mScratch;
    ChildProcess mServer;
    int mPort = -1;
    TestPattern mPattern;
};

// ---- a bare RFB client: legacy handshakes and leaving mid-update ------------

// Reads exactly n bytes before the deadline; false on end, error or time-out.
bool readExact(int fd, uint8_t* out, size_t n, int64_t deadlineNs) {
    size_t got = 0;
    while (got < n) {
        const int64_t leftMs = (deadlineNs - monotonicNs()) / 1'000'000;
        if (leftMs <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(leftMs)) <= 0) return false;
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t n) {
    return ::send(fd, data, n, MSG_NOSIGNAL) == ssize_t(n);
}

uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// One connection that speaks RFB by hand: the server's own pixel format,
// raw encoding only. Every read ends by the deadline given at connect.
class BareClient {
public:
    ~BareClient() { close(false); }

    // Connects and shakes hands answering with the given 12-byte version
    // ("RFB 003.008\n" or "RFB 003.003\n"), security None, shared.
    bool connect(int port, const char* version, std::string* error) {
        mDeadline = monotonicNs() + 10'000'000'000;
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        uint8_t buf[64];
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return fail("connect", error);
        if (!read(buf, 12) || std::memcmp(buf, "RFB 003.", 8) != 0) return fail("version", error);
        if (!writeAll(mFd, version, 12)) return fail("write version", error);
        if (std::strncmp(version, "RFB 003.003", 11) == 0) {
            // The server decides: a 32-bit security type, None, no result.
            if (!read(buf, 4) || be32(buf) != 1) return fail("legacy security type", error);
        } else {
            if (!read(buf, 1) || buf[0] == 0 || !read(buf + 1, buf[0])) return fail("security types", error);
            const uint8_t none = 1;
            if (!writeAll(mFd, &none, 1) || !read(buf, 4) || be32(buf) != 0)
                return fail("security result", error);
        }
        const uint8_t shared = 1;
        if (!writeAll(mFd, &shared, 1) || !read(buf, 24)) return fail("server init", error);
        mSize = Size{be16(buf), be16(buf + 2)};
        std::memcpy(mFormat, buf + 4, sizeof mFormat);
        std::vector<uint8_t> name(be32(buf + 20));
        if (name.size() > 4096 || !read(name.data(), name.size())) return fail("desktop name", error);
        const uint8_t setEncodings[] = {2, 0, 0, 1, 0, 0, 0, 0};  // one encoding: raw
        if (!writeAll(mFd, setEncodings, sizeof setEncodings)) return fail("set encodings", error);
        return true;
    }

    bool requestWholeFrame(std::string* error) {
        const uint8_t request[] = {3,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   uint8_t(mSize.width >> 8),
                                   uint8_t(mSize.width),
                                   uint8_t(mSize.height >> 8),
                                   uint8_t(mSize.height)};
        return writeAll(mFd, request, sizeof request) || fail("update request", error);
    }

    // Reads updates until one has covered the whole framebuffer; the server
    // must use its advertised 32-bit format (bytes blue, green, red, pad).
    bool readWholeFrame(Image* out, std::string* error) {
        if (mFormat[0] != 32 || mFormat[2] != 0 || mFormat[10] != 16 || mFormat[11] != 8 ||
            mFormat[12] != 0) {
            return fail("read frame: the server's format is not 32-bit blue, green, red", error);
        }
        out->setProperties(mSize, KCaptureFormat);
        for (;;) {
            uint8_t head[12];
            if (!read(head, 4)) return fail("read frame: update header", error);
            if (head[0] != 0) return fail("read frame: a message other than an update", error);
            int64_t covered = 0;
            for (uint16_t n = be16(head + 2); n > 0; --n) {
                if (!read(head, 12)) return fail("read frame: rectangle header", error);
                const int32_t x = be16(head), y = be16(head + 2), w = be16(head + 4), h = be16(head + 6);
                if (be32(head + 8) != 0 || x + w > mSize.width || y + h > mSize.height) {
                    return fail("read frame: a rectangle that is not raw or not inside", error);
                }
                for (int32_t row = y; row < y + h; ++row) {
                    if (!read(out->pixel(x, row), size_t(w) * 4)) return fail("read frame: pixels", error);
                }
                covered += int64_t(w) * h;
            }
            if (covered >= int64_t(mSize.width) * mSize.height) return true;
        }
    }

    // SetPixelFormat with the 16 bytes of a pixel format (maxima big-endian)
    // and a request for the whole frame, in one write: an engine that ends
    // the session at the format finds both already sent.
    bool setPixelFormatAndRequest(const uint8_t (&format)[16], std::string* error) {
        uint8_t message[30] = {0, 0, 0, 0};
        std::memcpy(message + 4, format, sizeof format);
        const uint8_t request[10] = {3,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     uint8_t(mSize.width >> 8),
                                     uint8_t(mSize.width),
                                     uint8_t(mSize.height >> 8),
                                     uint8_t(mSize.height)};
        std::memcpy(message + 20, request, sizeof request);
        return writeAll(mFd, message, sizeof message) || fail("set pixel format", error);
    }

    // Waits for the server to close the connection; *received counts what
    // arrived before the close. False when it stays open past the deadline.
    bool waitForClose(size_t* received) {
        *received = 0;
        uint8_t scratch[4096];
        for (;;) {
            const int64_t leftMs = (mDeadline - monotonicNs()) / 1'000'000;
            if (leftMs <= 0) return false;
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, int(leftMs)) <= 0) return false;
            const ssize_t r = ::recv(mFd, scratch, sizeof scratch, 0);
            if (r <= 0) return true;
            *received += size_t(r);
        }
    }

    // Reads and drops n bytes of whatever comes.
    bool skip(size_t n, std::string* error) {
        std::vector<uint8_t> part(n);
        return read(part.data(), n) || fail("skip", error);
    }

    // Ends the connection: with a reset (no linger) or an orderly close.
    void close(bool reset) {
        if (mFd < 0) return;
        if (reset) {
            const linger hard{1, 0};
            ::setsockopt(mFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(mFd);
        mFd = -1;
    }

    Size size() const { return mSize; }

private:
    bool read(uint8_t* out, size_t n) { return readExact(mFd, out, n, mDeadline); }
    bool fail(const char* what, std::string* error) {
        *error = std::string("bare client: ") + what;
        return false;
    }

    int mFd = -1;
    int64_t mDeadline = 0;
    Size mSize;
    uint8_t mFormat[16] = {};
};

// ---- the tests -------------------------------------------------------------

// Skips the test, naming what is missing, unless the peer or server exists.
#define REQUIRE_PROBE() \
    if (!KVncProbe) GTEST_SKIP() << "vnc_probe is not built: libvncclient is missing (scripts/install-deps)"
#define REQUIRE_CAPTURE()                  \
    if (::access(KGvncCapture, X_OK) != 0) \
    GTEST_SKIP() << KGvncCapture << " is missing: install gvncviewer (scripts/install-deps)"
#define REQUIRE_SERVER(kind) \
    if (!(kind).binary) GTEST_SKIP() << (kind).missing

// Grey mode with one channel named (-g r) puts the grey in that channel of
// whatever format the client asked for, wherever its red lies in the pixel.
class GreyChannel : public PeerTest, public ::testing::WithParamInterface<FormatRow> {};

TEST_P(GreyChannel, RedOnlyReachesTheClientsRed) {
    REQUIRE_PROBE();
    REQUIRE_SERVER(KServers[0]);
    startServer(KServers[0], {"-g", "r"});
    if (HasFatalFailure()) return;
    ProbeRun run = startProbe(KEncodings[0], 1, "grey", GetParam().spec);
    int status = -1;
    ASSERT_TRUE(run.process->waitExit(KProbeTimeoutMs + 5'000, &status)) << "vnc_probe hangs";
    ASSERT_EQ(status, 0) << "vnc_probe failed:\n" << run.process->log();
    Image frame;
    std::string error;
    ASSERT_TRUE(readPpm(run.prefix + ".ppm", &frame, &error)) << error;
    int64_t lit = 0, strays = 0;
    for (int y = 0; y < frame.size.height; ++y) {
        for (int x = 0; x < frame.size.width; ++x) {
            const uint8_t* bgr = frame.pixel(x, y);  // read in the capture layout
            lit += bgr[2] > 0;
            strays += bgr[0] != 0 || bgr[1] != 0;
        }
    }
    EXPECT_EQ(strays, 0) << "pixels with green or blue under -g r";
    EXPECT_GT(lit, int64_t(frame.size.width) * frame.size.height / 2) << "the grey is not in red";
}

// 8-bit colour clients get the grey in all three channels whatever is named.
std::vector<FormatRow> wideFormats() {
    std::vector<FormatRow> rows;
    std::copy_if(std::begin(KFormats), std::end(KFormats), std::back_inserter(rows),
                 [](const FormatRow& f) { return std::strncmp(f.spec, "8:", 2) != 0; });
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Formats, GreyChannel, ::testing::ValuesIn(wideFormats()),
                         [](const auto& info) { return std::string(info.param.name); });

class EncodingTable : public PeerTest,
                      public ::testing::WithParamInterface<std::tuple<ServerKind, EncodingRow>> {};

// The whole first frame, then the picture after each incremental update, is
// the pattern of some tick.
TEST_P(EncodingTable, ProbeFramesMatchThePattern) {
    REQUIRE_PROBE();
    REQUIRE_SERVER(std::get<0>(GetParam()));
    startServer(std::get<0>(GetParam()));
    if (HasFatalFailure()) return;
    const EncodingRow& row = std::get<1>(GetParam());
    ProbeRun run = startProbe(row, KFramesPerProbe, "probe");
    checkProbe(run);
    if (HasFatalFailure()) return;
    if (std::get<0>(GetParam()).logsEncoding) {
        EXPECT_NE(mServer.log().find("preferred encoding: " + std::to_string(row.number)), std::string::npos)
            << "the server did not choose encoding " << row.number;
    }
    // The probe's count is exact to within its read buffer (8 KiB).
    if (row.wire == Wire::RawSized) {
        EXPECT_GE(run.firstFrameBytes, KRawFrameBytes - 8192);
    }
    if (row.wire == Wire::Smaller) {
        EXPECT_GT(run.firstFrameBytes, 0);
        EXPECT_LT(run.firstFrameBytes, KRawFrameBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, EncodingTable,
                         ::testing::Combine(::testing::ValuesIn(KServers), ::testing::ValuesIn(KEncodings)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

class FormatTable : public PeerTest,
                    public ::testing::WithParamInterface<std::tuple<ServerKind, EncodingRow, FormatRow>> {};

// Successive updates (thirty, or ten: see EncodingRow) through one
// connection in the client's pixel format: every picture is the pattern of
// some tick, reduced to the format as the server reduces it, pixel for pixel.
// The decoder's state (the zlib streams of Zlib and ZRLE among it) must hold
// across rectangles and frames.
TEST_P(FormatTable, StreamedFramesMatchThePatternInTheClientFormat) {
    const auto& [server, row, format] = GetParam();
    REQUIRE_PROBE();
    REQUIRE_SERVER(server);
    if (row.number == format.probeMisdecodes) GTEST_SKIP() << format.why;
    startServer(server);
    if (HasFatalFailure()) return;
    const int frames = std::strcmp(row.longFormat, format.name) == 0 ? KStreamFrames : KShortStreamFrames;
    ProbeRun run = startProbe(row, frames, "stream", format.spec);
    std::vector<int32_t> phases;
    checkReducedProbe(run, server, format, &phases);
    if (HasFatalFailure()) return;
    if (server.logsEncoding) {
        EXPECT_NE(mServer.log().find("preferred encoding: " + std::to_string(row.number)), std::string::npos)
            << "the server did not choose encoding " << row.number;
    }
    // The stream follows the ticks: an update is sent when the picture has
    // changed, so most frames show another phase than the one before.
    int changes = 0;
    for (size_t i = 1; i < phases.size(); ++i)
        changes += phases[i] != phases[i - 1];
    EXPECT_GE(changes, frames / 2) << "the frames do not follow the pattern's ticks";
}

// Every encoding streams one format of the table through KStreamFrames.
TEST(FormatTableRows, EveryEncodingNamesItsLongFormat) {
    for (const EncodingRow& row : KEncodings) {
        const bool found = std::any_of(std::begin(KFormats), std::end(KFormats), [&](const FormatRow& f) {
            return std::strcmp(f.name, row.longFormat) == 0;
        });
        EXPECT_TRUE(found) << row.name << " names " << row.longFormat << ", which is not a format row";
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, FormatTable,
                         ::testing::Combine(::testing::ValuesIn(KServers), ::testing::ValuesIn(KEncodings),
                                            ::testing::ValuesIn(KFormats)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name + "_" + std::get<2>(info.param).name;
                         });

class Servers : public PeerTest, public ::testing::WithParamInterface<ServerKind> {};

// gtk-vnc negotiates its own encodings and pixel format.
TEST_P(Servers, GvncCaptureMatchesThePattern) {
    REQUIRE_CAPTURE();
    REQUIRE_SERVER(GetParam());
    startServer(GetParam());
    if (HasFatalFailure()) return;
    auto capture = startCapture("capture");
    checkCapture(*capture, "capture");
}

// Three probes over encodings of the table and a capture, all at once: four
// clients, as many as one host may hold on the engine.
TEST_P(Servers, SeveralClientsAtOnce) {
    REQUIRE_PROBE();
    REQUIRE_CAPTURE();
    REQUIRE_SERVER(GetParam());
    startServer(GetParam());
    if (HasFatalFailure()) return;
    std::vector<ProbeRun> probes;
    constexpr size_t KProbes = 3;
    for (size_t i = 0; i < KProbes; ++i) {
        probes.push_back(
            startProbe(KEncodings[i % std::size(KEncodings)], KFramesPerProbe, "probe" + std::to_string(i)));
    }
    auto capture = startCapture("capture");
    for (ProbeRun& run : probes)
        checkProbe(run);
    checkCapture(*capture, "capture");
}

// Clients that vanish in the middle of a raw update, with an orderly close
// and with a reset, while two others stream: the others still get exact
// frames, the server keeps running and accepts a new client afterwards.
TEST_P(Servers, ClientLeavingMidUpdateDoesNotDisturbOthers) {
    REQUIRE_PROBE();
    REQUIRE_SERVER(GetParam());
    startServer(GetParam());
    if (HasFatalFailure()) return;
    constexpr int KStreamFrames = 8;  // about 0.8 s of ticks, enough to overlap the leavers
    std::vector<ProbeRun> streams;
    streams.push_back(startProbe(KEncodings[0], KStreamFrames, "stream0"));
    streams.push_back(startProbe(KEncodings[std::size(KEncodings) - 1], KStreamFrames, "stream1"));

    for (const bool reset : {false, true, false, true}) {
        BareClient leaver;
        std::string error;
        ASSERT_TRUE(leaver.connect(mPort, "RFB 003.008\n", &error)) << error;
        ASSERT_TRUE(leaver.requestWholeFrame(&error)) << error;
        ASSERT_TRUE(leaver.skip(KDropAfterBytes, &error)) << error;
        leaver.close(reset);
    }
    for (ProbeRun& run : streams)
        checkProbe(run);
    EXPECT_TRUE(mServer.running()) << "the server ended";

    ProbeRun after = startProbe(KEncodings[0], 1, "after");
    checkProbe(after);
    EXPECT_EQ(mServer.terminate(), 0) << "the server did not shut down cleanly";
}

// The server's own format, raw, to a client of each handshake version.
struct Handshake {
    const char* name;
    const char* version;
};

std::ostream& operator<<(std::ostream& out, const Handshake& h) {
    return out << h.name;
}

const Handshake KHandshakes[] = {
    {"Rfb38", "RFB 003.008\n"},
    {"Rfb33", "RFB 003.003\n"},
};

class Handshakes : public PeerTest,
                   public ::testing::WithParamInterface<std::tuple<ServerKind, Handshake>> {};

TEST_P(Handshakes, BareClientGetsTheWholePattern) {
    REQUIRE_SERVER(std::get<0>(GetParam()));
    startServer(std::get<0>(GetParam()));
    if (HasFatalFailure()) return;
    BareClient client;
    std::string error;
    ASSERT_TRUE(client.connect(mPort, std::get<1>(GetParam()).version, &error)) << error;
    ASSERT_EQ(client.size(), (Size{KWidth, KHeight}));
    ASSERT_TRUE(client.requestWholeFrame(&error)) << error;
    Image frame;
    ASSERT_TRUE(client.readWholeFrame(&frame, &error)) << error;
    PatternMatch match;
    EXPECT_TRUE(matchPattern(mPattern, frame, 0, &match, &error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Peers, Handshakes,
                         ::testing::Combine(::testing::ValuesIn(KServers), ::testing::ValuesIn(KHandshakes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Pixel formats the engine cannot produce: a colour map, 12 bits per pixel,
// no colour channel. The session ends at SetPixelFormat, before any update,
// with a line naming the format, rather than sending pixels the client would
// read as garbage.
struct RefusedFormat {
    const char* name;
    uint8_t format[16];
    const char* logged;  // the start of the format as the engine's line names it
};

std::ostream& operator<<(std::ostream& out, const RefusedFormat& f) {
    return out << f.name;
}

const RefusedFormat KRefusedFormats[] = {
    {"ColourMap", {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "8 bpp, depth 8, colour map"},
    {"TwelveBits", {12, 12, 0, 1, 0, 15, 0, 15, 0, 15, 8, 4, 0}, "12 bpp, depth 12, true colour"},
    {"NoMaxima",
     {32, 24, 0, 1, 0, 0, 0, 0, 0, 0, 16, 8, 0},
     "32 bpp, depth 24, true colour, rgb max (0,0,0)"},
};

class RefusedFormats : public PeerTest, public ::testing::WithParamInterface<RefusedFormat> {};

TEST_P(RefusedFormats, SessionEndsBeforeAnyUpdate) {
    REQUIRE_SERVER(KServers[0]);
    startServer(KServers[0]);
    if (HasFatalFailure()) return;
    BareClient client;
    std::string error;
    ASSERT_TRUE(client.connect(mPort, "RFB 003.008\n", &error)) << error;
    ASSERT_TRUE(client.setPixelFormatAndRequest(GetParam().format, &error)) << error;
    size_t received = 0;
    ASSERT_TRUE(client.waitForClose(&received)) << "the session goes on";
    EXPECT_EQ(received, 0u) << "bytes after ServerInit";
    const std::string line = std::string("set pixel format: cannot serve ") + GetParam().logged;
    EXPECT_NE(mServer.log().find(line), std::string::npos) << mServer.log();
    EXPECT_TRUE(mServer.running());
}

INSTANTIATE_TEST_SUITE_P(Peers, RefusedFormats, ::testing::ValuesIn(KRefusedFormats),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Peers, Servers, ::testing::ValuesIn(KServers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro::E2e
