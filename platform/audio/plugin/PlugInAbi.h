/*
 * Declares the binary contract between an audio driver plug-in and the process hosting it: plain
 * C-layout structs and two tables of function pointers, with size and offset assertions that stop
 * the build if a checked layout moves. A host calls a plug-in's factory for an object, asks that
 * object for the driver interface by UUID, and then makes calls through the table's slots, passing
 * the object back as first argument. The plug-in calls back through the host table that Initialize
 * hands it. Property calls name an object and an address of selector, scope and element.
 */
#pragma once
// The audio server plug-in interface as our plug-in and our host use it: the
// 23-slot driver interface, property addresses, stream and range
// descriptions, buffer lists, the channel layout, four-character and status
// codes, a small counted string in place of CFString and a 16-byte UUID.
// Written for this system; only what the microphone plug-in needs.
//
// Threads: as the host calls them; see each slot's caller in PlugInHost.h.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

extern "C" {

typedef int32_t OSStatus;
typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef uint8_t Boolean;
typedef uint32_t AudioObjectID;
typedef uint32_t AudioObjectPropertySelector;
typedef uint32_t AudioObjectPropertyScope;
typedef uint32_t AudioObjectPropertyElement;
typedef uint32_t AudioClassID;
typedef double Float64;
typedef float Float32;

// Packs four characters with the first in the highest byte, so "glob" becomes 0x676C6F62 whatever
// the machine's byte order. The array-reference parameter takes only five chars, four and the
// terminator, so a literal of another length does not compile.
constexpr uint32_t vyFourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

// A 16-byte UUID, as bytes in order.
struct CFUUIDBytes {
    uint8_t byte[16];
};
static_assert(sizeof(CFUUIDBytes) == 16);
typedef const CFUUIDBytes* CFUUIDRef;
typedef CFUUIDBytes REFIID;
typedef const void* CFAllocatorRef;
typedef const void* CFDictionaryRef;

// A counted, reference-counted string in place of CFString. Strings the
// plug-in answers are retained for the caller, who releases them.
struct VyCFString {
    // Changed through a const_cast in the two helpers below, so a VyCFString must live in writable
    // storage even though CFStringRef points to const.
    std::atomic<int32_t> retainCount;
    uint32_t length;
    const char* bytes;  // not NUL-terminated necessarily
};
typedef const VyCFString* CFStringRef;
// Takes null and returns its argument, so a getter can retain and answer in one expression.
inline CFStringRef VyCFRetain(CFStringRef s) {
    if (s) const_cast<VyCFString*>(s)->retainCount.fetch_add(1, std::memory_order_relaxed);
    return s;
}
// Only lowers the count: nothing is freed at 0, so the string's storage belongs to whoever made it
// and must outlast its users. If freeing at 0 were added, relaxed order would no longer be enough.
inline void VyCFRelease(CFStringRef s) {
    if (s) const_cast<VyCFString*>(s)->retainCount.fetch_sub(1, std::memory_order_relaxed);
}

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);

struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

// A different type from platform::audio::AudioBuffer, though the members have the same types in
// the same order. Code inside that namespace that sees both headers gets the namespace's one
// unless it writes ::AudioBuffer; the same goes for AudioBufferList.
struct AudioBuffer {
    uint32_t mNumberChannels;
    uint32_t mDataByteSize;
    void* mData;
};
struct AudioBufferList {
    uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};
// On a 64-bit target four bytes of padding follow the count to align the pointer in AudioBuffer,
// so n buffers need 8 + 16 * n bytes: 40 for two.
static_assert(offsetof(AudioBufferList, mBuffers) == 8);
static_assert(sizeof(AudioBufferList) == 24);

struct AudioChannelDescription {
    uint32_t mChannelLabel;
    uint32_t mChannelFlags;
    Float32 mCoordinates[3];
};
struct AudioChannelLayout {
    uint32_t mChannelLayoutTag;
    uint32_t mChannelBitmap;
    uint32_t mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[1];
};
// mChannelDescriptions is the variable tail: a layout without descriptions needs 12 bytes, and
// each description adds 20.
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12);

struct SMPTETime {
    int16_t mSubframes, mSubframeDivisor;
    uint32_t mCounter, mType, mFlags;
    int16_t mHours, mMinutes, mSeconds, mFrames;
};
struct AudioTimeStamp {
    Float64 mSampleTime;
    uint64_t mHostTime;
    Float64 mRateScalar;
    uint64_t mWordClockTime;
    SMPTETime mSMPTETime;
    uint32_t mFlags;
    uint32_t mReserved;
};
static_assert(sizeof(AudioTimeStamp) == 64);

struct AudioServerPlugInClientInfo {
    uint32_t mClientID;
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    CFStringRef mBundleID;
};

struct AudioServerPlugInIOCycleInfo {
    uint64_t mIOCycleCounter;
    uint32_t mNominalIOBufferFrameSize;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mCurrentTime;
};

struct AudioServerPlugInHostInterface;
// The host reference points straight at the table, so a call reads host->PropertiesChanged(host,
// ...).
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;
struct AudioServerPlugInHostInterface {
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef, AudioObjectID, uint32_t,
                                  const AudioObjectPropertyAddress*);
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef, CFStringRef, const void**);
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef, CFStringRef, const void*);
    OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef, CFStringRef);
    // The action and info given here come back in the driver's PerformDeviceConfigurationChange or
    // AbortDeviceConfigurationChange, so the plug-in holds the change until the host answers.
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef, AudioObjectID, uint64_t, void*);
};

struct AudioServerPlugInDriverInterface;
// A pointer to a pointer to the table: the plug-in's object begins with its table pointer, and a
// call reads (*driver)->StartIO(driver, ...).
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

// The driver interface: 23 slots in this order.
struct AudioServerPlugInDriverInterface {
    void* _reserved;
    HRESULT (*QueryInterface)(void* driver, REFIID uuid, void** out);
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    OSStatus (*Initialize)(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                             AudioObjectID* outDevice);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef, AudioObjectID device);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef, AudioObjectID device,
                                const AudioServerPlugInClientInfo*);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef, AudioObjectID device,
                                   const AudioServerPlugInClientInfo*);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef, AudioObjectID device,
                                                 uint64_t action, void* info);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef, AudioObjectID device,
                                               uint64_t action, void* info);
    Boolean (*HasProperty)(AudioServerPlugInDriverRef, AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef, AudioObjectID object, pid_t client,
                                   const AudioObjectPropertyAddress* address, Boolean* outSettable);
    // Tells the size in bytes that GetPropertyData will need, for properties whose length varies;
    // the qualifier arguments are extra input that some selectors take.
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef, AudioObjectID object, pid_t client,
                                    const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                                    const void* qualifier, uint32_t* outSize);
    // dataSize is the room at outData, and outDataSize receives the bytes written, which may be
    // fewer.
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef, AudioObjectID object, pid_t client,
                                const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                                const void* qualifier, uint32_t dataSize, uint32_t* outDataSize,
                                void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef, AudioObjectID object, pid_t client,
                                const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                                const void* qualifier, uint32_t dataSize, const void* data);
    OSStatus (*StartIO)(AudioServerPlugInDriverRef, AudioObjectID device, uint32_t clientId);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef, AudioObjectID device, uint32_t clientId);
    // Sample time and host time are one pair for the same instant, from which a host works out the
    // device's clock; a changed seed tells it to start afresh.
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef, AudioObjectID device, uint32_t clientId,
                                 Float64* outSampleTime, uint64_t* outHostTime, uint64_t* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef, AudioObjectID device, uint32_t clientId,
                                  uint32_t operation, Boolean* outWillDo, Boolean* outInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef, AudioObjectID device, uint32_t clientId,
                                 uint32_t operation, uint32_t frames, const AudioServerPlugInIOCycleInfo*);
    // The one IO slot with a stream and buffers; BeginIOOperation and EndIOOperation bracket it
    // for the same operation and frame count.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef, AudioObjectID device, AudioObjectID stream,
                              uint32_t clientId, uint32_t operation, uint32_t frames,
                              const AudioServerPlugInIOCycleInfo*, void* mainBuffer, void* secondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef, AudioObjectID device, uint32_t clientId,
                               uint32_t operation, uint32_t frames, const AudioServerPlugInIOCycleInfo*);
};
// Catches a slot added or dropped, not two swapped: host and plug-in find slots by position, so
// the order must hold on both sides.
static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*));

// The factory every plug-in exports.
typedef void* (*VyAudioDriverFactoryFunction)(CFAllocatorRef, CFUUIDRef requestedType);

}  // extern "C"

namespace platform::audio::plugin {

// 443ABAB8-E7B3-491A-B985-BEB9187030DB
inline constexpr CFUUIDBytes KPlugInTypeUuid = {
    {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB}};
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17
inline constexpr CFUUIDBytes KDriverInterfaceUuid = {
    {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17}};
// 00000000-0000-0000-C000-000000000046
inline constexpr CFUUIDBytes KUnknownUuid = {{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

inline bool sameUuid(const CFUUIDBytes& a, const CFUUIDBytes& b) {
    for (int i = 0; i < 16; ++i)
        if (a.byte[i] != b.byte[i]) return false;
    return true;
}

// Status codes.
inline constexpr OSStatus KNoError = 0;
// Codes made from characters are positive, "who?" being 0x77686F3F, so test against KNoError and
// not for a negative value.
inline constexpr OSStatus KBadObject = OSStatus(vyFourCC("!obj"));
inline constexpr OSStatus KUnknownProperty = OSStatus(vyFourCC("who?"));
inline constexpr OSStatus KBadPropertySize = OSStatus(vyFourCC("!siz"));
inline constexpr OSStatus KUnsupportedOperation = OSStatus(vyFourCC("unop"));
inline constexpr OSStatus KIllegalOperation = OSStatus(vyFourCC("nope"));
inline constexpr OSStatus KUnspecified = OSStatus(vyFourCC("what"));
// The top bit makes this negative, as COM failures are, unlike the character codes above.
inline constexpr HRESULT KNoInterface = HRESULT(0x80000004u);

// Scopes, classes, formats, IO operations.
inline constexpr uint32_t KScopeGlobal = vyFourCC("glob");
inline constexpr uint32_t KScopeInput = vyFourCC("inpt");
inline constexpr uint32_t KScopeOutput = vyFourCC("outp");
inline constexpr uint32_t KElementMain = 0;
inline constexpr uint32_t KObjectClass = vyFourCC("aobj");
inline constexpr uint32_t KPlugInClass = vyFourCC("aplg");
inline constexpr uint32_t KDeviceClass = vyFourCC("adev");
inline constexpr uint32_t KStreamClass = vyFourCC("astr");
inline constexpr uint32_t KFormatLinearPcm = vyFourCC("lpcm");
// Bit 0 for float plus bit 3 for packed, 1 + 8; without the big-endian bit the samples are
// little-endian.
inline constexpr uint32_t KFormatFlagsFloatPacked = 9;
inline constexpr uint32_t KTransportVirtual = vyFourCC("virt");
inline constexpr uint32_t KTerminalMicrophone = vyFourCC("micr");
inline constexpr uint32_t KChannelLayoutMono = 0x00640001;
inline constexpr uint32_t KOperationReadInput = vyFourCC("read");
inline constexpr uint32_t KOperationWriteMix = vyFourCC("wmix");

}  // namespace platform::audio::plugin
