// The plug-in's objects and properties through its interface table, as the
// host sees them: every (object, selector, scope) answer, sizes, refusals,
// the settable flag, and the factory and reference counting.
#include "platform/audio/plugin/PlugInHost.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using namespace platform::audio::plugin;

// Loading, the RTLD_NOLOAD lookup and the nm listing all take their path from this constant, so
// they look at the same binary.
constexpr const char* KModule = TAVRO_REMOTE_MIC_PATH;

// The parameter is an array of exactly five chars, four letters plus the terminator, so a code of
// another length does not compile. Short codes carry their blank, as in "uid ".
uint32_t fcc(const char (&s)[5]) {
    return vyFourCC(s);
}

// One freshly loaded plug-in per test. A failed load is only recorded here, since gtest's ASSERT
// macros cannot be used in a constructor, so each test has to assert ok before it touches host.
class PlugIn {
public:
    PlugIn() {
        std::string error;
        ok = host.load(KModule, &error);
        EXPECT_TRUE(ok) << error;
    }
    // Declared before host on purpose: members are built in order and destroyed in reverse, so the
    // world exists before the module is loaded and outlives the host.
    tavro_test::OwnWorld world{"remote-mic-props"};
    PlugInHost host;
    bool ok = false;
};

// Copies the object's bytes as they lie in memory, padding included. A smaller size keeps only the
// front of a structure; size must not exceed sizeof(T), or the copy reads past value.
template <typename T>
std::vector<unsigned char> raw(const T& value, size_t size = sizeof(T)) {
    std::vector<unsigned char> out(size);
    std::memcpy(out.data(), &value, size);
    return out;
}

std::vector<unsigned char> u32(uint32_t v) {
    return raw(v);
}

// One channel of 32 bits makes 4 bytes per frame, and one frame per packet makes 4 bytes per
// packet; these fields have to change together. The whole structure is 40 bytes, which is why the
// refusal table tries 39.
constexpr AudioStreamBasicDescription KFormat = {48000.0, vyFourCC("lpcm"), 9, 4, 1, 4, 1, 32, 0};

// The input side has one buffer of one channel with no data attached, because the property
// describes the layout and carries no samples. The output side is expected as zero buffers.
std::vector<unsigned char> inputLayout() {
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {1, 0, nullptr};
    return raw(list);
}

// Only the first 12 bytes are compared: the tag, the bitmap and the description count, 4 bytes
// each. The count is zero, so no channel description follows.
std::vector<unsigned char> monoLayout() {
    AudioChannelLayout layout{};
    layout.mChannelLayoutTag = 0x00640001;
    return raw(layout, 12);
}

// A non-null text selects the string comparison and value is then ignored. With a null text the
// bytes of value are compared, and an empty value means a successful answer of 0 bytes, not a
// refusal.
struct PropertyCase {
    const char* name;
    AudioObjectID object;
    uint32_t selector;
    uint32_t scope;
    std::vector<unsigned char> value;  // expected bytes (size = answer size)
    const char* text;                  // or a string answer
};

const uint32_t G = KScopeGlobal, I = KScopeInput, O = KScopeOutput;

// The rows describe one tree and must agree with each other: stream 3 is owned by device 2, device
// 2 by plug-in 1, and plug-in 1 by 0. The owned, device and stream lists give the same links from
// above, so a changed id touches several rows.
const PropertyCase KProperties[] = {
    {"PlugInBaseClass", 1, fcc("bcls"), G, u32(fcc("aobj")), nullptr},
    {"PlugInClass", 1, fcc("clas"), G, u32(fcc("aplg")), nullptr},
    {"PlugInOwner", 1, fcc("stdv"), G, u32(0), nullptr},
    {"PlugInManufacturer", 1, fcc("lmak"), G, {}, "Orvane"},
    {"PlugInOwned", 1, fcc("ownd"), G, u32(2), nullptr},
    {"PlugInDevices", 1, fcc("dev#"), G, u32(2), nullptr},
    {"PlugInBoxes", 1, fcc("box#"), G, {}, nullptr},
    {"PlugInResourceBundle", 1, fcc("rsrc"), G, {}, ""},
    {"DeviceBaseClass", 2, fcc("bcls"), G, u32(fcc("aobj")), nullptr},
    {"DeviceClass", 2, fcc("clas"), G, u32(fcc("adev")), nullptr},
    {"DeviceOwner", 2, fcc("stdv"), G, u32(1), nullptr},
    {"DeviceName", 2, fcc("lnam"), G, {}, "Orvane Microphone"},
    {"DeviceManufacturer", 2, fcc("lmak"), G, {}, "Orvane"},
    {"DeviceOwnedGlobal", 2, fcc("ownd"), G, u32(3), nullptr},
    {"DeviceOwnedOutput", 2, fcc("ownd"), O, {}, nullptr},
    {"DeviceControls", 2, fcc("ctrl"), G, {}, nullptr},
    {"DeviceUid", 2, fcc("uid "), G, {}, "com.halvenworks.tavro.remote-mic"},
    {"DeviceModelUid", 2, fcc("muid"), G, {}, "com.halvenworks.tavro.remote-mic.model"},
    {"DeviceTransport", 2, fcc("tran"), G, u32(fcc("virt")), nullptr},
    {"DeviceRelated", 2, fcc("akin"), G, u32(2), nullptr},
    {"DeviceClockDomain", 2, fcc("clkd"), G, u32(0), nullptr},
    {"DeviceClockStable", 2, fcc("cstb"), G, u32(1), nullptr},
    {"DeviceAlive", 2, fcc("livn"), G, u32(1), nullptr},
    {"DeviceIdle", 2, fcc("goin"), G, u32(0), nullptr},
    {"DeviceCanBeDefaultInput", 2, fcc("dflt"), I, u32(1), nullptr},
    {"DeviceCanBeDefaultGlobal", 2, fcc("dflt"), G, u32(1), nullptr},
    {"DeviceCannotBeDefaultOutput", 2, fcc("dflt"), O, u32(0), nullptr},
    {"DeviceCanBeSystemInput", 2, fcc("sflt"), I, u32(1), nullptr},
    {"DeviceCannotBeSystemOutput", 2, fcc("sflt"), O, u32(0), nullptr},
    {"DeviceHidden", 2, fcc("hidn"), G, u32(0), nullptr},
    {"DeviceLatency", 2, fcc("ltnc"), I, u32(0), nullptr},
    {"DeviceSafetyOffset", 2, fcc("saft"), I, u32(0), nullptr},
    {"DeviceZeroStampPeriod", 2, fcc("ring"), G, u32(512), nullptr},
    {"DeviceBufferFrames", 2, fcc("fsiz"), G, u32(512), nullptr},
    {"DeviceBufferFrameRange", 2, fcc("fsz#"), G, raw(AudioValueRange{512.0, 512.0}), nullptr},
    {"DeviceNominalRate", 2, fcc("nsrt"), G, raw(48000.0), nullptr},
    {"DeviceRates", 2, fcc("nsr#"), G, raw(AudioValueRange{48000.0, 48000.0}), nullptr},
    {"DeviceStreamsGlobal", 2, fcc("stm#"), G, u32(3), nullptr},
    {"DeviceStreamsInput", 2, fcc("stm#"), I, u32(3), nullptr},
    {"DeviceStreamsOutput", 2, fcc("stm#"), O, {}, nullptr},
    {"DeviceConfigurationOutput", 2, fcc("slay"), O, std::vector<unsigned char>(8, 0), nullptr},
    {"DeviceConfigurationInput", 2, fcc("slay"), I, inputLayout(), nullptr},
    {"DeviceChannelLayout", 2, fcc("srnd"), I, monoLayout(), nullptr},
    {"StreamBaseClass", 3, fcc("bcls"), G, u32(fcc("aobj")), nullptr},
    {"StreamClass", 3, fcc("clas"), G, u32(fcc("astr")), nullptr},
    {"StreamOwner", 3, fcc("stdv"), G, u32(2), nullptr},
    {"StreamName", 3, fcc("lnam"), G, {}, "Orvane Microphone Input"},
    {"StreamOwned", 3, fcc("ownd"), G, {}, nullptr},
    {"StreamActive", 3, fcc("sact"), G, u32(1), nullptr},
    {"StreamDirection", 3, fcc("sdir"), G, u32(1), nullptr},
    {"StreamTerminal", 3, fcc("term"), G, u32(fcc("micr")), nullptr},
    {"StreamStartingChannel", 3, fcc("schn"), G, u32(1), nullptr},
    {"StreamLatency", 3, fcc("ltnc"), G, u32(0), nullptr},
    {"StreamVirtualFormat", 3, fcc("sfmt"), G, raw(KFormat), nullptr},
    {"StreamPhysicalFormat", 3, fcc("pft "), G, raw(KFormat), nullptr},
    {"StreamVirtualFormats", 3, fcc("sfma"), G,
     raw(AudioStreamRangedDescription{KFormat, {48000.0, 48000.0}}), nullptr},
    {"StreamPhysicalFormats", 3, fcc("pfta"), G,
     raw(AudioStreamRangedDescription{KFormat, {48000.0, 48000.0}}), nullptr},
};

class Property : public ::testing::TestWithParam<PropertyCase> {};

// Asks in the order a host would: does the property exist, how large is it, then the data. The
// size query and the fetch must both report the expected size.
TEST_P(Property, AnswersWithItsSizeAndValue) {
    const PropertyCase& c = GetParam();
    PlugIn p;
    ASSERT_TRUE(p.ok);
    const auto& calls = p.host.calls();
    const AudioObjectPropertyAddress address{c.selector, c.scope, 0};
    EXPECT_TRUE(calls.HasProperty(p.host.driver(), c.object, 0, &address));
    // No row expects 99 bytes, so a call that succeeds without setting the size is caught.
    uint32_t size = 99;
    ASSERT_EQ(calls.GetPropertyDataSize(p.host.driver(), c.object, 0, &address, 0, nullptr, &size), KNoError);
    // A string answer is a CFStringRef, so its size is that of one pointer, 8 bytes, however long
    // the text is.
    const uint32_t expectedSize = c.text ? 8 : uint32_t(c.value.size());
    EXPECT_EQ(size, expectedSize);

    // The largest expected answer is a ranged stream description, 40 + 16 = 56 bytes, so there is
    // room behind every answer for the fill byte that the last check reads.
    unsigned char buffer[128];
    std::memset(buffer, 0xAB, sizeof(buffer));
    uint32_t outSize = 99;
    ASSERT_EQ(p.host.property(c.object, c.selector, c.scope, buffer, sizeof(buffer), &outSize), KNoError);
    // This has to stop the test on a mismatch, because outSize is used below as the end of a range
    // and as an index into buffer.
    ASSERT_EQ(outSize, expectedSize);
    if (c.text) {
        // The pointer is copied out instead of read through a cast, as a char buffer has no
        // guaranteed alignment for it.
        CFStringRef s;
        std::memcpy(&s, buffer, sizeof(s));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s->bytes, s->length), c.text);
        // The fetched string belongs to the caller, so it is released once its text has been
        // compared.
        VyCFRelease(s);
    } else {
        EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + outSize), c.value);
    }
    EXPECT_EQ(buffer[outSize], 0xAB) << "nothing written past the answer";
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Property, ::testing::ValuesIn(KProperties),
                         [](const auto& info) { return std::string(info.param.name); });

// bufferSize is the size the plug-in is told. The real buffer is 64 bytes in each case, so a write
// beyond the stated size still lands in memory the test can examine.
struct Refusal {
    const char* name;
    AudioObjectID object;
    uint32_t selector;
    uint32_t bufferSize;
    OSStatus status;
};

// Three kinds of refusal, each with its own status: a known property with too little room, a
// selector the object does not have, and an object id outside 1 to 3. A selector that is valid
// elsewhere is still unknown here: "lnam" works on 2 and 3 but not on 1.
const Refusal KRefusals[] = {
    {"UidInAFourByteBuffer", 2, fcc("uid "), 4, KBadPropertySize},
    {"FormatInAShortBuffer", 3, fcc("sfmt"), 39, KBadPropertySize},
    {"RelatedDevicesInNoBuffer", 2, fcc("akin"), 0, KBadPropertySize},
    {"UnknownSelectorOnDevice", 2, fcc("foo "), 64, KUnknownProperty},
    {"DeviceSelectorOnPlugIn", 1, fcc("lnam"), 64, KUnknownProperty},
    {"StreamSelectorOnDevice", 2, fcc("sact"), 64, KUnknownProperty},
    {"ObjectZero", 0, fcc("clas"), 64, KBadObject},
    {"ObjectFour", 4, fcc("clas"), 64, KBadObject},
};

class PropertyRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PropertyRefusal, WritesNothing) {
    const Refusal& c = GetParam();
    PlugIn p;
    ASSERT_TRUE(p.ok);
    unsigned char buffer[64];
    std::memset(buffer, 0xAB, sizeof(buffer));
    uint32_t outSize = 77;
    EXPECT_EQ(p.host.property(c.object, c.selector, KScopeGlobal, buffer, c.bufferSize, &outSize), c.status);
    // The fill must survive over the full 64 bytes, including the part the plug-in was allowed to
    // write. outSize is left unchecked, so a refusal promises nothing about it.
    for (unsigned char b : buffer)
        ASSERT_EQ(b, 0xAB);
}

INSTANTIATE_TEST_SUITE_P(Table, PropertyRefusal, ::testing::ValuesIn(KRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The three object lists answer an empty list when the buffer holds none.
TEST(PropertyLists, ShortBufferGivesAnEmptyListNotAnError) {
    PlugIn p;
    ASSERT_TRUE(p.ok);
    // The value is filled with a pattern that is no object id, and outSize starts away from 0, so
    // both an unwanted write and a missing size show up.
    uint32_t value = 0xABABABAB, outSize = 9;
    // Each list holds 4-byte ids and the calls below offer 2 bytes, so not even one id fits. The
    // related-devices list is different: with no room it is refused with KBadPropertySize.
    for (auto [object, selector] : {std::pair{1u, fcc("ownd")}, {1u, fcc("dev#")}, {2u, fcc("stm#")}}) {
        EXPECT_EQ(p.host.property(object, selector, KScopeGlobal, &value, 2, &outSize), KNoError);
        EXPECT_EQ(outSize, 0u);
        EXPECT_EQ(value, 0xABABABABu);
    }
}

// The qualifier is the address of a CFStringRef, so its size must be 8. A string that matches no
// device, or a null string, is a successful lookup that yields device 0; only a wrong qualifier
// size is an error.
TEST(PropertyTranslate, UidQualifierFindsTheDevice) {
    PlugIn p;
    ASSERT_TRUE(p.ok);
    // 32 is the length of this text and has to change with it.
    VyCFString ours{{1}, 32, "com.halvenworks.tavro.remote-mic"};
    VyCFString other{{1}, 9, "BuiltInMic"};
    struct Case {
        CFStringRef qualifier;
        uint32_t qualifierSize;
        OSStatus status;
        uint32_t device;
    } cases[] = {{&ours, 8, KNoError, 2},
                 {&other, 8, KNoError, 0},
                 {nullptr, 8, KNoError, 0},
                 {&ours, 4, KBadPropertySize, 0}};
    for (const Case& c : cases) {
        // Starts at a value that is neither 0 nor 2, so an answer of "no device" cannot be
        // confused with an output that was never written.
        uint32_t device = 0xFFFF, outSize = 0;
        EXPECT_EQ(p.host.property(1, fcc("uidd"), KScopeGlobal, &device, 4, &outSize, c.qualifierSize,
                                  &c.qualifier),
                  c.status);
        if (c.status == KNoError) {
            EXPECT_EQ(device, c.device);
        }
    }
    // With no qualifier at all the size is 0 and the call fails, unlike a full-size qualifier that
    // holds a null string.
    uint32_t device = 0, outSize = 0;
    EXPECT_EQ(p.host.property(1, fcc("uidd"), KScopeGlobal, &device, 4, &outSize, 0, nullptr),
              KBadPropertySize);
}

// A known but read-only property answers KNoError with the flag at 0, whereas an unknown selector
// or object is an error and its flag is not compared.
TEST(PropertySettable, OnlyTheStreamsActiveFlag) {
    PlugIn p;
    ASSERT_TRUE(p.ok);
    const auto& calls = p.host.calls();
    struct Case {
        AudioObjectID object;
        uint32_t selector;
        OSStatus status;
        Boolean settable;
    } cases[] = {{3, fcc("sact"), KNoError, 1},
                 {2, fcc("nsrt"), KNoError, 0},
                 {2, fcc("foo "), KUnknownProperty, 0},
                 {7, fcc("clas"), KBadObject, 0}};
    for (const Case& c : cases) {
        const AudioObjectPropertyAddress address{c.selector, KScopeGlobal, 0};
        Boolean settable = 9;
        EXPECT_EQ(calls.IsPropertySettable(p.host.driver(), c.object, 0, &address, &settable), c.status);
        if (c.status == KNoError) {
            EXPECT_EQ(settable, c.settable);
        }
    }
    // KBadObject also stands for null arguments: the object and selector here are valid, and only
    // the missing pointers cause the refusal.
    const AudioObjectPropertyAddress address{fcc("sact"), KScopeGlobal, 0};
    EXPECT_EQ(calls.IsPropertySettable(p.host.driver(), 3, 0, &address, nullptr), KBadObject);
    EXPECT_EQ(calls.IsPropertySettable(p.host.driver(), 3, 0, nullptr, nullptr), KBadObject);
}

// Setting reports a wrong object differently from reading: the active flag on device 2 gives
// KBadObject here, while reading it there gives KUnknownProperty.
TEST(PropertySet, OnlyTheActiveFlagWithFourBytes) {
    PlugIn p;
    ASSERT_TRUE(p.ok);
    const auto& calls = p.host.calls();
    const uint32_t zero = 0, seven = 7;
    const AudioObjectPropertyAddress active{fcc("sact"), KScopeGlobal, 0};
    const AudioObjectPropertyAddress rate{fcc("nsrt"), KScopeGlobal, 0};
    EXPECT_EQ(calls.SetPropertyData(p.host.driver(), 3, 0, &rate, 0, nullptr, 4, &zero),
              KUnsupportedOperation);
    EXPECT_EQ(calls.SetPropertyData(p.host.driver(), 2, 0, &active, 0, nullptr, 4, &zero), KBadObject);
    EXPECT_EQ(calls.SetPropertyData(p.host.driver(), 3, 0, &active, 0, nullptr, 2, &zero), KBadPropertySize);
    EXPECT_EQ(calls.SetPropertyData(p.host.driver(), 3, 0, &active, 0, nullptr, 4, nullptr), KBadObject);
    uint32_t value = 9, size = 0;
    // The stream starts out active, so writing 0 first proves a real change, and the later write
    // then has to bring it back.
    ASSERT_EQ(calls.SetPropertyData(p.host.driver(), 3, 0, &active, 0, nullptr, 4, &zero), KNoError);
    ASSERT_EQ(p.host.property(3, fcc("sact"), KScopeGlobal, &value, 4, &size), KNoError);
    EXPECT_EQ(value, 0u);
    // Any non-zero input is meant to be stored as 1; 7 goes in and 1 is read back.
    ASSERT_EQ(calls.SetPropertyData(p.host.driver(), 3, 0, &active, 0, nullptr, 4, &seven), KNoError);
    ASSERT_EQ(p.host.property(3, fcc("sact"), KScopeGlobal, &value, 4, &size), KNoError);
    EXPECT_EQ(value, 1u);
}

TEST(PlugInInterface, QueryRefCountsAndForeignReferences) {
    PlugIn p;
    ASSERT_TRUE(p.ok);
    const auto& calls = p.host.calls();
    void* driver = p.host.driver();
    // A non-null start value makes it visible that a refused query clears the output pointer.
    void* out = &out;
    const CFUUIDBytes other = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    EXPECT_EQ(calls.QueryInterface(driver, other, &out), KNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(calls.QueryInterface(driver, KUnknownUuid, nullptr), KNoInterface);
    ASSERT_EQ(calls.QueryInterface(driver, KUnknownUuid, &out), 0);
    EXPECT_EQ(out, driver);

    // Release down to 0 and once more: 0 stays 0; AddRef counts up again.
    ULONG count = calls.AddRef(driver);
    ASSERT_GT(count, 1u);
    while (count > 0)
        count = calls.Release(driver);
    EXPECT_EQ(calls.Release(driver), 0u);
    EXPECT_EQ(calls.AddRef(driver), 1u);

    int foreign = 0;
    EXPECT_EQ(calls.AddRef(&foreign), 0u);
    EXPECT_EQ(calls.Release(&foreign), 0u);
    out = &out;
    EXPECT_EQ(calls.QueryInterface(&foreign, KUnknownUuid, &out), KNoInterface);
    EXPECT_EQ(out, nullptr);
    // The cast only satisfies the signature. The plug-in has to recognise its own reference by
    // address, since following this one would read a table pointer out of a 4-byte int.
    auto ref = reinterpret_cast<AudioServerPlugInDriverRef>(&foreign);
    const AudioObjectPropertyAddress address{fcc("clas"), KScopeGlobal, 0};
    uint32_t size = 0, value = 0;
    EXPECT_FALSE(calls.HasProperty(ref, 1, 0, &address));
    EXPECT_FALSE(calls.HasProperty(p.host.driver(), 1, 0, nullptr));
    EXPECT_EQ(calls.GetPropertyData(ref, 1, 0, &address, 0, nullptr, 4, &size, &value), KBadObject);
    EXPECT_EQ(calls.GetPropertyData(p.host.driver(), 1, 0, &address, 0, nullptr, 4, nullptr, &value),
              KBadObject);
    EXPECT_EQ(calls.StartIO(ref, 2, 1), KBadObject);
    // The set of devices is fixed, so creating and destroying are unsupported even for existing
    // device 2. A configuration change is accepted for the device but refused for stream 3.
    EXPECT_EQ(calls.CreateDevice(p.host.driver(), nullptr, nullptr, nullptr), KUnsupportedOperation);
    EXPECT_EQ(calls.DestroyDevice(p.host.driver(), 2), KUnsupportedOperation);
    EXPECT_EQ(calls.PerformDeviceConfigurationChange(p.host.driver(), 2, 0, nullptr), KNoError);
    EXPECT_EQ(calls.AbortDeviceConfigurationChange(p.host.driver(), 3, 0, nullptr), KBadObject);
}

TEST(PlugInFactory, OnlyThePlugInTypeAndOnlyOneExport) {
    PlugIn p;
    ASSERT_TRUE(p.ok);
    // RTLD_NOLOAD yields a handle only if the module is already in the process, so the factory
    // found here belongs to the copy that host loaded. The handle adds a reference, which is
    // closed again below.
    void* module = ::dlopen(KModule, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    auto factory = reinterpret_cast<VyAudioDriverFactoryFunction>(::dlsym(module, "VyAudioDriverFactory"));
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory(nullptr, &KDriverInterfaceUuid), nullptr);
    EXPECT_EQ(factory(nullptr, nullptr), nullptr);
    // The factory does not build a second driver; it returns the one the host already uses.
    EXPECT_EQ(factory(nullptr, &KPlugInTypeUuid), p.host.driver());
    ::dlclose(module);

    std::string symbols;
    if (FILE* nm = ::popen((std::string("nm -D --defined-only ") + KModule).c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof(line), nm))
            symbols += line;
        ::pclose(nm);
    }
    ASSERT_FALSE(symbols.empty());
    // An nm line reads "address T name". Everything after the first blank is compared, so a second
    // exported symbol would add a line and fail the test.
    EXPECT_EQ(symbols.substr(symbols.find(' ') + 1), "T VyAudioDriverFactory\n") << symbols;
}

TEST(PlugInWorld, LoadedDeviceIsListedInTheAudioWorld) {
    PlugIn p;
    ASSERT_TRUE(p.ok);
    platform::world::Json audio;
    ASSERT_TRUE(platform::world::read("audio.json", &audio));
    const auto& devices = audio["plugInDevices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["uid"].toString(), "com.halvenworks.tavro.remote-mic");
    EXPECT_EQ(devices[0]["name"].toString(), "Orvane Microphone");
    // This process loaded the module itself, so it is the host listed for the device.
    EXPECT_EQ(devices[0]["hosts"][0].toInt(), ::getpid());
    // With what the plug-in answers about its device.
    EXPECT_EQ(devices[0]["maker"].toString(), "Orvane");
    EXPECT_EQ(devices[0]["model"].toString(), "com.halvenworks.tavro.remote-mic.model");
    EXPECT_EQ(devices[0]["rate"].toDouble(), 48000.0);
    ASSERT_EQ(devices[0]["rates"].size(), 1u);
    EXPECT_EQ(devices[0]["rates"][0].toDouble(), 48000.0);
    // The arguments are the opposite of the expected answers, so a missing entry that falls back
    // to them fails.
    EXPECT_TRUE(devices[0]["alive"].toBool(false));
    EXPECT_FALSE(devices[0]["hidden"].toBool(true));
}

}  // namespace
}  // namespace Tavro
