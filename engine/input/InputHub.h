#pragma once
// The input hub shared by every session: the one platform injector, the
// presses each key and button has across sessions (a key goes down on the
// first press of any session and up on the last release), the owner of the
// running touch or gesture stream, and the capture geometry last passed on.
#include "engine/input/SysInput.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace Tavro {

class Input;

// The claim key of a keysym: left and right Shift, Control, Alt and
// Meta/Super share one claim, so both sides held by two sessions count as
// one key.
uint32_t claimKeyOf(uint32_t keysym);

// Thread: any session thread and the main thread. key, keyRepeat, button,
// gesture and setTouchAvailable take the mutex themselves; callers that use
// the fields directly hold the mutex while they do.
class InputHub {
public:
    // injector posts the events; the engine passes the platform's
    // (makePlatformInput), tests a recording one. It must not be null.
    explicit InputHub(std::unique_ptr<SysInput> injector);
    virtual ~InputHub();
    InputHub(const InputHub&) = delete;
    InputHub& operator=(const InputHub&) = delete;

    // One press or release of a key by one session.
    virtual void key(uint32_t claimKey, uint32_t keysym, bool down, bool hostRepeat);
    // One client-timed repeat of a held key the host does not repeat itself.
    virtual void keyRepeat(uint32_t claimKey);
    // One press or release of button 0 left, 1 middle, 2 right by one
    // session, at screen coordinates.
    virtual void button(int32_t index, bool down, int32_t x, int32_t y, int32_t clickCount);
    // A session announces or withdraws a touchscreen; null is ignored.
    virtual void setTouchAvailable(const Input* session, bool available);
    // Whether a press of keysym reaches a key or character of the computer
    // (SysInput::reachesKey). Takes no lock.
    bool reachesKey(uint32_t keysym) const { return platform->reachesKey(keysym); }
    // Whether a press of keysym shows the person something by itself
    // (SysInput::keyShows). Takes no lock.
    bool keyShows(uint32_t keysym) const { return platform->keyShows(keysym); }
    // Readies a press of keysym before key() passes it on (SysInput::
    // prepareKey), waiting on the caller's thread. Takes no lock.
    bool prepareKey(uint32_t keysym, const std::function<bool()>& abandon) {
        return platform->prepareKey(keysym, abandon);
    }

    // A touch or gesture stream whose owner sent nothing of it for this long
    // is ended (as a cancel ends it) once another session's step or the
    // owner's own session (Input::endSilentTouch) finds it so; one that has
    // moved nothing for this long no longer holds off another session's
    // step that moves something.
    static constexpr int64_t KTouchSilenceNs = 300'000'000;
    // What became of one gesture step.
    enum class Step {
        Dropped,  // another session's stream holds it off
        Passed,   // the injector took it, and it moved nothing the person sees
        Shown,    // the injector took it, and it moved something (SysInput::injectGesture)
    };
    // One gesture step of session, passed to the injector under the
    // ownership rule below. Takes the mutex.
    //
    // The stream belongs to one session at a time, and only what the person
    // sees holds it: a change by amounts that are not all zero may move
    // something (a scroll, a zoom, a swipe), and so may a dock swipe's begin;
    // other begins, ends, cancels and steps of zeros move nothing. The
    // owner's steps pass. With no owner, a begin, or a step that may move
    // something, makes the session the owner. A stream none of whose steps
    // moved anything in the last KTouchSilenceNs (its owner's zeros, a lone
    // begin) gives way to another session's step that may move something,
    // and to the begin of the session that holds the tablet's role
    // (setTabletSession); that session's step that may move something takes
    // any stream. Every other step is dropped, so a stranger's steps of
    // zeros never hold back the person's gestures, whoever holds the role.
    // After an end or a cancel the stream has no owner once the computer has
    // stopped running it on (a scroll's momentum, SysInput::gestureRunning),
    // which moves for as long as it runs. The injector sees every stream as
    // a begin, changes and an end: a change of a kind that no begin of the
    // owner's opened (one that took the stream, or came after its kind's
    // end) is passed after a begin of that kind with zero amounts.
    Step gesture(const Input* session, GestureKind kind, GesturePhase phase, int32_t dx, int32_t dy,
                 uint8_t extra, uint8_t ageMs);
    // The session whose client holds the tablet's role, or null; the server
    // keeps it current. Any thread, no lock.
    void setTabletSession(const Input* session) { tabletSession.store(session); }
    // The session forgets the role and the stream when it is destroyed.
    void forgetSession(const Input* session);

    struct KeyClaim {
        uint64_t presses = 0;      // presses from all sessions
        uint64_t hostRepeats = 0;  // those presses that asked for host repeat
        uint32_t keysym = 0;       // keysym of the first press, injected for the release too
    };

    // Ends the touch owner's stream: releaseTouch, no owner, empty contact
    // table. Mutex held.
    void endTouchLocked();
    // Whether a step of session may drive the touch stream now (the rule of
    // gesture): opens is a begin (a contact down), moves a step that may move
    // something (a contact moving, amounts that are not all zero). Ends a
    // silent owner's stream, or the one session takes; the caller makes
    // session the owner when it acts on the step. Mutex held.
    bool admitTouchLocked(const Input* session, bool opens, bool moves, int64_t nowNs);
    // Whether the owner's stream has moved nothing the person sees for
    // KTouchSilenceNs: no step of it moved anything since then, and nothing
    // of it still runs after its end. Mutex held.
    bool touchStillLocked(int64_t nowNs) const;
    // Whether the owner's stream has gone silent: nothing from it for
    // KTouchSilenceNs, and nothing of it still running after its end. An
    // ended stream that no longer runs has no owner any more. Mutex held.
    bool touchSilentLocked(int64_t nowNs);
    // Resets the injector's modifiers when a reset is pending and no key or
    // button is held anywhere. Mutex held.
    void applyModifierReset();

    std::mutex mutex;                    // guards every field below and every call into platform
    std::unique_ptr<SysInput> platform;  // the injector; never null
    // A claim lives while some session holds its key, and a session holds
    // at most Input::KMaxHeldKeys keys, so the claims stay as few as the
    // sessions allow; each count is at most the presses those sessions hold.
    std::map<uint32_t, KeyClaim> keyClaims;
    std::array<uint64_t, 3> buttonPresses{};
    std::array<uint8_t, 256> contacts{};  // 1 while a natively injected contact is down
    std::set<const Input*> touchAnnouncers;
    const Input* touchOwner = nullptr;  // session whose touches or gestures drive the injector
    int64_t touchSeenNs = 0;            // clock() of the owner's last touch or gesture step
    int64_t touchMovedNs = 0;           // clock() of the last step of it that moved something; 0 none
    bool touchEnded = false;            // the owner ended its stream, which still runs on
    uint8_t openGestures = 0;  // bit per GestureKind: the owner's stream passed its begin, no end yet
    std::atomic<const Input*> tabletSession{nullptr};
    // Steady-clock nanoseconds; tests step a clock of their own.
    std::function<int64_t()> clock;
    bool scaleSet = false;
    double scale = 1.0;
    bool monitorSet = false;
    std::array<int32_t, 4> monitor{};
    bool nativeSet = false;
    std::array<int32_t, 2> native{};
    bool modifierResetPending = false;
};

}  // namespace Tavro
