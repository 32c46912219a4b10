#include "platform/input/KeymapReaders.h"

#include <X11/XKBlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XKBproto.h>
#include <algorithm>
#include <poll.h>

namespace platform::input::xreplay {

KeymapReaders::~KeymapReaders() {
    if (mData) XCloseDisplay(mData);
}

bool KeymapReaders::start(Display* control, const char* name) {
    int major = 0, minor = 0, event = 0, error = 0;
    if (!XRecordQueryVersion(control, &major, &minor) ||
        !XQueryExtension(control, "XKEYBOARD", &mXkbOpcode, &event, &error))
        return false;
    mBaseMask = XRecordIdBaseMask(control);
    mOwnBase = XAllocID(control) & mBaseMask;
    XRecordRange* range = XRecordAllocRange();
    if (!range) return false;
    range->core_requests.first = X_ChangeKeyboardMapping;
    range->core_requests.last = X_GetKeyboardMapping;
    range->ext_requests.ext_major.first = range->ext_requests.ext_major.last = uint8_t(mXkbOpcode);
    range->ext_requests.ext_minor.first = range->ext_requests.ext_minor.last = X_kbGetMap;
    XRecordClientSpec clients = XRecordAllClients;
    mContext = XRecordCreateContext(control, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!mContext) return false;
    XSync(control, False);
    // Recording starts once the server has answered the enabling: the
    // replay's first change must not come before it.
    mData = XOpenDisplay(name);
    if (mData && XRecordEnableContextAsync(mData, mContext, intercept, reinterpret_cast<XPointer>(this))) {
        XFlush(mData);
        const auto deadline = Clock::now() + KStartWait;
        while (!mStarted && Clock::now() < deadline) {
            waitForRecord(deadline);
            XRecordProcessReplies(mData);
        }
        if (mStarted) return true;
    }
    if (mData) XCloseDisplay(mData);
    mData = nullptr;
    XRecordFreeContext(control, mContext);
    mContext = 0;
    return false;
}

unsigned long KeymapReaders::clientOf(unsigned long id) const {
    return mData ? id & mBaseMask : 0;
}

void KeymapReaders::intercept(XPointer self, XRecordInterceptData* data) {
    auto* watch = reinterpret_cast<KeymapReaders*>(self);
    if (data->category == XRecordStartOfData) watch->mStarted = true;
    if (data->category == XRecordFromClient && data->data && data->data_len > 0) {
        const uint8_t request = data->data[0], minor = data->data[1];
        if (request == X_ChangeKeyboardMapping) {
            if (data->id_base == watch->mOwnBase) ++watch->mRecorded;
        } else if (request == X_GetKeyboardMapping || (request == watch->mXkbOpcode && minor == X_kbGetMap)) {
            Reader* slot = nullptr;
            for (Reader& reader : watch->mReaders)
                if (reader.client == data->id_base) slot = &reader;
            if (!slot) {
                slot = &watch->mReaders[watch->mNextReader];
                watch->mNextReader = (watch->mNextReader + 1) % watch->mReaders.size();
                *slot = Reader{};
                slot->client = data->id_base;
            }
            slot->recordedBefore = watch->mRecorded;
            slot->lastRead = Clock::now();
        }
    }
    XRecordFreeData(data);
}

uint64_t KeymapReaders::handled(unsigned long client) {
    if (!mData || client == 0) return 0;
    XRecordProcessReplies(mData);
    for (Reader& reader : mReaders) {
        if (reader.client != client) continue;
        if (reader.recordedBefore > reader.handled && Clock::now() - reader.lastRead >= KQuiet)
            reader.handled = reader.recordedBefore;
        return reader.handled;
    }
    return 0;
}

void KeymapReaders::drain() {
    if (mData) XRecordProcessReplies(mData);
}

void KeymapReaders::waitForRecord(Clock::time_point deadline) {
    if (!mData) return;
    constexpr int KMaxMs = 5;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{ConnectionNumber(mData), POLLIN, 0};
    ::poll(&p, 1, int(std::min<int64_t>(left, KMaxMs)));
}

}  // namespace platform::input::xreplay
