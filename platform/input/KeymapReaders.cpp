/*
 * Tells how many of the replay's keymap changes a client has handled. start() opens a recording
 * connection, and what arrives there reaches intercept() only while XRecordProcessReplies runs, so
 * the counts stand still until start(), handled() or drain() calls it. intercept() notes for each
 * reading client how many changes the server had taken before its read. handled() accepts that
 * number once the client has been quiet long enough and, if follow() found its process, that
 * process is not running. Waits that wake late, reported to noteWait(), lengthen the quiet time.
 */
#include "platform/input/KeymapReaders.h"

#include <X11/XKBlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XKBproto.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace platform::input::xreplay {

// The control connection is the caller's and stays open.
KeymapReaders::~KeymapReaders() {
    if (mData) XCloseDisplay(mData);
    if (mQuery) xcb_disconnect(mQuery);
}

bool KeymapReaders::start(Display* control, const char* name) {
    int major = 0, minor = 0, event = 0, error = 0;
    if (!XRecordQueryVersion(control, &major, &minor) ||
        !XQueryExtension(control, "XKEYBOARD", &mXkbOpcode, &event, &error))
        return false;
    mControl = control;
    mBaseMask = XRecordIdBaseMask(control);
    // The id allocated here names no resource: its client bits are what records of this
    // connection's requests carry as id_base.
    mOwnBase = XAllocID(control) & mBaseMask;
    XRecordRange* range = XRecordAllocRange();
    if (!range) return false;
    // The two core opcodes are neighbours (100 and 101), so this one range takes in both and
    // nothing else.
    range->core_requests.first = X_ChangeKeyboardMapping;
    range->core_requests.last = X_GetKeyboardMapping;
    range->ext_requests.ext_major.first = range->ext_requests.ext_major.last = uint8_t(mXkbOpcode);
    range->ext_requests.ext_minor.first = range->ext_requests.ext_minor.last = X_kbGetMap;
    XRecordClientSpec clients = XRecordAllClients;
    mContext = XRecordCreateContext(control, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!mContext) return false;
    // Requests on two connections have no order between them, so the context must exist on the
    // server before the second connection names it.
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
        if (mStarted) {
            startQueries(name);
            return true;
        }
    }
    if (mData) XCloseDisplay(mData);
    mData = nullptr;
    XRecordFreeContext(control, mContext);
    mContext = 0;
    return false;
}

void KeymapReaders::startQueries(const char* name) {
    mQuery = xcb_connect(name, nullptr);
    // xcb_connect() returns an object even on failure, and that too must be disconnected. Without
    // this connection no process is found, and handled() goes by the quiet time alone.
    if (xcb_connection_has_error(mQuery)) {
        xcb_disconnect(mQuery);
        mQuery = nullptr;
        return;
    }
    constexpr char KPid[] = "_NET_WM_PID";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(mQuery, xcb_intern_atom(mQuery, 0, uint16_t(std::strlen(KPid)), KPid), nullptr);
    if (atom) mPidAtom = atom->atom;
    std::free(atom);
}

unsigned long KeymapReaders::follow(Window window) {
    // With a mask of 0x1fe00000, window 0x0420000a belongs to client 0x04200000.
    const unsigned long client = mData && window != None ? window & mBaseMask : 0;
    // The process is looked up only when the client changes, so repeated calls cost no round trip;
    // a process not found stays unknown until then.
    if (client == mFollowed) return client;
    mFollowed = client;
    mFollowedPid = 0;
    if (!client || !mQuery || !mPidAtom) return client;
    // The window or the first of its ancestors that names a process.
    xcb_window_t at = xcb_window_t(window);
    for (int depth = 0; depth < 8 && at != XCB_WINDOW_NONE && !mFollowedPid; ++depth) {
        xcb_get_property_reply_t* pid = xcb_get_property_reply(
            mQuery, xcb_get_property(mQuery, 0, at, mPidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        if (pid && pid->format == 32 && xcb_get_property_value_length(pid) == 4)
            mFollowedPid = int(*static_cast<const uint32_t*>(xcb_get_property_value(pid)));
        std::free(pid);
        if (mFollowedPid) break;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(mQuery, xcb_query_tree(mQuery, at), nullptr);
        // The climb ends below the root window, whose properties belong to no single client.
        at = tree && tree->parent != tree->root ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
        std::free(tree);
    }
    return client;
}

bool KeymapReaders::processRunning() const {
    if (mFollowedPid <= 0) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", mFollowedPid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char stat[512];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) return false;
    stat[n] = 0;
    // "pid (name) S ...": the state follows the name's closing parenthesis.
    const char* end = std::strrchr(stat, ')');
    // The last parenthesis counts because the name may hold some itself: "12 (a) b) R" gives R.
    // That state covers both running and waiting for a processor.
    return end && end[1] == ' ' && end[2] == 'R';
}

void KeymapReaders::intercept(XPointer self, XRecordInterceptData* data) {
    auto* watch = reinterpret_cast<KeymapReaders*>(self);
    if (data->category == XRecordStartOfData) watch->mStarted = true;
    // data_len counts units of four bytes, so one unit is enough for both opcode bytes read below.
    if (data->category == XRecordFromClient && data->data && data->data_len > 0) {
        const uint8_t request = data->data[0], minor = data->data[1];
        if (request == X_ChangeKeyboardMapping) {
            // Changes made by other clients are not counted, which keeps this number in step with
            // changes().
            if (data->id_base == watch->mOwnBase) ++watch->mRecorded;
        } else if (request == X_GetKeyboardMapping || (request == watch->mXkbOpcode && minor == X_kbGetMap)) {
            Reader* slot = nullptr;
            for (Reader& reader : watch->mReaders)
                if (reader.client == data->id_base) slot = &reader;
            if (!slot) {
                // When the table is full, the client entered longest ago gives way, and starts
                // again from 0 handled if it returns.
                slot = &watch->mReaders[watch->mNextReader];
                watch->mNextReader = (watch->mNextReader + 1) % watch->mReaders.size();
                *slot = Reader{};
                slot->client = data->id_base;
            }
            // Records come in the server's order: a read seen after three changes has seen all
            // three.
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
        // With 3 changes before the last read, 2 handled and a quiet time of 50 ms, the answer is
        // still 2 after 30 ms; from 50 ms on it can become 3.
        if (reader.recordedBefore > reader.handled && Clock::now() - reader.lastRead >= quiet()) {
            // A read the server has not taken yet, as it was busy, would
            // come before the answer to a request of the replay's own.
            const Clock::time_point before = reader.lastRead;
            XSync(mControl, False);
            XRecordProcessReplies(mData);
            if (reader.lastRead == before && !(client == mFollowed && processRunning()))
                reader.handled = reader.recordedBefore;
        }
        return reader.handled;
    }
    return 0;
}

KeymapReaders::Clock::time_point KeymapReaders::lastRead(unsigned long client) const {
    for (const Reader& reader : mReaders)
        if (client != 0 && reader.client == client) return reader.lastRead;
    return Clock::time_point{};
}

void KeymapReaders::drain() {
    if (mData) XRecordProcessReplies(mData);
}

void KeymapReaders::waitForRecord(Clock::time_point deadline) {
    if (!mData) return;
    // Rounded up, so that a remaining 0.3 ms waits 1 ms rather than spinning with a timeout of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{ConnectionNumber(mData), POLLIN, 0};
    const int timeoutMs = int(std::min<int64_t>(left, KWaitStepMs));
    const auto asleep = Clock::now();
    // An interrupted or failed poll counts as recorded too, since its length says nothing about
    // lateness.
    const bool recorded = ::poll(&p, 1, timeoutMs) != 0;
    noteWait(asleep, Clock::now(), timeoutMs, recorded);
}

int KeymapReaders::descriptor() const {
    return mData ? ConnectionNumber(mData) : -1;
}

void KeymapReaders::noteWait(Clock::time_point asleep, Clock::time_point woke, int timeoutMs, bool recorded) {
    if (recorded) return;
    // How late this thread woke: the programs around it wait as long for
    // the processor, the client followed among them.
    // (Another thread's wait may have been noted since this one woke.)
    const auto late = woke - asleep - std::chrono::milliseconds(timeoutMs);
    // A lateness of 20 ms noted 400 ms ago has shrunk by 400 / 40 to 10 ms; a new wait 30 ms late
    // raises it to 30. The first call measures from the clock's epoch, and the zero below catches
    // the negative result.
    const auto decayed = mLateness - std::max(woke - mLatenessAt, Clock::duration::zero()) / KLatenessDecay;
    mLateness = std::max({late, decayed, Clock::duration::zero()});
    mLatenessAt = std::max(woke, mLatenessAt);
}

KeymapReaders::Clock::duration KeymapReaders::quiet() const {
    // A lateness of 20 ms gives 50 + 4 * 20 = 130 ms; from 237.5 ms on the limit of 1000 ms holds.
    return std::min<Clock::duration>(KQuiet + KLatenessFactor * mLateness, KLongestQuiet);
}

}  // namespace platform::input::xreplay
