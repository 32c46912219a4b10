// The plug-in's entry point, interface table and property answers.
#include "audio-device/driver/RemoteMicDriver.h"

#include <cstring>

namespace Tavro::remotemic {

namespace plugin = platform::audio::plugin;

namespace {

// The array type admits exactly four characters plus the terminator, so shorter codes need their
// trailing space: "uid " compiles, "uid" does not.
constexpr uint32_t fcc(const char (&s)[5]) {
    return vyFourCC(s);
}

// Starts at 1, the plug-in's own reference. The count is only reported to callers: reaching 0
// frees nothing, as the interface and strings are static.
std::atomic<int32_t> gRefCount{1};

// Strings handed out retained; they live as long as the plug-in.
VyCFString gManufacturer{{1}, 6, "Orvane"};
// The number before each text is its length in bytes without the terminator and must be changed
// together with the text; sameText compares by it.
VyCFString gDeviceName{{1}, 17, "Orvane Microphone"};
VyCFString gStreamName{{1}, 23, "Orvane Microphone Input"};
VyCFString gEmpty{{1}, 0, ""};
VyCFString gDeviceUid{{1}, 32, "com.halvenworks.tavro.remote-mic"};
VyCFString gModelUid{{1}, 38, "com.halvenworks.tavro.remote-mic.model"};

// Mono 32-bit float at 48 kHz. One frame is one packet of one 4-byte sample, so bytes per packet,
// bytes per frame and bits per channel have to change together.
constexpr AudioStreamBasicDescription KFormat = {
    48000.0, plugin::KFormatLinearPcm, plugin::KFormatFlagsFloatPacked, 4, 1, 4, 1, 32, 0};

// An exact byte comparison, with no case folding or Unicode normalisation. A null s matches
// nothing.
bool sameText(CFStringRef s, const VyCFString& text) {
    return s && s->length == text.length && std::memcmp(s->bytes, text.bytes, text.length) == 0;
}

// Decides which selectors each object has, whatever the scope or element. has, settable, dataSize
// and data all ask here first, so a property needs both an entry in its object's list and a branch
// in answer: without the entry the branch is never reached, and without the branch has says yes
// while data reports an unknown property.
bool hasProperty(AudioObjectID object, uint32_t selector) {
    static constexpr uint32_t KPlugIn[] = {fcc("bcls"), fcc("clas"), fcc("stdv"), fcc("lmak"), fcc("ownd"),
                                           fcc("dev#"), fcc("box#"), fcc("rsrc"), fcc("uidd")};
    static constexpr uint32_t KDevice[] = {
        fcc("bcls"), fcc("clas"), fcc("stdv"), fcc("lnam"), fcc("lmak"), fcc("ownd"), fcc("ctrl"),
        fcc("uid "), fcc("muid"), fcc("tran"), fcc("akin"), fcc("clkd"), fcc("cstb"), fcc("livn"),
        fcc("goin"), fcc("dflt"), fcc("sflt"), fcc("hidn"), fcc("ltnc"), fcc("saft"), fcc("ring"),
        fcc("fsiz"), fcc("fsz#"), fcc("nsrt"), fcc("nsr#"), fcc("stm#"), fcc("slay"), fcc("srnd")};
    static constexpr uint32_t KStream[] = {fcc("bcls"), fcc("clas"), fcc("stdv"), fcc("lnam"), fcc("ownd"),
                                           fcc("sact"), fcc("sdir"), fcc("term"), fcc("schn"), fcc("ltnc"),
                                           fcc("sfmt"), fcc("pft "), fcc("sfma"), fcc("pfta")};
    auto in = [selector](const auto& list) {
        for (uint32_t s : list)
            if (s == selector) return true;
        return false;
    };
    switch (object) {
        case KPlugInObject:
            return in(KPlugIn);
        case KDeviceObject:
            return in(KDevice);
        case KStreamObject:
            return in(KStream);
        default:
            return false;
    }
}

// One answer: bytes to copy (up to 56) or a string; list answers may shrink
// to what the caller's buffer holds.
struct Answer {
    // 56 bytes fit the largest answer, the ranged stream description: 40 bytes of format plus a
    // 16-byte sample rate range. A larger type stops the build in set.
    unsigned char bytes[56];
    uint32_t size = 0;
    CFStringRef text = nullptr;
    bool list = false;
    bool found = true;

    template <typename T>
    void set(const T& value) {
        static_assert(sizeof(T) <= sizeof(bytes));
        std::memcpy(bytes, &value, sizeof(T));
        size = sizeof(T);
    }
    void u32(uint32_t value) { set(value); }
    // Keeps a plain pointer without retaining it, because dataSize also builds answers and throws
    // them away. data takes the reference when it really hands the string out.
    void string(VyCFString& s) {
        text = &s;
        size = sizeof(CFStringRef);
    }
    // Marks the answer as a list even when ids is empty. Nothing here checks the room in bytes,
    // which holds 14 ids of 4 bytes.
    void objects(std::initializer_list<AudioObjectID> ids) {
        list = true;
        size = 0;
        for (AudioObjectID id : ids) {
            std::memcpy(bytes + size, &id, sizeof(id));
            size += sizeof(id);
        }
    }
    void empty() { size = 0; }
};

// Builds the value of one property without touching the caller's buffer; dataSize uses only its
// size, data copies it out. An unknown selector is reported through found, while status is
// reserved for a bad qualifier. Of the address only selector and scope count: the element is
// ignored.
Answer answer(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t qualifierSize,
              const void* qualifier, OSStatus* status) {
    Answer a;
    const uint32_t s = address.mSelector;
    // Any scope other than output, the global one included, gets the input side's answers.
    const bool output = address.mScope == plugin::KScopeOutput;
    *status = plugin::KNoError;
    // Answered before the object is looked at, since the base class is the same for all three.
    // Callers have already rejected other ids through hasProperty.
    if (s == fcc("bcls")) {
        a.u32(plugin::KObjectClass);
        return a;
    }
    if (object == KPlugInObject) {
        if (s == fcc("clas"))
            a.u32(plugin::KPlugInClass);
        else if (s == fcc("stdv"))
            a.u32(0);
        else if (s == fcc("lmak"))
            a.string(gManufacturer);
        else if (s == fcc("ownd") || s == fcc("dev#"))
            a.objects({KDeviceObject});
        else if (s == fcc("box#"))
            a.empty();
        else if (s == fcc("rsrc"))
            a.string(gEmpty);
        else if (s == fcc("uidd")) {
            // The qualifier carries the UID to look up as a string reference, so its size must be
            // that of a pointer, not the length of the text.
            if (!qualifier || qualifierSize != sizeof(CFStringRef)) {
                *status = plugin::KBadPropertySize;
                return a;
            }
            CFStringRef uid;
            std::memcpy(&uid, qualifier, sizeof(uid));
            // An unknown UID is no error: the answer is 0, meaning no such device.
            a.u32(sameText(uid, gDeviceUid) ? KDeviceObject : 0);
        } else
            a.found = false;
        return a;
    }
    if (object == KDeviceObject) {
        if (s == fcc("clas"))
            a.u32(plugin::KDeviceClass);
        else if (s == fcc("stdv"))
            a.u32(KPlugInObject);
        else if (s == fcc("lnam"))
            a.string(gDeviceName);
        else if (s == fcc("lmak"))
            a.string(gManufacturer);
        else if (s == fcc("ownd") || s == fcc("stm#")) {
            // The only stream is an input, so the output scope lists none.
            if (output)
                a.objects({});
            else
                a.objects({KStreamObject});
        } else if (s == fcc("ctrl"))
            a.empty();
        else if (s == fcc("uid "))
            a.string(gDeviceUid);
        else if (s == fcc("muid"))
            a.string(gModelUid);
        else if (s == fcc("tran"))
            a.u32(plugin::KTransportVirtual);
        else if (s == fcc("akin"))
            a.u32(KDeviceObject);
        else if (s == fcc("clkd"))
            a.u32(0);
        else if (s == fcc("cstb") || s == fcc("livn"))
            a.u32(1);
        else if (s == fcc("goin"))
            a.u32(gRunning.load() != 0 ? 1 : 0);
        else if (s == fcc("dflt") || s == fcc("sflt"))
            a.u32(output ? 0 : 1);
        else if (s == fcc("hidn") || s == fcc("ltnc") || s == fcc("saft"))
            a.u32(0);
        else if (s == fcc("ring") || s == fcc("fsiz"))
            a.u32(KZeroTimeStampPeriod);
        else if (s == fcc("fsz#"))
            a.set(AudioValueRange{512.0, 512.0});
        else if (s == fcc("nsrt"))
            a.set(Float64(48000.0));
        else if (s == fcc("nsr#"))
            a.set(AudioValueRange{48000.0, 48000.0});
        else if (s == fcc("slay")) {
            AudioBufferList list{};
            // With no output buffers the answer is just the header: the size is cut back to where
            // mBuffers begins, because the struct itself always has room for one buffer.
            if (output) {
                a.set(list);
                a.size = offsetof(AudioBufferList, mBuffers);
            } else {
                list.mNumberBuffers = 1;
                // One buffer with one channel; byte size and data pointer stay empty because this
                // describes the layout and carries no audio.
                list.mBuffers[0] = {1, 0, nullptr};
                a.set(list);
            }
        } else if (s == fcc("srnd")) {
            // The tag alone describes mono, so the size stops before the channel descriptions and
            // the caller does not receive an unused one.
            AudioChannelLayout layout{};
            layout.mChannelLayoutTag = plugin::KChannelLayoutMono;
            a.set(layout);
            a.size = offsetof(AudioChannelLayout, mChannelDescriptions);
        } else
            a.found = false;
        return a;
    }
    if (object == KStreamObject) {
        if (s == fcc("clas"))
            a.u32(plugin::KStreamClass);
        else if (s == fcc("stdv"))
            a.u32(KDeviceObject);
        else if (s == fcc("lnam"))
            a.string(gStreamName);
        else if (s == fcc("ownd"))
            a.objects({});
        else if (s == fcc("sact"))
            a.u32(gStreamActive.load(std::memory_order_relaxed));
        else if (s == fcc("sdir"))
            a.u32(1);
        else if (s == fcc("term"))
            a.u32(plugin::KTerminalMicrophone);
        else if (s == fcc("schn"))
            a.u32(1);
        else if (s == fcc("ltnc"))
            a.u32(0);
        else if (s == fcc("sfmt") || s == fcc("pft "))
            a.set(KFormat);
        else if (s == fcc("sfma") || s == fcc("pfta"))
            a.set(AudioStreamRangedDescription{KFormat, {48000.0, 48000.0}});
        else
            a.found = false;
        return a;
    }
    a.found = false;
    return a;
}

// A range check, so the object ids must stay consecutive, with the plug-in first and the stream
// last.
bool validObject(AudioObjectID object) {
    return object >= KPlugInObject && object <= KStreamObject;
}

// COM-style lookup: both accepted UUIDs lead to the same interface pointer, and each success adds
// a reference that the caller gives back through release.
HRESULT query(void* driver, REFIID uuid, void** out) {
    // Cleared before any check, so a failed query leaves null in the caller's pointer.
    if (out) *out = nullptr;
    if (!isOurs(driver) || !out) return plugin::KNoInterface;
    if (!plugin::sameUuid(uuid, plugin::KUnknownUuid) &&
        !plugin::sameUuid(uuid, plugin::KDriverInterfaceUuid))
        return plugin::KNoInterface;
    gRefCount.fetch_add(1);
    *out = &gInterfacePointer;
    return 0;
}

ULONG addRef(void* driver) {
    if (!isOurs(driver)) return 0;
    return ULONG(gRefCount.fetch_add(1) + 1);
}

ULONG release(void* driver) {
    if (!isOurs(driver)) return 0;
    // The loop never takes the count below zero. A failed exchange reloads seen, so the zero test
    // is repeated on the fresh value; with the count at 1, one call returns 0 and further calls
    // keep returning 0 without changing it.
    int32_t seen = gRefCount.load();
    while (seen > 0 && !gRefCount.compare_exchange_weak(seen, seen - 1)) {
    }
    return seen > 0 ? ULONG(seen - 1) : 0;
}

// The device is fixed and built in, so the host can neither create nor destroy one.
OSStatus unsupportedCreate(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                           AudioObjectID*) {
    return plugin::KUnsupportedOperation;
}

OSStatus unsupportedDestroy(AudioServerPlugInDriverRef, AudioObjectID) {
    return plugin::KUnsupportedOperation;
}

// Fills both the perform and the abort slot for configuration changes. There is no state to apply
// or roll back, so it only checks that the device is meant.
OSStatus noConfiguration(AudioServerPlugInDriverRef driver, AudioObjectID device, uint64_t, void*) {
    return isOurs(driver) && device == KDeviceObject ? plugin::KNoError : plugin::KBadObject;
}

Boolean has(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
            const AudioObjectPropertyAddress* address) {
    return isOurs(driver) && address && hasProperty(object, address->mSelector);
}

// Stream activity is the one writable property, matching what setData accepts. Known but read-only
// properties answer false with no error; unknown ones are an error.
OSStatus settable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                  const AudioObjectPropertyAddress* address, Boolean* out) {
    if (!isOurs(driver) || !address || !out || !validObject(object)) return plugin::KBadObject;
    if (!hasProperty(object, address->mSelector)) return plugin::KUnknownProperty;
    *out = object == KStreamObject && address->mSelector == fcc("sact");
    return plugin::KNoError;
}

OSStatus dataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                  const AudioObjectPropertyAddress* address, uint32_t, const void*, uint32_t* out) {
    if (!isOurs(driver) || !address || !out || !validObject(object)) return plugin::KBadObject;
    if (!hasProperty(object, address->mSelector)) return plugin::KUnknownProperty;
    // The size does not depend on the qualifier: 'uidd' always answers a
    // device id.
    if (address->mSelector == fcc("uidd")) {
        *out = sizeof(AudioObjectID);
        return plugin::KNoError;
    }
    // The status can be ignored: only 'uidd' sets an error, and it has returned above.
    OSStatus status;
    const Answer a = answer(object, *address, 0, nullptr, &status);
    if (!a.found) return plugin::KUnknownProperty;
    *out = a.size;
    return plugin::KNoError;
}

// Checks the object, then the property, then the qualifier, then the buffer size, and writes to
// out only once all have passed.
OSStatus data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
              const AudioObjectPropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
              uint32_t inSize, uint32_t* outSize, void* out) {
    if (!isOurs(driver) || !address || !outSize || !out || !validObject(object)) return plugin::KBadObject;
    if (!hasProperty(object, address->mSelector)) return plugin::KUnknownProperty;
    OSStatus status;
    Answer a = answer(object, *address, qualifierSize, qualifier, &status);
    if (status != plugin::KNoError) return status;
    if (!a.found) return plugin::KUnknownProperty;
    *outSize = 0;
    // A list is cut to whole ids: a 6-byte buffer gets one 4-byte id, a 3-byte buffer gets none
    // and still succeeds. Other values are never cut, as part of a number or struct would be
    // useless.
    if (a.size > inSize) {
        if (!a.list) return plugin::KBadPropertySize;
        a.size = inSize / sizeof(AudioObjectID) * sizeof(AudioObjectID);
    }
    if (a.text) {
        // The caller receives its own reference and must release it. Retaining only after the size
        // check keeps a rejected call from leaking one.
        CFStringRef retained = VyCFRetain(a.text);
        std::memcpy(out, &retained, sizeof(retained));
    } else {
        std::memcpy(out, a.bytes, a.size);
    }
    *outSize = a.size;
    return plugin::KNoError;
}

// Accepts stream activity alone; any other selector on the stream, known or not, is an unsupported
// operation. The size must be exactly four bytes.
OSStatus setData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                 const AudioObjectPropertyAddress* address, uint32_t, const void*, uint32_t size,
                 const void* in) {
    if (!isOurs(driver) || object != KStreamObject || !address || !in) return plugin::KBadObject;
    if (address->mSelector != fcc("sact")) return plugin::KUnsupportedOperation;
    if (size != sizeof(uint32_t)) return plugin::KBadPropertySize;
    uint32_t value;
    // Copied rather than cast, since the caller's pointer need not be aligned for a 32-bit read.
    std::memcpy(&value, in, sizeof(value));
    // Any nonzero value is stored as 1, so writing 5 reads back as 1 through 'sact'.
    gStreamActive.exchange(value != 0 ? 1 : 0);
    return plugin::KNoError;
}

// Filled by position, so the order must follow the Core Audio interface declaration exactly. The
// first slot is reserved; noConfiguration serves perform and abort, and beginEnd serves the begin
// and end slots around doIO.
AudioServerPlugInDriverInterface gInterface = {nullptr,
                                               query,
                                               addRef,
                                               release,
                                               initialize,
                                               unsupportedCreate,
                                               unsupportedDestroy,
                                               addClient,
                                               removeClient,
                                               noConfiguration,
                                               noConfiguration,
                                               has,
                                               settable,
                                               dataSize,
                                               data,
                                               setData,
                                               startIO,
                                               stopIO,
                                               zeroTime,
                                               willDo,
                                               beginEnd,
                                               doIO,
                                               beginEnd};

}  // namespace

// The host's driver reference is the address of this pointer, not of the table, as COM requires.
// query and the factory hand out the same address, so it must stay put for the life of the
// plug-in.
AudioServerPlugInDriverInterface* gInterfacePointer = &gInterface;
// The stream starts out active; after that only setData in this code changes it, and answer
// reports it.
std::atomic<uint32_t> gStreamActive{1};

}  // namespace Tavro::remotemic

// Exported with C linkage and default visibility so that the host can find it by its unmangled
// name, which therefore has to stay as it is.
extern "C" __attribute__((visibility("default"))) void* VyAudioDriverFactory(CFAllocatorRef,
                                                                             CFUUIDRef requestedType) {
    namespace rm = Tavro::remotemic;
    // A request for another plug-in type gets null and takes no reference.
    if (!requestedType ||
        !platform::audio::plugin::sameUuid(*requestedType, platform::audio::plugin::KPlugInTypeUuid))
        return nullptr;
    // Counts the reference handed to the caller: the first call raises the count from 1 to 2.
    // Every call returns the same driver, never a new instance.
    rm::addRef(&rm::gInterfacePointer);
    return &rm::gInterfacePointer;
}
