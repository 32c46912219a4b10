/*
 * Checks how an EncoderStore decides which encodings a client format admits, creates one encoder
 * per number and hands it the format, JPEG quality and pixel conversion. RecordingStore overrides
 * createEncoder, so tests can log creations, substitute recording encoders or simulate a number
 * that has none. Encoders from one store convert through its shared conversion object, and its use
 * count and tables show whether work was reused or rebuilt. The options are process globals, so
 * tests that set them hold an OptionGuard and build their stores afterwards. The last tests cover
 * an encoder without a store and the scratch buffers kept per thread.
 */
#include "engine/base/Global.h"
#include "engine/frame/EncoderStore.h"
#include "engine/frame/RawEncoder.h"
#include "tests/support/MemoryLink.h"

#include <climits>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

constexpr Format KRgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
constexpr Format KRgbx32{32, 24, 0, 1, 255, 255, 255, 0, 8, 16, {0, 0, 0}};
// Equals KRgbx32 except for the cleared true colour flag, which alone costs it encoding 21 in the
// table below.
constexpr Format KRgbx32Palette{32, 24, 0, 0, 255, 255, 255, 0, 8, 16, {0, 0, 0}};
constexpr Format KBgr24{24, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};
constexpr Format KBgr233{8, 8, 0, 1, 7, 7, 3, 0, 3, 6, {0, 0, 0}};
// Only red has a maximum, which is what makes a format grey here. With 16 bits per pixel it also
// falls under the ZRLE rule for forced depths.
constexpr Format KGrey16{16, 8, 0, 1, 255, 0, 0, 0, 0, 0, {0, 0, 0}};
// 32 bits, true colour and grey at once: admits both 21 and 25.
constexpr Format KGrey32{32, 8, 0, 1, 255, 0, 0, 16, 0, 0, {0, 0, 0}};
// All three maxima are zero. This must not pass for grey, so neither 25 nor 30 is admitted even
// with video on.
constexpr Format KNoChannels{8, 8, 0, 1, 0, 0, 0, 0, 0, 0, {0, 0, 0}};

// Restores the option globals a test changes.
class OptionGuard {
public:
    // Construct the guard before changing an option, because it saves the values found at that
    // moment. The destructor also runs when a failed ASSERT leaves the test early, so later tests
    // start from the old settings.
    OptionGuard() : mVideo(GVideoCodec), mHyper(GJPGHyper), mForce(GForcePixelFormat) {}
    ~OptionGuard() {
        GVideoCodec = mVideo;
        GJPGHyper = mHyper;
        GForcePixelFormat = mForce;
    }

private:
    bool mVideo;
    bool mHyper;
    int32_t mForce;
};

// A capture-layout image whose bytes differ from pixel to pixel.
void fillCapture(Image& image, int w, int h) {
    image.setProperties(Size{w, h}, KCaptureFormat);
    // The step 37 is odd, so the bytes run through all 256 values before repeating. Byte 7 is 29 +
    // 259 = 288, stored as 32.
    for (size_t i = 0; i < image.buffer.size(); ++i)
        image.buffer[i] = uint8_t(29 + i * 37);
}

// --- supports ---

struct SupportsCase {
    const char* name;
    Format format;
    bool videoCodec;
    // The complete set: the test expects every other number it tries to be refused.
    std::set<int> allowed;
    int32_t force = 0;  // GForcePixelFormat
};

const SupportsCase KSupportsCases[] = {
    {"Capture32", KCaptureFormat, false, {0, 4, 5, 6, 8, 16, 21}},
    {"Capture32VideoOn", KCaptureFormat, true, {0, 4, 5, 6, 8, 16, 21}},
    {"Palette32", KRgbx32Palette, false, {0, 4, 5, 6, 8, 16}},
    {"Bgr24", KBgr24, false, {0, 4, 5, 6, 8, 16, 21}},
    {"Rgb565", KRgb565, true, {0, 4, 5, 6, 8, 16}},
    {"Bgr233", KBgr233, true, {0, 4, 5, 6, 8, 16}},
    {"Grey8VideoOff", KGray8Format, false, {0, 4, 5, 6, 8, 16, 25}},
    {"Grey8VideoOn", KGray8Format, true, {0, 4, 5, 6, 8, 16, 25, 30}},
    {"Grey16VideoOn", KGrey16, true, {0, 4, 5, 6, 8, 16, 25, 30}},
    {"Grey32VideoOn", KGrey32, true, {0, 4, 5, 6, 8, 16, 21, 25, 30}},
    {"NoChannelsVideoOn", KNoChannels, true, {0, 4, 5, 6, 8, 16}},
    // A forced colour depth lives in the client's pixels: no JPEG, grey
    // tiles or video, whose pictures keep every colour.
    {"Capture32Forced555", KCaptureFormat, false, {0, 4, 5, 6, 8, 16}, 1},
    {"Grey32Forced222", KGrey32, true, {0, 4, 5, 6, 8, 16}, 2},
    // ZRLE for a 16-bit client only behind an advertised green maximum above
    // 31: the 5-6-5 format of -Q, not the 2-2-2 one of -Q !.
    {"Rgb565Forced555", KRgb565, false, {0, 4, 5, 6, 8, 16}, 1},
    {"Rgb565Forced222", KRgb565, false, {0, 4, 5, 6, 8}, 2},
    {"Grey16Forced222", KGrey16, false, {0, 4, 5, 6, 8}, 2},
    {"Bgr233Forced222", KBgr233, false, {0, 4, 5, 6, 8, 16}, 2},
};

class StoreSupports : public ::testing::TestWithParam<SupportsCase> {};

TEST_P(StoreSupports, AdmitsExactlyTheTableForTheFormat) {
    const SupportsCase& c = GetParam();
    OptionGuard guard;
    GVideoCodec = c.videoCodec;
    GForcePixelFormat = c.force;
    const EncoderStore store(nullptr, c.format);
    // Besides plain out-of-range values, these catch a number being narrowed: 65536 cut to 16 bits
    // would become the admitted 0. In the loop below, 260 cut to 8 bits would become 4.
    std::vector<int> numbers = {INT_MIN, -260, -1, INT_MAX, 65536};
    for (int n = 0; n <= 300; ++n)
        numbers.push_back(n);
    for (int n : numbers)
        EXPECT_EQ(store.supports(n), c.allowed.count(n) == 1) << "encoding " << n;
}

INSTANTIATE_TEST_SUITE_P(Formats, StoreSupports, ::testing::ValuesIn(KSupportsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- select ---

// Stands in for encoder classes the store creates, recording what it was given.
class RecordingEncoder final : public Encoder {
public:
    RecordingEncoder(int number, const EncoderSetup& setup)
        : Encoder(setup), setupGiven(setup), quality(setup.quality), mNumber(number) {}
    int getEncoding() const override { return mNumber; }
    bool encodeRect(const Rect&, const Image*, std::string*) override { return true; }
    // Keeps the value exactly as the store passes it, so any clamping seen in a test was done by
    // the store.
    void setQuality(int32_t value) override { quality = value; }

    EncoderSetup setupGiven;
    int32_t quality;

private:
    int mNumber;
};

// A store whose creation answers with recording encoders for chosen numbers
// and with no encoder for others; the rest goes to the real creation.
class RecordingStore : public EncoderStore {
public:
    using EncoderStore::EncoderStore;

    // Numbers answered with a RecordingEncoder. 0 is not among them, so raw encoders in these
    // tests are real ones.
    std::set<int> recorded{4, 21, 25, 30};
    std::set<int> missing;
    // Every creation attempt in order, including those that yield no encoder. A number served from
    // the cache adds no entry.
    std::vector<int> created;

protected:
    std::unique_ptr<Encoder> createEncoder(int encoding, const EncoderSetup& setup) override {
        created.push_back(encoding);
        // Looked up before recorded, so a number in both sets counts as missing.
        if (missing.count(encoding)) return nullptr;
        if (recorded.count(encoding)) return std::make_unique<RecordingEncoder>(encoding, setup);
        return EncoderStore::createEncoder(encoding, setup);
    }
};

// Gives null for a real encoder as well as for a null pointer, so one ASSERT_NE covers both a
// failed selection and an encoder of the wrong kind.
RecordingEncoder* recording(Encoder* encoder) {
    return dynamic_cast<RecordingEncoder*>(encoder);
}

TEST(StoreSelect, RejectedNumbersShareTheRawEncoderCachedUnderZero) {
    OptionGuard guard;
    GVideoCodec = false;
    RecordingStore store(nullptr, KRgb565);
    // Starts with a rejected number while the store is still empty, which shows that the fallback
    // itself creates the raw encoder and files it under 0, not under 24.
    Encoder* raw = store.select(24);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->getEncoding(), 0);
    EXPECT_NE(dynamic_cast<RawEncoder*>(raw), nullptr);
    EXPECT_EQ(store.current, raw);
    ASSERT_EQ(store.encoders.size(), 1u);
    EXPECT_EQ(store.encoders.begin()->first, 0);
    // 21 needs 24 bits, 25 and 30 a grey format, the rest are not encodings.
    for (int n : {0, 21, 25, 30, -1, 1, 7, 24, 31, 1000})
        EXPECT_EQ(store.select(n), raw) << n;
    EXPECT_EQ(store.created, std::vector<int>{0});
}

TEST(StoreSelect, CreatesOncePerNumberAndCurrentFollowsTheChoice) {
    RecordingStore store(nullptr, KCaptureFormat);
    Encoder* jpeg = store.select(21);
    ASSERT_NE(recording(jpeg), nullptr);
    Encoder* raw = store.select(0);
    EXPECT_EQ(store.current, raw);
    EXPECT_EQ(store.select(21), jpeg);
    EXPECT_EQ(store.current, jpeg);
    // Three selections but two creations: the second request for 21 came from the cache.
    EXPECT_EQ(store.created, (std::vector<int>{21, 0}));
}

TEST(StoreSelect, EncodersGetTheStoresOutputFormatAndSharedConversion) {
    // Declared before the store so that it is destroyed after it, because the encoders hold a
    // pointer to its output.
    MemoryLink link;
    RecordingStore store(&link.output(), KGrey32);
    RecordingEncoder* made = recording(store.select(4));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->out, &link.output());
    // Encoders point at the store's own conversion object rather than a copy, so the store has to
    // outlive them.
    EXPECT_EQ(made->shared, &store.conversion);
    EXPECT_TRUE(made->clientFormat.isEqualTo(KGrey32));
    EXPECT_EQ(made->setupGiven.shared, &store.conversion);
    EXPECT_FALSE(made->waitCallback);
}

TEST(StoreSelect, NumberWithoutEncoderReportsAndLeavesStoreAsItWas) {
    RecordingStore store(nullptr, KCaptureFormat);
    // The format admits 16 but creation yields nothing. Unlike a rejected number, this gives null
    // and an error instead of falling back to raw.
    store.missing = {16};
    Encoder* raw = store.select(0);
    std::string error;
    EXPECT_EQ(store.select(16, &error), nullptr);
    EXPECT_NE(error.find("EncoderStore::select"), std::string::npos) << error;
    EXPECT_NE(error.find("16"), std::string::npos) << error;
    EXPECT_EQ(store.current, raw);
    // The failed number leaves no null entry behind. The next call also passes no error string,
    // which has to be allowed.
    EXPECT_EQ(store.encoders.size(), 1u);
    EXPECT_EQ(store.select(16), nullptr);  // asked again, still none and no crash
    EXPECT_EQ(store.select(0), raw);
}

// Whatever classes this build has, every supported number yields its own
// encoder or a clean refusal, and 0 is always raw.
TEST(StoreSelect, RealCreationMatchesNumbersOrRefusesCleanly) {
    OptionGuard guard;
    GVideoCodec = true;
    for (const Format& format : {KCaptureFormat, KGray8Format, KRgb565}) {
        EncoderStore store(nullptr, format);
        for (int n : {0, 4, 5, 6, 8, 16, 21, 25, 30}) {
            // A number the format rejects would come back as the raw encoder and fail the number
            // check below.
            if (!store.supports(n)) continue;
            std::string error;
            Encoder* encoder = store.select(n, &error);
            if (encoder) {
                // The grey tile encoder (25) heads its whole rectangles as grey JPEG (28).
                EXPECT_EQ(encoder->getEncoding(), n == 25 ? 28 : n);
                EXPECT_EQ(store.current, encoder);
            } else {
                // Raw is the fallback for all rejected numbers, so it alone may not be refused.
                EXPECT_NE(n, 0);
                EXPECT_FALSE(error.empty());
            }
        }
    }
}

// A number added to the candidate table without an encoder class would make
// every session choosing it fall back to raw.
TEST(StoreSelect, EveryCandidateGetsItsOwnEncoderWhenTheFormatAdmitsIt) {
    OptionGuard guard;
    GVideoCodec = true;
    for (const EncoderStore::Candidate& candidate : EncoderStore::KCandidates) {
        // The video candidate needs a grey format too, so both grey kinds get the 8-bit grey
        // client and the others the capture format.
        const bool grey = candidate.needs == EncoderStore::Needs::Grey ||
                          candidate.needs == EncoderStore::Needs::GreyAndVideoCodec;
        EncoderStore store(nullptr, grey ? KGray8Format : KCaptureFormat);
        ASSERT_TRUE(store.supports(candidate.encoding)) << candidate.encoding;
        std::string error;
        EXPECT_NE(store.select(candidate.encoding, &error), nullptr) << candidate.encoding << ": " << error;
        // A non-null result is not enough, since the raw fallback is non-null as well. An entry
        // under the candidate's own number shows that its encoder was really made.
        EXPECT_EQ(store.encoders.count(candidate.encoding), 1u) << candidate.encoding;
    }
}

TEST(StoreSelect, VideoNeedsTheOptionAndAGreyFormat) {
    OptionGuard guard;
    GVideoCodec = false;
    RecordingStore off(nullptr, KGray8Format);
    // Turning the option off does not make select fail: the caller gets the raw encoder, as for
    // any rejected number.
    EXPECT_EQ(off.select(30)->getEncoding(), 0);
    GVideoCodec = true;
    RecordingStore on(nullptr, KGray8Format);
    EXPECT_EQ(on.select(30)->getEncoding(), 30);
    RecordingStore colour(nullptr, KCaptureFormat);
    EXPECT_EQ(colour.select(30)->getEncoding(), 0);
}

// --- JPEG quality ---

struct QualityCase {
    int32_t set;
    int32_t jpegGets;
};

TEST(StoreJpegQuality, StoredUnclampedAndClampedIntoTheJpegEncoder) {
    // Covers both ends of the range 1 to 100 and values beyond them: 0, -7 and INT_MIN become 1,
    // and 250 becomes 100.
    const QualityCase cases[] = {{0, 1}, {250, 100}, {-7, 1}, {1, 1}, {100, 100}, {55, 55}, {INT_MIN, 1}};
    // This format admits 21 and 25 at once, so one store can show that a quality change reaches
    // the JPEG encoder but not the grey tiles.
    RecordingStore store(nullptr, KGrey32);
    RecordingEncoder* jpeg = recording(store.select(21));
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->quality, EncoderStore::KDefaultJpegQuality);
    RecordingEncoder* grey = recording(store.select(25));
    ASSERT_NE(grey, nullptr);
    for (const QualityCase& c : cases) {
        store.setJPEGQuality(c.set);
        EXPECT_EQ(store.jpegQuality, c.set);
        EXPECT_EQ(jpeg->quality, c.jpegGets) << "set " << c.set;
        EXPECT_EQ(grey->quality, EncoderStore::KDefaultJpegQuality) << "grey tiles keep their first quality";
    }
}

TEST(StoreJpegQuality, NewEncodersTakeTheStoredQualityJpegClamped) {
    RecordingStore store(nullptr, KGrey32);
    // Set before any encoder exists, so the value travels through the setup at creation instead of
    // setQuality. 21 gets it clamped to 100, while 25 gets the raw 250.
    store.setJPEGQuality(250);
    EXPECT_EQ(recording(store.select(21))->quality, 100);
    EXPECT_EQ(recording(store.select(25))->quality, 250);
    RecordingStore low(nullptr, KGrey32);
    low.setJPEGQuality(0);
    EXPECT_EQ(recording(low.select(21))->quality, 1);
    EXPECT_EQ(recording(low.select(25))->quality, 0);
}

// --- conversion through the store ---

TEST(StoreConversion, CaptureFormatClientGetsTheSourceItself) {
    EncoderStore store(nullptr, KCaptureFormat);
    Image image;
    fillCapture(image, 5, 3);
    // Rect takes top, left, bottom, right: this is rows 1 and 2, columns 1 to 3. Even for a part
    // of the image the answer is the whole source, not a copy.
    const Image* converted = store.select(0)->getConvertedImage(Rect{1, 1, 3, 4}, &image, nullptr);
    EXPECT_EQ(converted, &image);
    // Handing back the source does not count as a conversion, so it does not advance the counter
    // towards the periodic rebuild.
    EXPECT_EQ(store.conversion.uses, 0);
    EXPECT_FALSE(store.conversion.converter.converted.hasPixels());
}

TEST(StoreConversion, EncodersShareOneConverterWithoutRebuildingIt) {
    RecordingStore store(nullptr, KRgb565);
    Image image;
    fillCapture(image, 4, 2);
    const Rect all = image.bounds();
    const Image* first = store.select(0)->getConvertedImage(all, &image, nullptr);
    ASSERT_EQ(first, &store.conversion.converter.converted);
    // The table's address serves as the sign of reuse: it has to be the same after a second
    // encoder has converted.
    const uint32_t* tables = store.conversion.converter.redTable.data();
    ASSERT_NE(tables, nullptr);
    // A copy is needed because both calls return the same shared image, and the second conversion
    // writes over it.
    const std::vector<uint8_t> bytes = first->buffer;

    const Image* second = store.select(4)->getConvertedImage(all, &image, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(store.conversion.converter.redTable.data(), tables);
    EXPECT_EQ(second->buffer, bytes);
    EXPECT_EQ(store.conversion.uses, 2);
}

// Every 600th conversion releases and rebuilds the converter: the converted
// image comes back fresh (outside the rectangle zero), inside it the same.
TEST(StoreConversion, SixHundredthConversionRebuildsWithTheSameResult) {
    EncoderStore store(nullptr, KRgb565);
    Encoder* raw = store.select(0);
    Image image;
    fillCapture(image, 4, 2);
    const Rect topRow{0, 0, 1, 4};
    const Rect bottomRow{1, 0, 2, 4};
    // Four pixels of two bytes each in the 5-6-5 format.
    const size_t rowBytes = 4 * 2;

    const Image* converted = raw->getConvertedImage(topRow, &image, nullptr);
    ASSERT_NE(converted, nullptr);
    const std::vector<uint8_t> top(converted->buffer.begin(), converted->buffer.begin() + rowBytes);
    // If the top row were zero already, the later check that the rebuild cleared it would prove
    // nothing.
    ASSERT_NE(top, std::vector<uint8_t>(rowBytes, 0));
    // The call above was conversion 1, so these 598 bring the count to 599. They touch only the
    // bottom row, and the top row has to survive from the first call.
    for (int i = 2; i <= 599; ++i)
        converted = raw->getConvertedImage(bottomRow, &image, nullptr);
    EXPECT_EQ(store.conversion.uses, 599);
    EXPECT_TRUE(std::equal(top.begin(), top.end(), converted->buffer.begin()));
    const std::vector<uint8_t> bottom(converted->buffer.begin() + rowBytes, converted->buffer.end());

    converted = raw->getConvertedImage(bottomRow, &image, nullptr);
    ASSERT_NE(converted, nullptr);
    // The 600th conversion resets the count to 0 after the rebuild, and the call at the end of the
    // test starts again at 1.
    EXPECT_EQ(store.conversion.uses, 0);
    EXPECT_EQ(std::vector<uint8_t>(converted->buffer.begin(), converted->buffer.begin() + rowBytes),
              std::vector<uint8_t>(rowBytes, 0));
    EXPECT_EQ(std::vector<uint8_t>(converted->buffer.begin() + rowBytes, converted->buffer.end()), bottom);
    EXPECT_TRUE(converted->format.isEqualTo(KRgb565));

    raw->getConvertedImage(bottomRow, &image, nullptr);
    EXPECT_EQ(store.conversion.uses, 1);
}

// The session copies a new client format into the encoders; the shared
// converter must follow it, or the client would get pixels of its old format.
TEST(StoreConversion, NewClientFormatReachesTheSharedConverter) {
    EncoderStore store(nullptr, KRgbx32);
    Encoder* raw = store.select(0);
    Image image;
    fillCapture(image, 3, 2);
    const Image* converted = raw->getConvertedImage(image.bounds(), &image, nullptr);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->bytesPerPixel(), 4);
    EXPECT_TRUE(store.supports(21));

    // Changes only the encoder's copy and not the store's format, so the converter has to compare
    // formats on each conversion.
    raw->clientFormat = KRgb565;  // the copy a SetPixelFormat makes
    converted = raw->getConvertedImage(image.bounds(), &image, nullptr);
    ASSERT_NE(converted, nullptr);
    EXPECT_TRUE(converted->format.isEqualTo(KRgb565));

    // Going through the store changes both sides: the encoders already created get the new format,
    // and supports answers for it from then on.
    store.setClientFormat(KCaptureFormat);
    EXPECT_TRUE(raw->clientFormat.isEqualTo(KCaptureFormat));
    EXPECT_EQ(raw->getConvertedImage(image.bounds(), &image, nullptr), &image);
    store.setClientFormat(KGray8Format);
    EXPECT_FALSE(store.supports(21));
    EXPECT_TRUE(store.supports(25));
    converted = raw->getConvertedImage(image.bounds(), &image, nullptr);
    ASSERT_NE(converted, nullptr);
    EXPECT_TRUE(converted->format.isEqualTo(KGray8Format));
}

TEST(EncoderOwnConverter, FollowsFormatChangesWithoutAStore) {
    EncoderSetup setup;
    // No shared conversion is set, so the encoder falls back to its own converter member.
    setup.clientFormat = KRgb565;
    RawEncoder raw(setup);
    Image image;
    fillCapture(image, 3, 2);
    const Image* converted = raw.getConvertedImage(image.bounds(), &image, nullptr);
    ASSERT_EQ(converted, &raw.converter.converted);
    EXPECT_TRUE(converted->format.isEqualTo(KRgb565));
    EXPECT_TRUE(raw.converterReady);

    raw.clientFormat = KCaptureFormat;
    // The capture format bypasses the converter, which was last set up for 5-6-5. The 24-bit
    // format that follows must therefore trigger a new setup.
    EXPECT_EQ(raw.getConvertedImage(image.bounds(), &image, nullptr), &image);
    raw.clientFormat = KBgr24;
    converted = raw.getConvertedImage(image.bounds(), &image, nullptr);
    ASSERT_NE(converted, nullptr);
    EXPECT_TRUE(converted->format.isEqualTo(KBgr24));
    // A refused format leaves the converter unready and converts nothing.
    raw.clientFormat.bitsPerPixel = 12;
    std::string error;
    EXPECT_EQ(raw.getConvertedImage(image.bounds(), &image, &error), nullptr);
    EXPECT_FALSE(raw.converterReady);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the method's name.
    EXPECT_EQ(error.rfind("Encoder::getConvertedImage", 0), 0u) << error;
}

TEST(EncoderDefaults, OptionalOperationsDoNothing) {
    EncoderSetup setup;
    RawEncoder raw(setup);
    std::vector<Rect> pieces;
    raw.splitRect(Rect{0, 0, 300, 400}, pieces);
    EXPECT_EQ(pieces, std::vector<Rect>{(Rect{0, 0, 300, 400})});
    EXPECT_FALSE(raw.canEncodeTileSet());
    EXPECT_FALSE(raw.wholeFrameOnly());
    // Raw converts the captured frame into 32-bit client formats itself, a
    // band of rows at a time; the base leaves conversion to the session.
    EXPECT_TRUE(raw.usesNativeFormat());
    raw.clientFormat.bitsPerPixel = 16;
    EXPECT_FALSE(raw.usesNativeFormat());
    // The qualified call skips the override in RawEncoder and runs the base version.
    EXPECT_FALSE(raw.Encoder::usesNativeFormat());
    // Zero stands for no digest held.
    EXPECT_EQ(raw.heldDigest(0, 0, 10, 10), 0u);
    Image image;
    fillCapture(image, 2, 2);
    EXPECT_TRUE(raw.auditClientDifference(image).rects.empty());
    std::vector<Encoder::TilePayload> payloads;
    EXPECT_FALSE(raw.encodeTileSet({image.bounds()}, &image, payloads, nullptr));
    EXPECT_TRUE(payloads.empty());
}

// --- per-thread scratch ---

TEST(EncoderScratch, OneBufferPerThreadSharedByEncodersAndKept) {
    std::vector<uint8_t>& mine = Encoder::scratch(Encoder::Scratch::Pixels);
    mine.assign(4096, 7);
    const uint8_t* data = mine.data();
    // clear() empties the vector but keeps its storage, so the capacity and address can be checked
    // again later.
    mine.clear();
    EXPECT_EQ(&Encoder::scratch(Encoder::Scratch::Pixels), &mine);
    EXPECT_EQ(Encoder::scratch(Encoder::Scratch::Pixels).capacity(), 4096u);
    EXPECT_NE(&Encoder::scratch(Encoder::Scratch::Packed), &mine);

    const std::vector<uint8_t>* theirs = nullptr;
    // Starts at 1 so that the 0 expected below can come only from the other thread's own reading.
    size_t theirCapacity = 1;
    std::thread other([&] {
        theirs = &Encoder::scratch(Encoder::Scratch::Pixels);
        // Read inside the thread, whose buffer may end with it. After the join only the address is
        // compared, and it is never dereferenced.
        theirCapacity = theirs->capacity();
    });
    other.join();
    EXPECT_NE(theirs, &mine);
    EXPECT_EQ(theirCapacity, 0u);
    EXPECT_EQ(Encoder::scratch(Encoder::Scratch::Pixels).data(), data);
}

}  // namespace
}  // namespace Tavro
