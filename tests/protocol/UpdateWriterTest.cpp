// The update writer end to end: frames go through a real frame bus (fed by a
// scripted capture) into a session on an in-memory link; every update is
// decoded as a client would (UpdateDecoder.h) into a client-side picture that
// must match the frame.
#include "engine/base/Global.h"
#include "engine/frame/Color.h"
#include "engine/frame/EncoderStore.h"
#include "engine/frame/FrameBus.h"
#include "engine/input/Input.h"
#include "engine/link/IBuffer.h"
#include "engine/link/IStream.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/protocol/UpdateStep.h"
#include "tests/support/FakeCapture.h"
#include "tests/support/MemoryLink.h"
#include "tests/support/PixelOracle.h"
#include "tests/support/UpdateDecoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using namespace std::chrono_literals;

constexpr auto KWait = 5s;  // upper bound of every event wait

// A frame's pixels as the client should hold them in format f. The test
// pictures use channel values that every depth represents exactly.
std::vector<uint8_t> expectedBytes(const Image& frame, const Format& f) {
    // Bytes per client pixel: 4 for the 32-bit formats and 2 for RGB565, so the result is packed
    // with no padding between rows.
    const int bpp = f.bitsPerPixel / 8;
    std::vector<uint8_t> out(size_t(frame.size.width) * size_t(frame.size.height) * size_t(bpp));
    const uint8_t* src = frame.data();
    for (size_t i = 0; i < size_t(frame.size.width) * size_t(frame.size.height); ++i) {
        // The capture's pixels are read as blue, green, red and an unused fourth byte, which is
        // ignored here.
        const uint32_t b = src[4 * i], g = src[4 * i + 1], r = src[4 * i + 2];
        // Each 0..255 channel is scaled to the format's maximum and rounded to nearest. With a
        // maximum of 31, 255 gives (7905 + 127) / 255 = 31 and 128 gives (3968 + 127) / 255 = 16,
        // where plain truncation would give 15.
        const uint32_t v = ((r * f.redMax + 127) / 255) << f.redShift |
                           ((g * f.greenMax + 127) / 255) << f.greenShift |
                           ((b * f.blueMax + 127) / 255) << f.blueShift;
        for (int k = 0; k < bpp; ++k) {
            // The pixel value is cut into bytes in the client's order. For two bytes, big-endian
            // uses shifts 8 then 0 and little-endian 0 then 8.
            const int shift = f.bigEndian ? 8 * (bpp - 1 - k) : 8 * k;
            out[i * size_t(bpp) + size_t(k)] = uint8_t(v >> shift);
        }
    }
    return out;
}

// Distinct colours per pixel; with coarse set, only channel values 0 and 255.
void paintNoise(Image& image, Size size, uint32_t seed, bool coarse) {
    // The buffer gets its size here, so this has to come before the loop that walks it.
    image.setProperties(size, KCaptureFormat);
    // The seed fixes the whole sequence, so a test sees the same picture on each run; tests pass
    // different seeds when they need a second picture that differs from the first.
    std::mt19937 rng(seed);
    for (size_t i = 0; i < image.buffer.size(); i += 4) {
        const uint32_t v = rng();
        for (int k = 0; k < 3; ++k) {
            const uint8_t c = uint8_t(v >> (8 * k));
            // The lowest bit of the random byte picks the extreme. 0 and 255 scale to exactly 0
            // and the channel maximum at any depth, so rounding cannot make the session and
            // expectedBytes disagree.
            image.buffer[i + size_t(k)] = coarse ? ((c & 1) ? 255 : 0) : c;
        }
        // expectedBytes leaves the bits outside the three channels at zero, and the comparison
        // covers all bytes of a pixel, so the unused byte of the picture has to be zero as well.
        image.buffer[i + 3] = 0;
    }
}

// ---- a link whose transport fails part-way through an update -----------------

class CutLink;

// Counts what is written and drops the content. The typed operators go through put into
// writeRawData, so single values and raw blocks use up the same byte budget and can both trigger
// the cut.
class CutBuffer final : public IBuffer {
public:
    explicit CutBuffer(CutLink& link) : mLink(link) {}
    using IBuffer::operator<<;
    // The overloads hand over the value's bytes in host order; that does not matter here, since
    // nothing keeps them and just their number counts.
    IBuffer& operator<<(unsigned char v) override { return put(&v, 1); }
    IBuffer& operator<<(signed char v) override { return put(&v, 1); }
    IBuffer& operator<<(unsigned short v) override { return put(&v, 2); }
    IBuffer& operator<<(short v) override { return put(&v, 2); }
    IBuffer& operator<<(unsigned int v) override { return put(&v, 4); }
    IBuffer& operator<<(int v) override { return put(&v, 4); }
    IBuffer& operator<<(unsigned long long v) override { return put(&v, 8); }
    IBuffer& operator<<(long long v) override { return put(&v, 8); }
    int writeRawData(const char* data, int count) override;
    void flush() override {}
    long long bufferedBytes() const override { return 0; }
    long long length() const override;
    bool isConnected() const override;

private:
    // The number of bytes taken is not passed on to the caller of a typed operator. A refused or
    // short write shows through isConnected() and length() instead.
    IBuffer& put(const void* v, int n) {
        writeRawData(static_cast<const char*>(v), n);
        return *this;
    }
    CutLink& mLink;
};

// Input side of a link on which nothing arrives: typed reads yield zero and raw reads report zero
// bytes, matching bytesAvailable() of CutLink, which is also zero.
class NoInput final : public IStream {
public:
    using IStream::operator>>;
    IStream& operator>>(unsigned char& v) override {
        v = 0;
        return *this;
    }
    IStream& operator>>(signed char& v) override {
        v = 0;
        return *this;
    }
    IStream& operator>>(unsigned short& v) override {
        v = 0;
        return *this;
    }
    IStream& operator>>(short& v) override {
        v = 0;
        return *this;
    }
    IStream& operator>>(unsigned int& v) override {
        v = 0;
        return *this;
    }
    IStream& operator>>(int& v) override {
        v = 0;
        return *this;
    }
    IStream& operator>>(unsigned long long& v) override {
        v = 0;
        return *this;
    }
    IStream& operator>>(long long& v) override {
        v = 0;
        return *this;
    }
    int readRawData(char*, int) override { return 0; }
    int skipRawData(int) override { return 0; }
};

// Takes cutAfter bytes, then the connection is gone: writes are refused and
// the link reports itself unconnected.
class CutLink final : public ILink {
public:
    // mOut just stores the reference to this link, which is why it may be bound before the link is
    // fully constructed. The reference also ties the buffer to this one object.
    explicit CutLink(long long cutAfter) : mCutAfter(cutAfter), mOut(*this) {}
    int state() const override { return mConnected ? 1 : 0; }
    bool isConnected() const override { return mConnected; }
    QString peerAddress() const override { return QStringLiteral("cut"); }
    long long bytesAvailable() const override { return 0; }
    long long read(char*, long long) override { return 0; }
    long long peek(char*, long long) override { return 0; }
    QByteArray readAll() override { return {}; }
    // Shares the budget with output(), so it makes no difference to the cut which of the two ways
    // the bytes take.
    long long write(const char* data, long long count) override {
        return mOut.writeRawData(data, int(count));
    }
    Congestion congestion() const override { return {}; }
    void flush() override {}
    bool waitForReadyRead(int) override { return false; }
    // Nothing is buffered, so there is no write to wait for.
    bool waitForBytesWritten(int) override { return true; }
    void close() override { mConnected = false; }
    // Counted apart from cut() and close(), so that a test can tell the session's own reaction to
    // the failure from the failure itself.
    void abort() override {
        mConnected = false;
        ++mAborts;
    }
    void configureForVnc() override {}
    IBuffer& output() override { return mOut; }
    IStream& stream() override { return mIn; }
    void setLittleEndian(bool) override {}
    bool isLittleEndian() const override { return false; }
    bool supportsEncryption() const override { return false; }
    bool upgradeToEncrypted() override { return false; }
    bool waitForEncrypted(int) override { return false; }
    void setReadyReadCb(Callback) override {}
    void setDisconnectedCb(Callback) override {}
    void setErrorCb(ErrorCallback) override {}

    // Bytes accepted so far, advanced by CutBuffer::writeRawData. It stops at mCutAfter, because a
    // write that would pass the limit is shortened.
    long long taken = 0;
    int aborts() const { return mAborts; }
    long long cutAfter() const { return mCutAfter; }
    void cut() { mConnected = false; }

private:
    long long mCutAfter;
    // A plain bool is enough: while the session runs, its thread is the one using the link, and
    // the test reads the link's counters after joining that thread.
    bool mConnected = true;
    int mAborts = 0;
    CutBuffer mOut;
    NoInput mIn;
};

// Defined after CutLink because the body needs the complete class.
int CutBuffer::writeRawData(const char*, int count) {
    if (!mLink.isConnected() || count <= 0) return 0;
    // With a limit of 5000 and 4990 taken, a 20-byte write has room for 10: taken becomes 5000,
    // the link is cut and 10 is returned. A write that fits exactly leaves the link connected, and
    // the next one is cut with 0 bytes taken.
    const long long room = mLink.cutAfter() - mLink.taken;
    if (room < count) {
        mLink.taken += std::max(0LL, room);
        mLink.cut();
        return int(std::max(0LL, room));
    }
    mLink.taken += count;
    return count;
}
// The total stays readable after the cut, so comparing it before and after a write shows how much
// got through.
long long CutBuffer::length() const {
    return mLink.taken;
}
bool CutBuffer::isConnected() const {
    return mLink.isConnected();
}

// ---- the rig -----------------------------------------------------------------

// A frame bus fed by a scripted capture, and one session on a memory link.
class Rig {
public:
    // The decoder and the link have to be told the same byte order, since the decoder parses
    // exactly what the session writes to that link. By default the client lists raw alone.
    explicit Rig(bool littleEndian = false) {
        client.setTablet(littleEndian);
        capture = installPermitCapture(bus);
        link = new MemoryLink;
        link->setLittleEndian(littleEndian);
        session = std::make_unique<RfbProtocol>(link, &bus, nullptr, nullptr);
        // The tap captures this, so a Rig has to stay where it was built. Lines are sorted by
        // severity for saidOut and saidErr.
        session->logTap = [this](bool isError, const std::string& line) {
            (isError ? errors : lines).push_back(line);
        };
        setEncodings({0});
    }
    ~Rig() {
        // The session goes first, while the bus it points to still exists. lines and errors are
        // declared after session and would otherwise be destroyed before it, leaving the log tap
        // with dead vectors if the session logs on its way out.
        session.reset();
        bus.set(nullptr);
    }

    // Writes the session's fields directly instead of feeding a SetEncodings message. The vector
    // keeps the client's order of preference, the set serves lookups, and the two flags are
    // derived from the set.
    void setEncodings(const std::vector<int32_t>& encodings) {
        session->clientEncodings = encodings;
        session->clientEncodingSet = std::set<int32_t>(encodings.begin(), encodings.end());
        session->copyRect = session->clientEncodingSet.count(1) ? 1 : 0;
        session->updateMark = session->clientEncodingSet.count(-350) ? 1 : 0;
        // Comes last, so that the choice of encoder sees the new lists and flags.
        session->setEncoder();
    }

    // The capture shows picture with damage and moves; true once published.
    bool publish(const Image& picture, const Region& damage, const ScreenMoves& moves = ScreenMoves{}) {
        // Blocks until the picture is published or KWait runs out, so a later pass can rely on the
        // frame being there.
        return publishThrough(bus, *capture, picture, damage, moves, KWait);
    }
    bool publishWhole(const Image& picture) { return publishWholeThrough(bus, *capture, picture, KWait); }

    // The client's first whole-screen update: picture is published, requested
    // and applied to a 4-byte client picture; fails unless exactly one update went out.
    ::testing::AssertionResult showFirst(const Image& picture) {
        // The client picture is zeroed before anything is sent, so pixels missing from the first
        // update show up as differences in clientMatchesFrame.
        resetClient(picture.size);
        if (!publishWhole(picture))
            return ::testing::AssertionFailure() << "the first frame was not published";
        // An incremental request is enough here, because a new session still owes the client the
        // whole screen.
        request(true, picture.bounds());
        const size_t count = pass().size();
        if (count != 1) return ::testing::AssertionFailure() << count << " updates for the first frame";
        return ::testing::AssertionSuccess();
    }

    // The client's FramebufferUpdateRequest.
    void request(bool incremental, const Rect& area) {
        // A Rect is given as top, left, bottom, right, while the request carries x, y, width and
        // height. Rect{2, 4, 6, 10} therefore asks for x 4, y 2, 6 wide and 4 high.
        session->noteRequest(incremental ? 1 : 0, uint16_t(area.left), uint16_t(area.top),
                             uint16_t(area.width()), uint16_t(area.height()));
    }

    // The client's picture starts afresh: size pixels of zero in the
    // session's client format.
    void resetClient(Size size) {
        client.setFormat(session->clientFormat);
        client.setScreen(size.width, size.height);
    }

    // The updates written since from, read and painted as the client does.
    ::testing::AssertionResult readSince(size_t from, std::vector<DecodedUpdate>& updates) {
        // Set again before each read, because tests change the session's client format between
        // updates and the bytes have to be parsed in the format they were written in.
        client.setFormat(session->clientFormat);
        std::string why;
        if (!client.readUpdates(link->sent(), from, updates, &why))
            return ::testing::AssertionFailure() << why;
        return ::testing::AssertionSuccess();
    }

    // One pass of the session loop's update step; returns the updates written.
    std::vector<DecodedUpdate> pass() {
        // The link keeps everything sent since the start, so the offset taken before the step
        // separates this pass's bytes from older ones.
        const size_t from = link->sent().size();
        testing::runUpdateStep(*session, *link, session->updateIncremental != 0, true);
        std::vector<DecodedUpdate> updates;
        // A fatal assertion cannot be used in a function that returns a value. A decoding error
        // therefore marks the test as failed, and whatever was decoded is still returned.
        EXPECT_TRUE(readSince(from, updates));
        return updates;
    }

    // One sendVideo call on regions outside the loop's update step; updates
    // gets what it wrote, read as a client would.
    ::testing::AssertionResult sendAndRead(std::vector<Rect>& regions, std::vector<DecodedUpdate>& updates) {
        // No frame is taken and no regions are built here, so the writer gets exactly the caller's
        // list; a test that needs a frame in the session must have taken it before.
        const size_t from = link->sent().size();
        session->sendVideo(regions);
        return readSince(from, updates);
    }

    // The client picture matches the session's frame in the client format.
    ::testing::AssertionResult clientMatchesFrame() const {
        // The reference is the frame the session holds, not the picture the test painted, so this
        // checks the path from the session's frame to the client.
        const std::vector<uint8_t> want = expectedBytes(session->frameImage, session->clientFormat);
        const ClientPicture& picture = client.picture();
        if (picture.width != session->frameImage.size.width ||
            picture.height != session->frameImage.size.height)
            return ::testing::AssertionFailure()
                   << "client picture " << picture.width << "x" << picture.height;
        // Only the dimensions were compared above, so the client picture must already use the
        // session's current pixel size. After a format change, resetClient has to run first or the
        // byte indexes do not line up.
        for (size_t i = 0; i < want.size(); ++i) {
            if (want[i] != picture.pixels[i]) {
                // Turns the byte index into a pixel index: byte 10 of a 4-byte format lies in
                // pixel 2.
                const size_t px = i / size_t(picture.bytesPerPixel);
                return ::testing::AssertionFailure() << "pixel (" << px % size_t(picture.width) << ","
                                                     << px / size_t(picture.width) << ") differs";
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Looks for the complete line, so the expected text must match the log word for word, numbers
    // included.
    bool saidOut(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool saidErr(const std::string& line) const {
        return std::find(errors.begin(), errors.end(), line) != errors.end();
    }

    // Declared before session, so it is also destroyed after it; the session holds its address.
    FrameBus bus;
    // Borrowed: the capture is installed in the bus, and publish steers it through this pointer.
    FakeCapture* capture = nullptr;
    MemoryLink* link = nullptr;  // owned by the session
    std::unique_ptr<RfbProtocol> session;
    UpdateDecoder client;
    std::vector<std::string> lines, errors;
};

Region damageOf(std::initializer_list<Rect> rects) {
    Region r;
    for (const Rect& rect : rects)
        r.addRect(rect);
    return r;
}

// ---- raw updates in both byte orders and several client formats --------------

struct FormatCase {
    const char* name;
    // Byte order of the protocol's own fields. It is separate from the pixel order in
    // format.bigEndian, and the cases below combine the two differently so that a mix-up shows.
    bool littleEndianLink;
    Format format;
    bool coarse;  // pictures limited to channel values every depth holds exactly
};

// The RGB565 cases use coarse pictures, since arbitrary channel values would be rounded on the way
// to 5 or 6 bits. The 32-bit cases keep 255 as channel maximum and can use full noise.
const FormatCase KFormatCases[] = {
    {"NativeBigEndianLink", false, KCaptureFormat, false},
    {"NativeLittleEndianLink", true, KCaptureFormat, false},
    {"Bgr32BigEndianPixels", false, Format{32, 24, 1, 1, 255, 255, 255, 0, 8, 16, {}}, false},
    {"Rgb565LittleEndianLink", true, Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}}, true},
    {"Rgb565BigEndianPixels", false, Format{16, 16, 1, 1, 31, 63, 31, 11, 5, 0, {}}, true},
};

class RawUpdates : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RawUpdates, FullThenIncrementalUpdatesRebuildTheFrame) {
    const FormatCase& c = GetParam();
    Rig rig(c.littleEndianLink);
    rig.session->clientFormat = c.format;
    // Assigning clientFormat bypasses the message handler, so the encoder store has to be told the
    // same format by hand.
    rig.session->encoderStore->setClientFormat(c.format);
    const Size size{67, 35};  // odd sizes: no alignment hides an offset error
    // Has to follow the format change, because the client picture is laid out in the session's
    // format. showFirst is not used, as this test looks into the first update itself.
    rig.resetClient(size);

    Image first;
    paintNoise(first, size, 1, c.coarse);
    ASSERT_TRUE(rig.publishWhole(first));
    rig.request(true, Rect{0, 0, size.height, size.width});
    std::vector<DecodedUpdate> updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 1u);
    const DecodedRect& whole = updates[0].rects[0];
    EXPECT_EQ(whole.encoding, 0);
    EXPECT_EQ(whole.x, 0);
    EXPECT_EQ(whole.y, 0);
    EXPECT_EQ(whole.w, size.width);
    EXPECT_EQ(whole.h, size.height);
    EXPECT_TRUE(rig.clientMatchesFrame());
    // A delivered whole screen settles both debts: the refresh and the request that asked for it.
    EXPECT_FALSE(rig.session->fullRefreshPending);
    EXPECT_FALSE(rig.session->updateRequested);

    // Two separate changes: only they are sent, and the picture follows.
    Image second;
    paintNoise(second, size, 2, c.coarse);
    Image next;
    next.copyFrom(&first);
    const Rect a{3, 5, 9, 20};
    const Rect b{20, 40, 33, 66};
    // The source position equals the destination, so each changed block shows the pixels the
    // second picture has at the same place.
    next.copyFrom(&second, a.left, a.top, a);
    next.copyFrom(&second, b.left, b.top, b);
    ASSERT_TRUE(rig.publish(next, damageOf({a, b})));
    rig.request(true, Rect{0, 0, size.height, size.width});
    updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u);
    // a covers 6 x 15 = 90 pixels and b 13 x 26 = 338, so 428 raw pixels are due. Comparing the
    // total leaves the writer free to split the areas into rectangles as it likes.
    EXPECT_EQ(updates[0].area(0), a.area() + b.area());
    EXPECT_TRUE(rig.clientMatchesFrame());
}

INSTANTIATE_TEST_SUITE_P(Formats, RawUpdates, ::testing::ValuesIn(KFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- requests ------------------------------------------------------------------

TEST(UpdateRequests, IncrementalWithoutChangesWritesNothingAndStaysOwed) {
    Rig rig;
    const Size size{16, 8};
    Image pic;
    paintNoise(pic, size, 3, false);
    ASSERT_TRUE(rig.showFirst(pic));

    rig.request(true, Rect{0, 0, 8, 16});
    // Nothing has changed since the first update, so no regions are built and the step does not
    // call the writer at all.
    EXPECT_TRUE(rig.pass().empty());
    EXPECT_TRUE(rig.session->updateRequested);

    // A non-incremental request needs pixels: an empty list writes nothing.
    rig.request(false, Rect{0, 0, 8, 16});
    std::vector<Rect> none;
    const size_t before = rig.link->sent().size();
    // Called directly, because a normal pass would build regions for the non-incremental request
    // and the empty list would not reach the writer.
    rig.session->sendVideo(none);
    EXPECT_EQ(rig.link->sent().size(), before);
    EXPECT_TRUE(rig.session->updateRequested);
    EXPECT_FALSE(rig.session->updateInProgress);

    // A non-incremental request resends exactly the requested area.
    rig.request(false, Rect{2, 4, 6, 10});
    // The frame has not changed, so these pixels go out purely because a non-incremental request
    // asks for its area regardless of damage.
    const std::vector<DecodedUpdate> updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 1u);
    EXPECT_EQ(updates[0].rects[0].x, 4);
    EXPECT_EQ(updates[0].rects[0].y, 2);
    EXPECT_EQ(updates[0].rects[0].w, 6);
    EXPECT_EQ(updates[0].rects[0].h, 4);
    EXPECT_TRUE(rig.clientMatchesFrame());
}

// Damage outside a partial request must still reach the client later, whether
// the partial request was incremental or not.
class PartialRequest : public ::testing::TestWithParam<bool> {};

TEST_P(PartialRequest, DamageOutsideTheAreaStaysOwed) {
    const bool incremental = GetParam();
    Rig rig;
    const Size size{40, 20};
    const Rect screen{0, 0, 20, 40};
    // Columns 0 to 19. The damage at left ends at column 10 and the one at right starts at column
    // 25, so neither straddles the border of the request.
    const Rect leftHalf{0, 0, 20, 20};
    Image first;
    paintNoise(first, size, 4, false);
    ASSERT_TRUE(rig.showFirst(first));

    Image changed;
    paintNoise(changed, size, 5, false);
    const Rect left{2, 2, 8, 10};
    const Rect right{10, 25, 18, 38};
    Image next;
    next.copyFrom(&first);
    next.copyFrom(&changed, left.left, left.top, left);
    next.copyFrom(&changed, right.left, right.top, right);
    ASSERT_TRUE(rig.publish(next, damageOf({left, right})));

    rig.request(incremental, leftHalf);
    std::vector<DecodedUpdate> updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u);
    for (const DecodedRect& r : updates[0].rects)
        EXPECT_LE(r.x + r.w, 20) << "only the left half was asked for";

    rig.request(true, screen);
    updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u) << "the right half's damage was lost";
    // 8 x 13 = 104 pixels. A larger sum would mean that the left damage was sent a second time, a
    // smaller one that part of the right damage was forgotten.
    EXPECT_EQ(updates[0].area(0), right.area());
    EXPECT_TRUE(rig.clientMatchesFrame());
    // Once both halves are delivered nothing may remain owed, or later updates would resend pixels
    // the client already has.
    EXPECT_TRUE(rig.session->pendingRegion.rects.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, PartialRequest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Incremental" : "NonIncremental"; });

// ---- moves -------------------------------------------------------------------------

TEST(UpdateMoves, ScrollGoesAsCopyRectBeforeThePixels) {
    Rig rig;
    // Encoding 1 switches on the copyRect flag in setEncodings; the 0 keeps raw available for the
    // new strip.
    rig.setEncodings({1, 0});
    const Size size{32, 24};
    Image first;
    paintNoise(first, size, 6, false);
    ASSERT_TRUE(rig.showFirst(first));

    // The whole screen scrolls up by 4 rows; the bottom strip is new.
    Image next;
    next.copyFrom(&first);
    const Rect dest{0, 0, 20, 32};
    // Rows 4 to 23 of the old picture land on rows 0 to 19, the same movement the capture reports
    // below.
    next.moveWithin(0, 4, dest);
    Image fresh;
    paintNoise(fresh, size, 7, false);
    const Rect strip{20, 0, 24, 32};
    next.copyFrom(&fresh, strip.left, strip.top, strip);
    ScreenMoves moves;
    // The rectangle is the destination, 32 x 20 at the origin, and the offset is -4 rows, so the
    // source starts at row 4. Taken as the source, the rectangle would move off the top of the
    // screen.
    moves.moves[0] = ScreenMoves::Move{0, 0, 32, 20, 0, -4};
    moves.count = 1;
    ASSERT_TRUE(rig.publish(next, damageOf({strip}), moves));

    rig.request(true, Rect{0, 0, 24, 32});
    const std::vector<DecodedUpdate> updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_GE(updates[0].rects.size(), 2u);
    // The copy has to come first: rows 16 to 19 are filled from the client's old rows 20 to 23,
    // which are exactly the rows the strip overwrites. With the strip sent earlier, the copy would
    // pick up new pixels.
    const DecodedRect& copy = updates[0].rects[0];
    EXPECT_EQ(copy.encoding, 1);
    EXPECT_EQ(copy.w, 32);
    EXPECT_EQ(copy.h, 20);
    // 4 x 32 = 128 pixels: the moved part must not be sent as pixels too.
    EXPECT_EQ(updates[0].area(0), strip.area());
    EXPECT_TRUE(rig.clientMatchesFrame());
    // A move that stayed pending would be applied again by the next update and shift a picture
    // that is already right.
    EXPECT_EQ(rig.session->pendingMoves.count, 0);
}

// ---- pixel format change ----------------------------------------------------------

TEST(UpdateFormat, SetPixelFormatMidStreamChangesTheNextUpdate) {
    Rig rig;
    const Size size{19, 7};
    Image pic;
    // Coarse, because the same picture is later sent as RGB565 and must convert without rounding.
    paintNoise(pic, size, 8, true);
    ASSERT_TRUE(rig.showFirst(pic));
    ASSERT_TRUE(rig.clientMatchesFrame());

    // SetPixelFormat: RGB565, big-endian pixels, then a full request.
    const uint8_t message[20] = {0, 0, 0, 0, 16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0};
    // The message holds type 0, three padding bytes, 16 bits and depth 16, the big-endian and
    // true-colour flags, the maxima 31, 63, 31 as 16-bit numbers, the shifts 11, 5, 0 and three
    // more padding bytes: 20 in all.
    rig.link->feed(message, sizeof(message));
    ASSERT_TRUE(rig.session->processSyncMessage());
    ASSERT_EQ(rig.session->clientFormat.bitsPerPixel, 16);
    // The client picture still has 4-byte pixels from the first update and has to be rebuilt with
    // 2-byte ones.
    rig.resetClient(size);
    // Non-incremental, since the frame is unchanged and an incremental request would bring no
    // pixels.
    rig.request(false, Rect{0, 0, 7, 19});
    const std::vector<DecodedUpdate> updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 1u);
    // 19 x 7 x 2 = 266 bytes; the old format would have produced 532.
    EXPECT_EQ(updates[0].rects[0].body.size(), size_t(size.width * size.height * 2));
    EXPECT_TRUE(rig.clientMatchesFrame());
}

// ---- encoders that convert the frame piece by piece --------------------------------

struct PieceEncodingCase {
    const char* name;
    int32_t encoding;
};

const PieceEncodingCase KPieceEncodings[] = {{"CoRRE", 4}, {"Hextile", 5}, {"Zlib", 6}, {"ZRLE", 16}};

class PieceConvertingUpdates : public ::testing::TestWithParam<PieceEncodingCase> {};

// The client shows expected (pixels in its format, packed) byte for byte.
::testing::AssertionResult clientShows(const Rig& rig, const Image& expected) {
    // Compares with a picture the caller converted, where clientMatchesFrame would use the
    // rounding of expectedBytes. The buffer of expected must be packed like the client's, as the
    // two are walked with one index.
    const ClientPicture& picture = rig.client.picture();
    if (picture.pixels.size() < expected.buffer.size())
        return ::testing::AssertionFailure() << "client picture of " << picture.pixels.size() << " bytes";
    for (size_t i = 0; i < expected.buffer.size(); ++i) {
        if (picture.pixels[i] != expected.buffer[i]) {
            const size_t px = i / size_t(picture.bytesPerPixel);
            return ::testing::AssertionFailure() << "pixel (" << px % size_t(picture.width) << ","
                                                 << px / size_t(picture.width) << ") differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// RGB565 pixels of noise, whose whole-row and narrow conversions round
// differently: the session keeps no converted frame, the client gets the
// whole screen converted whole, the same pixels when part of the same frame
// is asked for again, and a change to part of the next frame converted as
// that part alone.
TEST_P(PieceConvertingUpdates, ClientGetsEachAreaConvertedAsOneWithoutAConvertedFrame) {
    Rig rig(true);
    const Format format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}};
    rig.session->clientFormat = format;
    rig.session->encoderStore->setClientFormat(format);
    // With a single encoding listed, the session has no other one to prefer.
    rig.setEncodings({GetParam().encoding});
    const Size size{200, 90};
    Image first;
    paintNoise(first, size, 3, false);
    ASSERT_TRUE(rig.showFirst(first));
    // The frame has been sent in another format than it was captured in, yet no converted copy of
    // it may remain in the session.
    EXPECT_FALSE(rig.session->convertedImage.hasPixels());
    Color converter;
    // The target format comes first and the source second. The test uses the engine's converter on
    // purpose, since noise is rounded differently depending on the area converted at once.
    ASSERT_TRUE(converter.setPixelFormats(format, KCaptureFormat));
    Image expected;
    expected.setProperties(size, format);
    converter.convert(first.bounds(), &expected, &first);
    EXPECT_TRUE(clientShows(rig, expected));

    // An area of 94 x 50 pixels at odd offsets, inside the unchanged frame. The expected picture
    // is not touched, so a piece converted on its own with other rounding would show up as a
    // difference.
    rig.request(false, Rect{10, 7, 60, 101});
    ASSERT_EQ(rig.pass().size(), 1u);
    EXPECT_TRUE(clientShows(rig, expected));

    Image second;
    paintNoise(second, size, 4, false);
    Image next;
    next.copyFrom(&first);
    const Rect block{20, 30, 70, 150};
    next.copyFrom(&second, block.left, block.top, block);
    ASSERT_TRUE(rig.publish(next, damageOf({block})));
    rig.request(true, first.bounds());
    ASSERT_EQ(rig.pass().size(), 1u);
    // Converts just the block into the existing expected picture; converting all of next again
    // could round the block differently from the way the client received it.
    converter.convert(block, &expected, &next);
    EXPECT_TRUE(clientShows(rig, expected));
    EXPECT_FALSE(rig.session->convertedImage.hasPixels());
}

INSTANTIATE_TEST_SUITE_P(Encodings, PieceConvertingUpdates, ::testing::ValuesIn(KPieceEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the piece budget ----------------------------------------------------------------

TEST(UpdatePieces, MoreThan150PiecesSendTheLargestAndKeepTheRestOwed) {
    Rig rig;
    const Size size{400, 100};
    Image pic;
    paintNoise(pic, size, 9, false);
    ASSERT_TRUE(rig.showFirst(pic));

    // 200 disjoint one-row pieces with the distinct areas 1..200, two per row.
    std::vector<Rect> regions;
    // Piece i is i + 1 pixels wide and starts in column 0 or 200. The last one, i = 199, lies in
    // row 99 and covers columns 200 to 399, so all pieces fit and no two overlap.
    for (int32_t i = 0; i < 200; ++i) {
        const int32_t x = (i % 2) * 200, y = i / 2;
        regions.push_back(Rect{y, x, y + 1, x + i + 1});
    }
    rig.request(true, Rect{0, 0, 100, 400});
    std::vector<DecodedUpdate> updates;
    // The list goes straight to the writer, because the step would build its own regions from the
    // damage instead.
    ASSERT_TRUE(rig.sendAndRead(regions, updates));
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 150u);
    int64_t smallestSent = INT64_MAX;
    for (const DecodedRect& r : updates[0].rects)
        smallestSent = std::min<int64_t>(smallestSent, int64_t(r.w) * r.h);
    // Of the areas 1 to 200 the 150 largest are 51 to 200. Since all areas differ, there is just
    // one correct choice.
    EXPECT_EQ(smallestSent, 51) << "the 50 smallest (areas 1..50) wait";

    // The 50 smallest are owed, nothing else.
    CoverageMap owed(0, 0, 400, 100), want(0, 0, 400, 100);
    // Both sides are painted as coverage, so the comparison does not depend on the order of the
    // owed pieces or on whether some were merged.
    owed.paint(rig.session->pendingRegion.rects);
    for (size_t i = 0; i < 50; ++i)
        want.paint(regions[i]);
    EXPECT_TRUE(owed.sameCoverage(want)) << owed.firstDifference(want);
}

// ---- desktop size ------------------------------------------------------------------------

struct ResizeCase {
    const char* name;
    int32_t encoding;  // -222, -223 or 0 for neither
    // Bytes that follow the rectangle's header: the plain kind carries its size in the header
    // alone.
    size_t bodyBytes;
};

const ResizeCase KResizeCases[] = {
    {"DesktopSize", -223, 0},
    {"DesktopConfiguration", -222, 12},
};

class Resize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(Resize, NewSizeIsAnnouncedThenTheWholeScreenFollows) {
    const ResizeCase& c = GetParam();
    Rig rig;
    rig.setEncodings({0, c.encoding});
    // The size the client is taken to hold. It differs from the second frame's 24x12, which is
    // what makes an announcement necessary.
    rig.session->announcedSize = Size{16, 12};
    Image small;
    paintNoise(small, Size{16, 12}, 10, false);
    ASSERT_TRUE(rig.showFirst(small));

    Image big;
    paintNoise(big, Size{24, 12}, 11, false);
    ASSERT_TRUE(rig.publishWhole(big));
    // Still in the old size, as the client has not been told about the new one.
    rig.request(true, Rect{0, 0, 12, 16});
    EXPECT_TRUE(rig.pass().empty()) << "the first call only notes the new size";
    EXPECT_TRUE(rig.session->desktopSizePending);
    EXPECT_TRUE(rig.saidOut("frame is 24x12, client holds 16x12; announcing first"));

    // No new request is made: the one above stayed owed through the empty pass and is answered by
    // the announcement.
    std::vector<DecodedUpdate> updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 1u);
    const DecodedRect& r = updates[0].rects[0];
    EXPECT_EQ(r.encoding, c.encoding);
    EXPECT_EQ(r.w, 24);
    EXPECT_EQ(r.h, 12);
    ASSERT_EQ(r.body.size(), c.bodyBytes);
    if (c.bodyBytes == 12) {
        // The last four bytes are the new width 24 and height 12 as 16-bit numbers, high byte
        // first because this rig's link is big-endian.
        const std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0, 12};
        EXPECT_EQ(r.body, want);
    }
    EXPECT_FALSE(rig.session->updateRequested) << "the size update consumes the request";

    rig.request(true, Rect{0, 0, 12, 24});
    updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].area(0), 24 * 12);
    // The test does not reset the client between the sizes, so this also needs the decoder's
    // picture to have grown to 24x12 from the announcement.
    EXPECT_TRUE(rig.clientMatchesFrame());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Resize, ::testing::ValuesIn(KResizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResizeUnsupported, ClientWithoutSizeMessagesGetsClippedPiecesAndAWholeScreen) {
    Rig rig;
    rig.session->announcedSize = Size{16, 12};
    Image small;
    paintNoise(small, Size{16, 12}, 12, false);
    ASSERT_TRUE(rig.showFirst(small));

    Image narrow;
    paintNoise(narrow, Size{10, 12}, 13, false);
    ASSERT_TRUE(rig.publishWhole(narrow));
    // A piece wholly outside the narrower frame is dropped and owes a refresh.
    std::vector<Rect> regions = {Rect{0, 0, 12, 10}, Rect{0, 12, 12, 16}};
    // Makes the session hold the 10x12 frame before the writer gets regions laid out for 16
    // columns. The second one starts at column 12, past the right edge.
    rig.session->takeFrame();
    // Cleared so that the refresh found pending after the call can come only from the dropped
    // piece.
    rig.session->fullRefreshPending = 0;
    rig.request(true, Rect{0, 0, 12, 16});
    std::vector<DecodedUpdate> updates;
    ASSERT_TRUE(rig.sendAndRead(regions, updates));
    EXPECT_TRUE(rig.saidOut("clipped 1 rect(s) to the current framebuffer (10x12)"));
    EXPECT_TRUE(rig.session->fullRefreshPending);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].rects.size(), 1u);
    for (const DecodedUpdate& u : updates)
        for (const DecodedRect& r : u.rects)
            EXPECT_NE(r.encoding, -223);
}

// ---- cursor, pointer and the update mark ---------------------------------------------------

TEST(UpdateExtras, PendingCursorAndPointerWithNoPixelsMakeOneUpdateCursorFirst) {
    Rig rig;
    // Encoding -239 carries the cursor shape and -232 the pointer position; both must be listed
    // for the two rectangles to be expected.
    rig.setEncodings({0, -239, -232});
    rig.session->cursorPending = true;
    rig.session->cursorPendingHotX = 1;
    rig.session->cursorPendingHotY = 2;
    rig.session->cursorPendingWidth = 2;
    rig.session->cursorPendingHeight = 2;
    // Four bytes for each of the 2 x 2 pixels make 16. The mask needs one bit per pixel with rows
    // padded to whole bytes, so two rows take 2 bytes, and 0xC0 sets the two leftmost bits.
    rig.session->pendingCursorPixels.assign(2 * 2 * 4, 0xAB);
    rig.session->pendingCursorMask.assign(2, 0xC0);
    rig.session->pointerPending = true;
    rig.session->pointerPendingX = 7;
    rig.session->pointerPendingY = 9;
    // A new session owes the whole screen; with that debt cleared, the cursor and the pointer are
    // the only work left.
    rig.session->fullRefreshPending = 0;
    rig.request(true, Rect{0, 0, 1, 1});

    std::vector<Rect> none;
    std::vector<DecodedUpdate> updates;
    ASSERT_TRUE(rig.sendAndRead(none, updates));
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 2u);
    EXPECT_EQ(updates[0].rects[0].encoding, -239);
    // The cursor rectangle carries the hot spot in its x and y, not a place on the screen.
    EXPECT_EQ(updates[0].rects[0].x, 1);
    EXPECT_EQ(updates[0].rects[0].y, 2);
    EXPECT_EQ(updates[0].rects[0].body.size(), 16u + 2u);
    EXPECT_EQ(updates[0].rects[1].encoding, -232);
    EXPECT_EQ(updates[0].rects[1].x, 7);
    EXPECT_EQ(updates[0].rects[1].y, 9);
    EXPECT_FALSE(rig.session->cursorPending);
    EXPECT_FALSE(rig.session->pointerPending);
    EXPECT_EQ(rig.session->pointerSentX, 7);
    // An update without pixels still answers the request, so the client has to ask again before
    // the next one.
    EXPECT_FALSE(rig.session->updateRequested);
}

struct PointerCase {
    const char* name;
    bool listsClientPointer;  // -351 announced
    bool touch;
    bool clientOriginated;
    int32_t want;
};

// Touch or client origin alone is enough for the -351 kind. The last case sets both without the
// client listing it, so the plain kind has to be used.
const PointerCase KPointerCases[] = {
    {"Plain", true, false, false, -232},
    {"Touch", true, true, false, -351},
    {"ClientOriginated", true, false, true, -351},
    {"TouchWithoutSupport", false, true, true, -232},
};

class PointerEncoding : public ::testing::TestWithParam<PointerCase> {};

TEST_P(PointerEncoding, PicksTheClientOriginatedKindOnlyWhenAnnounced) {
    const PointerCase& c = GetParam();
    Rig rig;
    std::vector<int32_t> encodings = {0, -232};
    if (c.listsClientPointer) encodings.push_back(-351);
    rig.setEncodings(encodings);
    rig.session->pointerPending = true;
    rig.session->touchActive = c.touch ? 1 : 0;
    rig.session->pointerPendingClientOriginated = c.clientOriginated;
    // Keeps the whole-screen refresh of a new session out of the way, so the pointer is the sole
    // rectangle.
    rig.session->fullRefreshPending = 0;
    rig.request(true, Rect{0, 0, 1, 1});
    std::vector<Rect> none;
    std::vector<DecodedUpdate> updates;
    ASSERT_TRUE(rig.sendAndRead(none, updates));
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 1u);
    EXPECT_EQ(updates[0].rects[0].encoding, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, PointerEncoding, ::testing::ValuesIn(KPointerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateExtras, UpdateMarkOnlyWhenAnnouncedAndNumbersTheUpdates) {
    Rig rig;
    const Size size{8, 4};
    rig.resetClient(size);
    Image pic;
    paintNoise(pic, size, 14, false);
    ASSERT_TRUE(rig.publishWhole(pic));
    rig.request(true, Rect{0, 0, 4, 8});
    std::vector<DecodedUpdate> updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u);
    for (const DecodedRect& r : updates[0].rects)
        EXPECT_NE(r.encoding, -350) << "no mark by default";

    rig.setEncodings({0, -350});
    Image next;
    paintNoise(next, size, 15, false);
    ASSERT_TRUE(rig.publishWhole(next));
    // Set by hand, so that the next mark has a flag to carry.
    rig.session->resyncPending = 1;
    rig.request(true, Rect{0, 0, 4, 8});
    updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 2u);
    const DecodedRect& mark = updates[0].rects[0];
    EXPECT_EQ(mark.encoding, -350);
    EXPECT_EQ(mark.w, 0);
    EXPECT_EQ(updates[0].mark.flags, 0x4000u) << "resync bit, no lane tiles";
    EXPECT_EQ(updates[0].mark.updateId, rig.session->updateId);
    // The first update went out without a mark but was counted all the same, so this second one is
    // number 2.
    EXPECT_EQ(rig.session->updateId, 2u);
    EXPECT_TRUE(std::all_of(mark.body.begin() + 6, mark.body.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(updates[0].rects[1].encoding, 0);
    EXPECT_FALSE(rig.session->resyncPending);
    // Sending the mark moves the state from pending to delivered, so the next update does not
    // repeat the bit.
    EXPECT_TRUE(rig.session->resyncDelivered);
}

// ---- encoders of other shapes -------------------------------------------------

// An encoder that encodes whole frames only, or whole tile sets, or fails.
class ShapedEncoder final : public Encoder {
public:
    enum class Shape { WholeFrame, TileSet, FailingTileSet };
    ShapedEncoder(const EncoderSetup& setup, Shape shape) : Encoder(setup), mShape(shape) {}
    // Reports raw, so that the plain decoder can read what encodeRect writes.
    int getEncoding() const override { return 0; }
    bool encodeRect(const Rect& rect, const Image* image, std::string*) override {
        // Copies 4-byte pixels straight from the image, which is correct just as long as the
        // client format equals the capture format, as ShapedStore sets it up.
        const size_t row = size_t(rect.width()) * 4;
        for (int32_t y = rect.top; y < rect.bottom; ++y)
            out->writeRawData(reinterpret_cast<const char*>(image->pixel(rect.left, y)), int(row));
        return true;
    }
    bool wholeFrameOnly() const override { return mShape == Shape::WholeFrame; }
    // The failing shape also claims to handle tile sets; otherwise the writer would have no reason
    // to call encodeTileSet and run into the failure.
    bool canEncodeTileSet() const override { return mShape != Shape::WholeFrame; }
    bool encodeTileSet(const std::vector<Rect>& tiles, const Image*, std::vector<TilePayload>& payloads,
                       std::string*) override {
        // Returns before any payload is added, so the caller gets an empty list together with the
        // failure.
        if (mShape == Shape::FailingTileSet) return false;
        // Tile i gets encoding 25 + i and i + 1 bytes of value 0xA0 + i. The second tile thus
        // carries encoding 26 and A1 A1, so swapped payloads or lengths are noticeable.
        for (size_t i = 0; i < tiles.size(); ++i)
            payloads.push_back(TilePayload{int32_t(25 + i), std::vector<uint8_t>(i + 1, uint8_t(0xA0 + i))});
        return true;
    }

private:
    Shape mShape;
};

// Serves the shaped encoder in place of raw.
class ShapedStore final : public EncoderStore {
public:
    ShapedStore(IBuffer* out, ShapedEncoder::Shape shape)
        : EncoderStore(out, KCaptureFormat), mShape(shape) {}

protected:
    // Ignores the requested encoding number, so whatever the session picks ends up with the shaped
    // encoder.
    std::unique_ptr<Encoder> createEncoder(int, const EncoderSetup& setup) override {
        return std::make_unique<ShapedEncoder>(setup, mShape);
    }

private:
    ShapedEncoder::Shape mShape;
};

// Restores the own-client mode switch when a test ends.
struct OwnClientMode {
    // The old value is saved by the initializer before the body overwrites it. The switch is
    // global, so without the restore it would leak into later tests of the same process.
    explicit OwnClientMode(bool on) : saved(GVyMode) { GVyMode = on; }
    ~OwnClientMode() { GVyMode = saved; }
    bool saved;
};

// A rig whose first whole-screen update has gone out, using the shaped encoder.
void startShaped(Rig& rig, ShapedEncoder::Shape shape, const Size& size) {
    // The new store writes to the same output as the session, so encoder bytes and rectangle
    // headers land in one stream in the right order.
    rig.session->encoderStore = std::make_unique<ShapedStore>(&rig.link->output(), shape);
    rig.resetClient(size);
    Image pic;
    paintNoise(pic, size, 17, false);
    ASSERT_TRUE(rig.publishWhole(pic));
    // Takes the frame without writing anything. Clearing the pending region and the refresh then
    // leaves the session as if the screen had been delivered, so the tests see just their own
    // regions on the link.
    ASSERT_TRUE(rig.session->takeFrame());
    rig.session->pendingRegion.rects.clear();
    rig.session->fullRefreshPending = 0;
}

TEST(EncoderShapes, WholeFrameEncoderSendsTheFrameAndDropsMoves) {
    Rig rig;
    rig.setEncodings({0, 1, -350});
    const Size size{12, 6};
    startShaped(rig, ShapedEncoder::Shape::WholeFrame, size);
    rig.session->pendingMoves = ScreenMoves{};
    // A move is queued although the client lists CopyRect, so its absence from the update is due
    // to the encoder's shape and not to the client.
    rig.session->pendingMoves.moves[0] = ScreenMoves::Move{0, 0, 4, 4, 2, 0};
    rig.session->pendingMoves.count = 1;
    rig.request(true, Rect{0, 0, 6, 12});
    // One single pixel is asked for, yet the rectangle expected below is the full 12 x 6 frame.
    std::vector<Rect> regions = {Rect{1, 1, 2, 2}};
    const size_t from = rig.link->sent().size();
    rig.session->sendVideo(regions);
    std::vector<DecodedUpdate> updates;
    ASSERT_TRUE(rig.readSince(from, updates));
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 2u) << "the mark and one whole-frame rectangle, no CopyRect";
    EXPECT_EQ(updates[0].rects[0].encoding, -350);
    EXPECT_EQ(updates[0].mark.flags, 0x8000u);
    EXPECT_EQ(updates[0].rects[1].w, 12);
    EXPECT_EQ(updates[0].rects[1].h, 6);
    // Dropped rather than kept: the whole frame already shows the moved pixels, and a later copy
    // would move them again.
    EXPECT_EQ(rig.session->pendingMoves.count, 0);
}

TEST(EncoderShapes, TileSetPayloadsCarryTheirEncodingsAndOwnClientLengths) {
    // Declared before the rig, so the mode is on when the session is built and is restored after
    // the session is gone.
    OwnClientMode vy(true);
    Rig rig(true);
    const Size size{32, 8};
    startShaped(rig, ShapedEncoder::Shape::TileSet, size);
    rig.request(true, Rect{0, 0, 8, 32});
    std::vector<Rect> regions = {Rect{0, 0, 4, 4}, Rect{0, 20, 2, 30}};
    const size_t from = rig.link->sent().size();
    rig.session->sendVideo(regions);
    // The raw bytes are compared, because the length field before each payload is part of what
    // this test checks.
    const std::vector<uint8_t> got(rig.link->sent().begin() + long(from), rig.link->sent().end());
    // Little-endian: header, then per piece x, y, w, h, encoding, u32 length, bytes.
    const std::vector<uint8_t> want = {
        0,    0,  2, 0, 0, 0,  0, 0, 4, 0,  4, 0, 25, 0, 0, 0, 1, 0,    0,    0,
        0xA0, 20, 0, 0, 0, 10, 0, 2, 0, 26, 0, 0, 0,  2, 0, 0, 0, 0xA1, 0xA1,
    };
    // The header takes 4 bytes with a count of 2. Each piece has 12 bytes of header and 4 of
    // length, then its payload of 1 or 2 bytes: 4 + 17 + 18 = 39. Rect{0, 20, 2, 30} appears as x
    // 20, y 0, width 10, height 2.
    EXPECT_EQ(got, want);
}

TEST(EncoderShapes, FailedTileSetWritesNothingAndKeepsTheUpdateOwed) {
    Rig rig;
    const Size size{32, 8};
    startShaped(rig, ShapedEncoder::Shape::FailingTileSet, size);
    rig.session->pendingRegion.addRect(Rect{0, 0, 4, 4});
    rig.request(true, Rect{0, 0, 8, 32});
    const size_t from = rig.link->sent().size();
    EXPECT_TRUE(rig.pass().empty());
    EXPECT_EQ(rig.link->sent().size(), from);
    EXPECT_TRUE(rig.saidErr("encoder produced nothing for 1 tiles - dropping this update"));
    // The request and the region both survive the failure, so a later pass can try again. The link
    // stays open because no part of an update has reached the client.
    EXPECT_TRUE(rig.session->updateRequested);
    EXPECT_FALSE(rig.session->updateInProgress);
    EXPECT_EQ(rig.session->pendingRegion.rects.size(), 1u);
    EXPECT_TRUE(rig.link->isConnected());
}

// ---- the service hook ---------------------------------------------------------------------

// While an update is encoded, input is handled; one request is read and
// held for the session loop (what follows it is handled too), a second one
// and whatever changes the format or encodings wait in the link.
TEST(ServiceHook, HandlesInputHoldsOneRequestAndLeavesUpdateChangingMessagesForTheLoop) {
    Rig rig;
    // KeyEvent (type 4, 8 bytes), FramebufferUpdateRequest (type 3, 10 bytes),
    // KeyEvent, a second request, then SetEncodings (type 2) with none.
    const uint8_t key[8] = {4, 1, 0, 0, 0, 0, 0, 0x61};
    // Type 3, incremental, x 0, y 0, width 8 and height 4, as 16-bit numbers with the high byte
    // first. The second request differs in the incremental byte, which tells the two apart later.
    const uint8_t request[10] = {3, 1, 0, 0, 0, 0, 0, 8, 0, 4};
    const uint8_t fullRequest[10] = {3, 0, 0, 0, 0, 0, 0, 8, 0, 4};
    const uint8_t encodings[4] = {2, 0, 0, 0};
    rig.link->feed(key, sizeof(key));
    rig.link->feed(request, sizeof(request));
    rig.link->feed(key, sizeof(key));
    rig.link->feed(fullRequest, sizeof(fullRequest));
    // Starts from no request, so a request applied too early by the hook would be seen in this
    // field.
    rig.session->updateRequested = 0;
    rig.session->serviceWhileEncoding();
    // 36 bytes were fed and 8 + 10 + 8 = 26 consumed. The second request stays because the single
    // holding slot is taken.
    EXPECT_EQ(rig.link->bytesAvailable(), 10) << "both key events handled, the second request waits";
    EXPECT_EQ(rig.session->updateRequested, 0) << "the update being written keeps its request";
    ASSERT_TRUE(rig.session->heldRequest.held);
    EXPECT_EQ(rig.session->heldRequest.incremental, 1);
    EXPECT_EQ(rig.session->heldRequest.w, 8);
    EXPECT_EQ(rig.session->heldRequest.h, 4);

    // The loop applies the held request, then reads the second.
    rig.session->applyHeldRequest();
    EXPECT_FALSE(rig.session->heldRequest.held);
    EXPECT_EQ(rig.session->updateRequested, 1);
    EXPECT_EQ(rig.session->updateIncremental, 1);
    // Reads the message left in the link; the incremental flag turning from 1 to 0 proves it was
    // the second request.
    ASSERT_TRUE(rig.session->processSyncMessage());
    EXPECT_EQ(rig.session->updateIncremental, 0);

    rig.link->feed(encodings, sizeof(encodings));
    rig.link->feed(key, sizeof(key));
    rig.session->serviceWhileEncoding();
    // The slot is free again, so it is SetEncodings that stops the hook. The 8-byte key event
    // behind it waits with its 4 bytes, since messages have to be handled in the order they came.
    EXPECT_EQ(rig.link->bytesAvailable(), 12) << "SetEncodings and what follows it wait";
}

// ---- two sessions, one of them cut off mid-update ------------------------------------------

// Runs one session's update loop on its own thread, asking for the whole
// screen after every update, until stop is set or its link is gone.
void runSession(RfbProtocol& session, const std::atomic<bool>& stop, std::atomic<int>& updates) {
    while (!stop.load() && session.link && session.link->isConnected()) {
        const bool took = session.takeFrame();
        const Size size = session.frameImage.size;
        // The width is 0 until the first frame arrives, and a request that is still owed is not
        // replaced by a new one.
        if (size.width > 0 && !session.updateRequested)
            session.noteRequest(1, 0, 0, uint16_t(size.width), uint16_t(size.height));
        std::vector<Rect>& regions = IProtocol::cleanupVector();
        if (session.updateRequested) session.buildUpdateRegions(regions, session.updateIncremental != 0);
        if (!regions.empty()) {
            session.sendVideo(regions);
            // The request is cleared when an update has gone out. One that failed or was put off
            // leaves it set and is not counted.
            if (!session.updateRequested) ++updates;
        } else if (!took) {
            // Waits just when there was neither a new frame nor anything to send; after a fresh
            // frame the loop goes round at once.
            session.frameBus->waitForFrame(session.busReader);
        }
    }
}

TEST(TwoSessions, ALinkCutMidUpdateLeavesTheOtherSessionStreaming) {
    // The generator's state outlives the bus, whose producer calls it.
    const Size size{64, 48};
    Image screen;
    paintNoise(screen, size, 16, false);
    // Atomic because the bus's producer runs the generator while the test runs on its own thread.
    std::atomic<int> painted{0};
    FrameBus bus;
    bus.pool.fill(FrameBus::KPoolFrames);
    auto fake = std::make_unique<FakeCapture>();
    FakeCapture* capture = fake.get();
    capture->setGenerator([&](Image& pic, Region& damage, ScreenMoves&) {
        if (pic.size.width == 0) pic.copyFrom(&screen);
        const int n = painted.fetch_add(1);
        // The remainders keep the 16 x 16 block on the 64 x 48 screen: x is at most 47 and ends at
        // 63, y at most 31 and ends at 47. For n = 7 the block lies at x 1, y 3.
        const Rect r = Rect::fromXYWH((n * 7) % 48, (n * 5) % 32, 16, 16);
        FakeCapture::paint(pic, r, 0x00010203u * uint32_t(n + 1));
        // The first picture is new as a whole, so its damage must cover all of it and not just the
        // painted block.
        damage.addRect(n == 0 ? pic.bounds() : r);
        return true;
    });
    // Set before the bus gets the capture, so that no frame is produced ahead of the first permit.
    capture->setPacing(FakeCapture::Pacing::Permits);
    bus.set(std::move(fake));

    auto* healthyLink = new MemoryLink;
    // 64 x 48 x 4 = 12288 bytes of pixels do not fit into 5000, so the cut falls inside the first
    // update.
    auto* cutLink = new CutLink(5000);  // the first whole-screen update is 12 KiB
    auto healthy = std::make_unique<RfbProtocol>(healthyLink, &bus, nullptr, nullptr);
    auto doomed = std::make_unique<RfbProtocol>(cutLink, &bus, nullptr, nullptr);
    std::vector<std::string> doomedErrors;
    // Filled on the doomed session's thread and read after that thread is joined, so the vector
    // needs no lock.
    doomed->logTap = [&](bool isError, const std::string& line) {
        if (isError) doomedErrors.push_back(line);
    };
    healthy->logTap = [](bool, const std::string&) {};
    for (RfbProtocol* s : {healthy.get(), doomed.get()}) {
        s->clientEncodings = {0};
        s->clientEncodingSet = {0};
        s->setEncoder();
    }

    std::atomic<bool> stop{false};
    std::atomic<int> healthyUpdates{0}, doomedUpdates{0};
    // From here until the joins, each session is used by its own thread alone; the test thread
    // touches just the bus, the capture and the atomic counters.
    std::thread a([&] { runSession(*healthy, stop, healthyUpdates); });
    std::thread b([&] { runSession(*doomed, stop, doomedUpdates); });

    // Frames keep coming while the doomed link is cut during its first update.
    const auto deadline = std::chrono::steady_clock::now() + KWait;
    int permits = 0;
    // Goes on until the healthy session has sent 20 updates and 20 frames were permitted. The
    // deadline keeps a stalled session from hanging the loop; the update count is checked again
    // after the join.
    while (std::chrono::steady_clock::now() < deadline && (healthyUpdates.load() < 20 || permits < 20)) {
        capture->addPermits(1);
        ++permits;
        std::unique_lock<std::mutex> lock(bus.mutex);
        const uint64_t seen = bus.publishedSeq;
        // The permitted frame may be published before the sequence number is read, and then no
        // newer one follows. The 100 ms limit lets the loop go on and add the next permit.
        bus.frameReady.wait_for(lock, 100ms, [&] { return bus.publishedSeq > seen; });
    }
    b.join();  // its loop ends by itself once the link is gone
    // Read before doomed is reset, because the session owns the link. One abort means the session
    // gave up on the broken update once and did not try again.
    EXPECT_EQ(cutLink->aborts(), 1);
    EXPECT_EQ(doomedUpdates.load(), 0);
    ASSERT_FALSE(doomedErrors.empty());
    EXPECT_NE(doomedErrors.front().find("encoder wrote no payload for rect 0,0 64x48"), std::string::npos)
        << doomedErrors.front();
    // Done while the healthy thread still runs, so detaching one reader must not disturb the
    // other.
    doomed.reset();  // detaches and gives its frame back

    stop = true;
    a.join();
    EXPECT_GE(healthyUpdates.load(), 20);

    // Replay the healthy client's stream: it must show the frame it holds.
    UpdateDecoder client;
    client.setScreen(size.width, size.height);
    std::vector<DecodedUpdate> updates;
    // The source is read twice: first up to what the thread had sent, then on from there for the
    // closing update below.
    RecordSource stream(healthyLink->sent());
    std::string why;
    ASSERT_TRUE(client.readUpdates(stream, updates, &why)) << why;
    // The thread may have stopped with a newer frame published but not sent. Taking it and sending
    // what is still owed brings the client level with the session before the comparison.
    healthy->takeFrame();
    std::vector<Rect>& regions = IProtocol::cleanupVector();
    healthy->updateRequested = 1;
    healthy->updateIncremental = 1;
    // Set directly for the whole screen, so the request left by the thread, whatever its state,
    // does not limit the regions built next.
    healthy->requestedArea = Rect{0, 0, size.height, size.width};
    healthy->buildUpdateRegions(regions, true);
    if (!regions.empty()) healthy->sendVideo(regions);
    updates.clear();
    ASSERT_TRUE(client.readUpdates(stream, updates, &why)) << why;
    EXPECT_EQ(client.picture().pixels, expectedBytes(healthy->frameImage, KCaptureFormat));

    // The session has to give its frame back and the capture has to leave the bus before the pool
    // is counted; a frame held by either would look like a leak.
    healthy.reset();
    bus.set(nullptr);
    EXPECT_EQ(bus.pool.idleCount(), size_t(FrameBus::KPoolFrames)) << "a frame reference leaked";
}

}  // namespace
}  // namespace Tavro
