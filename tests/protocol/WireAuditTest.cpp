// The wire audit: a shadow of the client's picture built from what updates
// sent, and the log lines for changed areas that an update neither sent,
// kept owed nor moved.
#include "engine/frame/EncoderStore.h"
#include "engine/input/Input.h"
#include "engine/protocol/RfbProtocol.h"
#include "engine/protocol/WireAudit.h"
#include "tests/support/MemoryLink.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

namespace fs = std::filesystem;

// An 8-bit grey format. The audit allows a difference of 2 per value for it, against 0 for
// KCaptureFormat, so tests use the two to switch tolerance.
constexpr Format KGrey8{8, 8, 0, 1, 255, 0, 0, 0, 0, 0, {}};

// A folder of its own for each test's log.
class TempDir {
public:
    TempDir() {
        // The process id keeps parallel test processes apart, and the counter keeps the folders of
        // one process apart. It is atomic, so folders may be made on several threads.
        static std::atomic<int> counter{0};
        mPath = fs::temp_directory_path() /
                ("wire-audit-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(mPath);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal here instead of throwing, which would
        // end the program from inside a destructor.
        std::error_code ignored;
        fs::remove_all(mPath, ignored);
    }
    std::string logBase() const { return (mPath / "damage").string(); }
    // The log is given logBase() and writes to that path with ".wire" added, so the suffix here
    // must match the one the log uses.
    std::string logFile() const { return logBase() + ".wire"; }

private:
    fs::path mPath;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The generator is seeded, so the same seed, size and format give the same pixels on each run,
// while different seeds give unrelated pictures.
void paintNoise(Image& image, Size size, const Format& format, uint32_t seed) {
    image.setProperties(size, format);
    std::mt19937 rng(seed);
    for (uint8_t& b : image.buffer)
        b = uint8_t(rng());
}

// Changes every byte of rect in image.
void touch(Image& image, const Rect& rect, uint8_t delta = 0x55) {
    // Works on raw bytes, width times bytesPerPixel per row, so it serves both formats. The
    // addition wraps at 256, so a delta other than 0 changes each byte. The rect must lie inside
    // the image, as nothing is clipped.
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        uint8_t* p = image.pixel(rect.left, y);
        for (size_t i = 0; i < size_t(rect.width()) * size_t(image.bytesPerPixel()); ++i)
            p[i] = uint8_t(p[i] + delta);
    }
}

// An exact comparison without the audit's tolerance. The byte counts are compared before memcmp,
// so it never reads past the shorter buffer.
bool sameImage(const Image& a, const Image& b) {
    return a.size == b.size && a.format.isEqualTo(b.format) && a.byteCount() == b.byteCount() &&
           std::memcmp(a.data(), b.data(), a.byteCount()) == 0;
}

// A session whose frame the test sets, auditing into a log of its own.
struct AuditRig {
    // With withPath false the log is on but gets no base path, which is how a test keeps the
    // shadow without a file.
    explicit AuditRig(bool on = true, bool withPath = true, Size size = Size{64, 48},
                      const Format& format = KCaptureFormat)
        : log(on, withPath ? dir.logBase() : std::string()), link(new MemoryLink) {
        session = std::make_unique<RfbProtocol>(link, nullptr, nullptr, nullptr);
        session->wireAuditLog = &log;
        // A fixed id, so that the expected log lines can spell out "update 7".
        session->updateId = 7;
        paintNoise(session->frameImage, size, format, 1);
    }
    std::vector<std::string> lines() const { return linesOf(readFile(dir.logFile())); }

    // The member order matters. The log takes its path from dir, so dir must be built first. On
    // destruction the session goes first, then the log it points to, and the folder last.
    TempDir dir;
    WireAuditLog log;
    MemoryLink* link;  // owned by the session
    std::unique_ptr<RfbProtocol> session;
};

// Rect lists top, left, bottom, right, so this covers rows 20 to 24 and columns 18 to 29. The
// audit reports whole 16-pixel blocks, which turns it into 16,16,32,32 in the log.
const Rect KChange{20, 18, 25, 30};  // inside the 16-pixel block at (16, 16)

TEST(WireAudit, FirstAuditCopiesTheFrameAndLogsOnlyThatItIsOn) {
    AuditRig rig;
    // The arguments of auditWire are the pieces sent, the pieces kept owed and how many of the
    // pending moves were sent. With no shadow yet, the first call has nothing to compare and takes
    // the frame as its baseline.
    rig.session->auditWire({}, {}, 0);
    EXPECT_TRUE(sameImage(rig.session->wireShadow, rig.session->frameImage));
    EXPECT_EQ(readFile(rig.dir.logFile()), "enabled\n");
    EXPECT_EQ(rig.session->wireDamage.tolerance, 0);
}

struct LeakCase {
    const char* name;
    bool sent;         // the change is among the pieces sent
    bool carried;      // the change is among the pieces kept owed
    bool pending;      // the change is in the pending damage
    const char* line;  // the line after the time, or "" for none
};

// Sent or carried changes give no line at all. The other two both leak, and pendingRegion decides
// only whether the leak is also unowned. The "unowned-rects" list is left out when the unowned
// count is 0.
const LeakCase KLeakCases[] = {
    {"SentIsNoLeak", true, false, false, ""},
    {"CarriedIsNoLeak", false, true, false, ""},
    {"UnsentAndUnknownIsUnowned", false, false, false,
     " update 7 leaked 1 unowned 1 rects 16,16,32,32 unowned-rects 16,16,32,32"},
    {"UnsentButPendingIsOwned", false, false, true, " update 7 leaked 1 unowned 0 rects 16,16,32,32"},
};

class WireLeaks : public ::testing::TestWithParam<LeakCase> {};

TEST_P(WireLeaks, LogsChangesTheUpdateDidNotAccountFor) {
    const LeakCase& c = GetParam();
    AuditRig rig;
    // Sets the baseline before the change. Without it the next call would copy the changed frame
    // and find no difference.
    rig.session->auditWire({}, {}, 0);
    touch(rig.session->frameImage, KChange);
    if (c.pending) rig.session->pendingRegion.addRect(KChange);
    std::vector<Rect> sent, carried;
    if (c.sent) sent.push_back(KChange);
    if (c.carried) carried.push_back(KChange);
    rig.session->auditWire(sent, carried, 0);

    const std::vector<std::string> lines = rig.lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "enabled");
    if (std::string(c.line).empty()) {
        EXPECT_EQ(lines.size(), 1u);
    } else {
        ASSERT_EQ(lines.size(), 2u);
        std::smatch m;
        // The time varies from run to run, so it is split off and checked on its own, and the rest
        // of the line is compared exactly.
        ASSERT_TRUE(std::regex_match(lines[1], m, std::regex("t ([0-9]+)(.*)"))) << lines[1];
        EXPECT_EQ(m[2].str(), c.line);
        const long long ms = std::stoll(m[1].str());
        // Read after the audit, so the logged time cannot be later than this one.
        const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        EXPECT_LE(ms, now);
        EXPECT_GT(ms, now - 60'000) << "wall-clock milliseconds since 1970";
    }
    // Only what was sent reaches the shadow.
    EXPECT_EQ(sameImage(rig.session->wireShadow, rig.session->frameImage), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, WireLeaks, ::testing::ValuesIn(KLeakCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Carried pieces excuse a difference only for the call that names them and do not update the
// shadow. The same change is therefore quiet in the second audit, logged in the third and settled
// by the fourth, which sends it. The fifth shows that nothing is left over.
TEST(WireAudit, CarriedPiecesShowUpAgainUntilSent) {
    AuditRig rig;
    rig.session->auditWire({}, {}, 0);
    touch(rig.session->frameImage, KChange);
    rig.session->auditWire({}, {KChange}, 0);
    EXPECT_EQ(rig.lines().size(), 1u);
    rig.session->auditWire({}, {}, 0);
    EXPECT_EQ(rig.lines().size(), 2u) << "still different from the shadow, and no longer owed";
    rig.session->auditWire({KChange}, {}, 0);
    rig.session->auditWire({}, {}, 0);
    EXPECT_EQ(rig.lines().size(), 2u);
}

// The frame scrolls up by 5 rows; the new bottom strip is sent.
struct Scroll {
    // Rows 5 to 47 of the 48-row frame land on rows 0 to 42, which leaves rows 43 to 47 as the
    // strip of new content.
    Rect dest{0, 0, 43, 64};
    Rect strip{43, 0, 48, 64};
};

TEST(WireAudit, AMoveSentAsCopyRectCoversItsDestinationAndMovesTheShadow) {
    AuditRig rig;
    rig.session->auditWire({}, {}, 0);
    const Scroll s;
    Image& frame = rig.session->frameImage;
    frame.moveWithin(0, 5, s.dest);
    touch(frame, s.strip);
    // The same scroll as the moveWithin above, written as x, y, width and height of the
    // destination followed by the shift: 64 by 43 pixels, moved by -5 rows.
    rig.session->pendingMoves.moves[0] = ScreenMoves::Move{0, 0, 64, 43, 0, -5};
    rig.session->pendingMoves.count = 1;
    // The 1 says that the pending move went out. The shadow must move before the strip is copied
    // in: the other way round, the new rows 43 to 47 would be dragged up to rows 38 to 42.
    rig.session->auditWire({s.strip}, {}, 1);
    EXPECT_EQ(rig.lines().size(), 1u);
    EXPECT_TRUE(sameImage(rig.session->wireShadow, frame)) << "shadow moved, then the strip copied in";
}

TEST(WireAudit, AMoveTheUpdateDidNotSendIsALeak) {
    AuditRig rig;
    rig.session->auditWire({}, {}, 0);
    const Scroll s;
    rig.session->frameImage.moveWithin(0, 5, s.dest);
    touch(rig.session->frameImage, s.strip);
    rig.session->pendingMoves.moves[0] = ScreenMoves::Move{0, 0, 64, 43, 0, -5};
    rig.session->pendingMoves.count = 1;
    // The move is still pending, but the count of 0 says it was not sent. The strip is covered, so
    // the leak comes from the scrolled rows above it.
    rig.session->auditWire({s.strip}, {}, 0);
    const std::vector<std::string> lines = rig.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" leaked "), std::string::npos);
}

// An audit that is off returns without either side effect, even when the frame changes between
// calls.
TEST(WireAudit, OffMeansNoShadowAndNoFile) {
    AuditRig rig(false);
    rig.session->auditWire({}, {}, 0);
    touch(rig.session->frameImage, KChange);
    rig.session->auditWire({}, {}, 0);
    EXPECT_FALSE(rig.session->wireShadow.hasPixels());
    EXPECT_FALSE(fs::exists(rig.dir.logFile()));
}

TEST(WireAudit, WithoutALogFileTheShadowIsStillKept) {
    AuditRig rig(true, false);
    rig.session->auditWire({}, {}, 0);
    touch(rig.session->frameImage, KChange);
    // Nothing is sent here, so the shadow must stay behind the frame. That proves it is a separate
    // copy, which catches up only when KChange is sent below.
    rig.session->auditWire({}, {}, 0);
    EXPECT_FALSE(sameImage(rig.session->wireShadow, rig.session->frameImage));
    rig.session->auditWire({KChange}, {}, 0);
    EXPECT_TRUE(sameImage(rig.session->wireShadow, rig.session->frameImage));
    EXPECT_FALSE(fs::exists(rig.dir.logFile()));
}

TEST(WireAudit, AnUnwritableLogWritesNothingAndKeepsTheShadow) {
    AuditRig rig;
    // Opening a folder for writing as a file fails, which gives a log that is on but not good.
    fs::create_directories(rig.dir.logFile());  // a folder where the file should be
    rig.session->auditWire({}, {}, 0);
    touch(rig.session->frameImage, KChange);
    rig.session->auditWire({KChange}, {}, 0);
    EXPECT_FALSE(rig.log.good());
    EXPECT_TRUE(sameImage(rig.session->wireShadow, rig.session->frameImage));
}

TEST(WireAudit, ANewSizeOrFormatRebuildsTheShadowSilentlyWithTheFormatsTolerance) {
    AuditRig rig;
    rig.session->auditWire({}, {}, 0);
    // The new noise differs nearly everywhere from the old shadow, so comparing the two would log
    // leaks. The audit has to start from a fresh copy instead, which leaves "enabled" as the only
    // line at the end.
    paintNoise(rig.session->frameImage, Size{80, 48}, KCaptureFormat, 2);
    rig.session->auditWire({}, {}, 0);
    EXPECT_TRUE(sameImage(rig.session->wireShadow, rig.session->frameImage));
    paintNoise(rig.session->frameImage, Size{80, 48}, KGrey8, 3);
    rig.session->auditWire({}, {}, 0);
    EXPECT_TRUE(sameImage(rig.session->wireShadow, rig.session->frameImage));
    EXPECT_EQ(rig.session->wireDamage.tolerance, 2);
    // Going back to the colour format checks that the tolerance is set anew on each rebuild and
    // does not stay at 2.
    paintNoise(rig.session->frameImage, Size{80, 48}, KCaptureFormat, 4);
    rig.session->auditWire({}, {}, 0);
    EXPECT_EQ(rig.session->wireDamage.tolerance, 0);
    EXPECT_EQ(rig.lines().size(), 1u);
}

TEST(WireAudit, GreyFramesTolerateDifferencesOfTwo) {
    AuditRig rig(true, true, Size{64, 48}, KGrey8);
    rig.session->auditWire({}, {}, 0);
    // A difference of 2 equals the tolerance and is not logged. The shadow is not updated either,
    // so small unsent changes add up: the touch of 1 below brings the difference to 3, which is.
    touch(rig.session->frameImage, KChange, 2);
    rig.session->auditWire({}, {}, 0);
    EXPECT_EQ(rig.lines().size(), 1u);
    touch(rig.session->frameImage, KChange, 1);  // 3 from the shadow now
    rig.session->auditWire({}, {}, 0);
    EXPECT_EQ(rig.lines().size(), 2u);
}

TEST(WireAudit, LinesOfSessionsOnSeveralThreadsNeverInterleave) {
    TempDir dir;
    // Shared by all the sessions, so it is the one object the threads contend for. It is declared
    // before them because they keep a pointer to it and must be destroyed first.
    WireAuditLog log(true, dir.logBase());
    constexpr int KSessions = 4;
    // Each audit adds 1 to the same bytes and nothing is sent, so the difference grows to 40. It
    // must stay below 256, where the bytes would wrap back to match the shadow and an expected
    // line would be missing.
    constexpr int KAudits = 40;
    std::vector<std::unique_ptr<RfbProtocol>> sessions;
    for (int i = 0; i < KSessions; ++i) {
        sessions.push_back(std::make_unique<RfbProtocol>(new MemoryLink, nullptr, nullptr, nullptr));
        sessions.back()->wireAuditLog = &log;
        sessions.back()->updateId = uint32_t(1000 * (i + 1));
        paintNoise(sessions.back()->frameImage, Size{256, 64}, KCaptureFormat, uint32_t(i));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < KSessions; ++i) {
        // The index is captured by value because the loop changes it while the thread runs. The
        // other captures are references, which hold because the threads are joined before this
        // scope ends.
        threads.emplace_back([&, i] {
            RfbProtocol& s = *sessions[size_t(i)];
            s.auditWire({}, {}, 0);
            for (int a = 0; a < KAudits; ++a) {
                // A checkerboard of changed blocks: many rectangles, long lines.
                for (int32_t y = 0; y < 64; y += 16)
                    for (int32_t x = (y / 16) % 2 * 16; x < 256; x += 32)
                        touch(s.frameImage, Rect{y, x, y + 16, x + 16}, 1);
                s.auditWire({}, {}, 0);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    const std::vector<std::string> lines = linesOf(readFile(dir.logFile()));
    // One "enabled" line for the shared log plus one line for each audit after a session's first:
    // 1 + 4 * 40 = 161.
    ASSERT_EQ(lines.size(), size_t(1 + KSessions * KAudits));
    EXPECT_EQ(lines[0], "enabled");
    // Must match a line from end to end, so a fragment of another session's line inside it fails.
    // No damage is pending in these sessions, so each line also has its unowned-rects list.
    const std::regex whole(
        "t [0-9]+ update [0-9]+ leaked ([0-9]+) unowned ([0-9]+) rects( -?[0-9]+,-?[0-9]+,-?[0-9]+,-?[0-9]+)+"
        " unowned-rects( -?[0-9]+,-?[0-9]+,-?[0-9]+,-?[0-9]+)+");
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
    sessions.clear();
}

// The process's log reads the environment once, on first use: checked in a
// child process, whose first use it is.
struct EnvCase {
    const char* name;
    bool audit;    // VY_DAMAGE_AUDIT exists (empty: existing is enough)
    bool logPath;  // VY_DAMAGE_AUDIT_LOG names a file
};

const EnvCase KEnvCases[] = {
    {"AuditWithLog", true, true},
    {"AuditWithoutLog", true, false},
    {"NoAudit", false, true},
};

class ProcessLog : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ProcessLog, FollowsTheEnvironment) {
    const EnvCase& c = GetParam();
    TempDir dir;
    // Runs only in the child process, so its changes to the environment do not reach the other
    // tests.
    const auto child = [&] {
        if (c.audit)
            ::setenv("VY_DAMAGE_AUDIT", "", 1);
        else
            ::unsetenv("VY_DAMAGE_AUDIT");
        if (c.logPath)
            ::setenv("VY_DAMAGE_AUDIT_LOG", dir.logBase().c_str(), 1);
        else
            ::unsetenv("VY_DAMAGE_AUDIT_LOG");
        WireAuditLog& log = WireAuditLog::process();
        if (log.on()) log.openOnce();
        // The state travels back in the exit code: bit 1 for on, bit 2 for good. _Exit ends the
        // child without running static destructors or exit handlers inherited from the test
        // program.
        std::_Exit((log.on() ? 1 : 0) | (log.good() ? 2 : 0));
    };
    // The three cases give 3, 1 and 0. A log path alone gives 0, because the file is opened only
    // when the audit is on.
    const int want = (c.audit ? 1 : 0) | (c.audit && c.logPath ? 2 : 0);
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(want), "");
    EXPECT_EQ(fs::exists(dir.logFile()), c.audit && c.logPath);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessLog, ::testing::ValuesIn(KEnvCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- through the update writer ---------------------------------------------------------

TEST(WireAuditInUpdates, DamageKeptOwedOutsideAPartialRequestIsNoLeak) {
    AuditRig rig(true, true, Size{64, 32});
    RfbProtocol& s = *rig.session;
    // The store writes to the link's output, so sendVideo can run in full against memory.
    s.encoderStore = std::make_unique<EncoderStore>(&rig.link->output(), KCaptureFormat);
    // Encoding 0 is Raw in the RFB protocol.
    s.clientEncodings = {0};
    s.clientEncodingSet = {0};
    s.fullRefreshPending = 0;
    const Rect screen{0, 0, 32, 64};
    // The arguments follow the protocol's update request: incremental flag, x, y, width, height.
    // Mind the different order in Rect, where the same screen is 0, 0, 32, 64.
    s.noteRequest(0, 0, 0, 64, 32);
    std::vector<Rect> regions = {screen};
    s.sendVideo(regions);
    ASSERT_TRUE(sameImage(s.wireShadow, s.frameImage)) << "the writer builds the shadow";

    // Changes on both halves; the client asks for the left half only.
    const Rect left{4, 4, 12, 20};
    const Rect right{4, 40, 12, 60};
    touch(s.frameImage, left);
    touch(s.frameImage, right);
    s.pendingRegion.addRect(left);
    s.pendingRegion.addRect(right);
    // Asks for columns 0 to 31 only. The right change spans columns 40 to 59, so it cannot go out
    // in this update and has to stay in pendingRegion.
    s.noteRequest(1, 0, 0, 32, 32);
    regions = {left};
    s.sendVideo(regions);
    EXPECT_EQ(rig.lines().size(), 1u) << "the right half stays owed: not a leak";
    ASSERT_EQ(s.pendingRegion.rects.size(), 1u);

    s.noteRequest(1, 0, 0, 64, 32);
    // A copy, since sending takes rects out of pendingRegion. The request now covers the whole
    // screen, so the owed half goes out and the shadow matches the frame again.
    regions = s.pendingRegion.rects;
    s.sendVideo(regions);
    EXPECT_EQ(rig.lines().size(), 1u);
    EXPECT_TRUE(sameImage(s.wireShadow, s.frameImage));
}

}  // namespace
}  // namespace Tavro
