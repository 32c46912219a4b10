#pragma once
// The macOS input injector: turns the clients' keys, pointer, wheel and
// gestures into events posted into the user's session (platform/input).
//
// Keyboard side: keysyms become virtual key codes through KEY_SYM_TABLE, or
// Unicode characters; the injector keeps the modifier state (held, and with
// sticky keys latched and used) that its keyboard, mouse and wheel events
// carry as flags; a keysym whose character needs Shift on the table's US
// layout is typed with Shift pressed around it when the client holds none,
// and one that needs no Shift with the client's Shift released around it
// (a character without a key likewise by its case: capitals need Shift);
// a Shift the system holds from another source is never pressed over nor
// released; Caps Lock is one tap per press; in the tablet client mode a thread of its
// own repeats the one key armed for host repeat, paced by the host's
// key-repeat settings; host command 1 presses the Dictation shortcut.
//
// Pointer side: moves and buttons in global coordinates (client pixels over
// the scale factor, plus the captured display's origin), wheel steps, and
// gestures as trackpad-like events: scrolling with phases and a momentum
// fling, magnify, rotate, dock swipes and the single gesture event. Every
// mouse, button or wheel event first ends the gestures in progress.
//
// Threads: the input hub calls with its mutex held. The key mutex guards the
// modifier and repeat state; the process-wide gesture mutex guards the
// gesture state; the two are never held together (hub mutex, then one of
// them). Fling ticks and dock-swipe re-posts run through the scheduler (the
// Qt main thread by default).
#include "engine/input/SysInput.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace Tavro {

struct KeySymCode {
    uint32_t keysym;
    uint16_t keyCode;
};
extern const std::array<KeySymCode, 172> KEY_SYM_TABLE;

namespace Keymap {
// The character a keysym stands for, as X defines it for every keysym of a
// character (xkbcommon's table: Latin-1, the legacy keysyms of every script,
// the keypad's, the 0x1000000 + code point keysyms); false when it stands
// for none.
bool toUnicode(uint32_t keysym, uint32_t* codePoint);
}  // namespace Keymap

class MacInput final : public SysInput {
public:
    // The steady clock of the repeat thread and the fling; tests step it.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual int64_t now() const = 0;  // nanoseconds
        // Waits on condition (lock held) until done() or now() >= deadline.
        virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                               int64_t deadline, const std::function<bool()>& done) = 0;
        // Waits on condition (lock held) until done().
        virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                          const std::function<bool()>& done) = 0;
        // A test clock wakes waiters through this when it moves.
        virtual void attach(std::mutex*, std::condition_variable*) {}
        virtual void detach(std::mutex*, std::condition_variable*) {}
    };
    // Runs work after delayNs on the main dispatch queue.
    using Scheduler = std::function<void(int64_t delayNs, std::function<void()> work)>;

    // clock and scheduler may be empty: the steady clock and the Qt main
    // thread are used.
    explicit MacInput(std::shared_ptr<Clock> clock = nullptr, Scheduler scheduler = nullptr);
    ~MacInput() override;
    MacInput(const MacInput&) = delete;
    MacInput& operator=(const MacInput&) = delete;

    // Starts the key-repeat thread (the tablet client mode); throws when the
    // thread cannot be created.
    void startRepeatThread();

    // For the engine program, once at start-up: nothing in it reads the
    // posted events back, so the system keeps no record of them in memory
    // (a full one holds some 10 MiB); they still reach the system.
    static void keepNoPostedRecord();

    bool init() override;
    void injectKey(uint32_t keysym, bool down, bool hostRepeat) override;
    void injectKeyUnicode(uint32_t codePoint, bool down, bool hostRepeat) override;
    void setKeyHostRepeat(uint32_t keysym, bool on) override;
    void injectKeyRepeat(uint32_t keysym) override;
    uint32_t keyRepeatConfig() const override;
    uint32_t hostCapabilities() const override { return 1; }
    void invokeHostCommand(uint32_t command) override;
    void injectMouse(int32_t x, int32_t y) override;
    void injectMouseButton(int32_t button, bool down, int32_t x, int32_t y, int32_t clickCount) override;
    void injectMouseWheel(int32_t amount, bool vertical, bool fine) override;
    void resetModifiers() override;
    void setScaleFactor(double scale) override;
    bool injectGesture(GestureKind kind, GesturePhase phase, int32_t dx, int32_t dy, uint8_t extra,
                       uint8_t ageMs) override;
    void releaseTouch() override;
    // This injector owns the gestures and one of them, or a fling, runs.
    bool gestureRunning() const override;
    // A keysym of KEY_SYM_TABLE, or one Keymap::toUnicode types. One that
    // is neither is named in the log the first time it comes (of the first
    // KMostNoted such keysyms; a line then says that no more are named).
    bool reachesKey(uint32_t keysym) const override;
    // A keysym of KEY_SYM_TABLE other than a modifier's (its key codes 54 to
    // 62, Caps Lock among them), or one Keymap::toUnicode types whose code
    // point is a character (not a control, a surrogate or unassigned).
    bool keyShows(uint32_t keysym) const override;
    // A character without a key code, and a key whose press the system
    // must first give a key of its own (platform::input::prepareKey), are
    // readied by the system's posting; modifiers need nothing.
    bool prepareKey(uint32_t keysym, const std::function<bool()>& abandon) override;

    // How many keysyms without a key or character reachesKey names.
    static constexpr size_t KMostNoted = 64;

    // The flags the next keyboard, mouse or wheel event carries.
    uint64_t currentFlags() const;

    struct Point {
        double x = 0, y = 0;
    };
    struct Vector {
        double x = 0, y = 0;
    };

private:
    enum Modifier { KShift = 0, KControl = 1, KOption = 2, KCommand = 3 };

    // Keyboard side; key mutex held.
    uint64_t flagsLocked() const;
    // How a press's Shift differs from the Shift the client holds.
    struct ShiftPlan {
        int change = 0;     // 1 its events carry Shift, -1 they carry none, 0 as the client holds it
        bool post = false;  // the Shift key goes down (change 1), or the client's up (-1), around it
    };
    // The plan for a character that needs Shift (need 1) or needs none
    // (-1): only such characters change it, letters not under Caps Lock,
    // and not while Control, Option or Command is held or latched (a
    // shortcut means its key) nor while Shift is latched (sticky keys: a
    // tapped Shift is meant for the next key). A Shift the system holds
    // from another source (the person's keyboard) is never released for a
    // press, nor pressed again over: a capital then carries Shift with no
    // Shift key posted, and a small letter carries none.
    ShiftPlan shiftPlanLocked(int need, bool letter) const;
    // The plan for keysym's key: its character's Shift on the US layout
    // KEY_SYM_TABLE follows.
    ShiftPlan keyShiftPlanLocked(uint32_t keysym) const;
    // The plan for a character without a key: a capital needs Shift, a
    // small letter none.
    ShiftPlan characterShiftPlanLocked(uint32_t codePoint) const;
    // flagsLocked() with Shift as a plan's change makes it.
    uint64_t flagsWithShiftLocked(int shiftChange) const;
    // Posts the Shift key event a plan puts before (or after) its press:
    // the Shift key pressed or the client's released first, then back as
    // the client holds it. Nothing when the plan posts none.
    void shiftAroundLocked(const ShiftPlan& plan, bool before);
    void noteNoCharacter(uint32_t keysym) const;
    void markUsedLocked();
    void dropLatchedLocked();
    void modifierEventLocked(int modifier, bool down);
    void armRepeatLocked(uint8_t kind, uint32_t code, int shiftChange = 0);
    void clearRepeatLocked();
    void injectKeySys(uint16_t keyCode, bool down, bool autorepeat);
    // The same with the flags given in place of flagsLocked().
    void injectKeySys(uint16_t keyCode, bool down, bool autorepeat, uint64_t flags);
    void injectKeyUnicodeEvent(uint32_t codePoint, bool down, bool autorepeat, uint64_t flags);
    void repeatLoop();
    bool postShortcut(uint16_t keyCode, uint64_t flags, bool modifierOnly, int count);

    // Pointer side; gesture mutex held where named Unlocked or Locked.
    void endGesturesForPointer();
    Point globalPosition(int32_t x, int32_t y);
    void releaseTouchUnlocked();
    void stopScrollFling();
    void startScrollFling();
    void noteScrollVelocity(double dx, double dy);
    void clearEstimator();
    void emitScrollEvent(int32_t scrollPhase, int32_t momentumPhase, int32_t vertical, int32_t horizontal);
    void postGesture(int32_t hidType, int32_t phase, uint16_t valueField, double value);
    void postDockSwipeFields(int32_t phase);
    void scheduleScrollFlingTick(uint64_t generation);
    void flingTick(uint64_t generation);
    void giveUpWhenIdle();
    uint64_t nowMach() const;
    // The steps of one gesture kind; true when the step moved something.
    bool scrollStep(GesturePhase phase, int32_t dx, int32_t dy);
    void beginScroll(bool endRunning);
    bool swipeStep(GesturePhase phase, int32_t dx, int32_t dy);
    void endSwipe(bool cancel);

    std::shared_ptr<Clock> mClock;
    Scheduler mScheduler;
    // Keyboard state (key mutex).
    mutable std::mutex mKeyMutex;
    std::condition_variable mRepeatCondition;
    std::array<bool, 4> mHeld{}, mLatched{}, mUsed{};
    uint16_t mShiftKey = 56;  // the Shift key code the client pressed last (56 left, 60 right)
    bool mCapsLock = false;
    uint8_t mRepeatKind = 0;  // 0 none, 1 key code, 2 character
    uint32_t mRepeatCode = 0;
    int mRepeatShift = 0;         // the repeated key's Shift change (ShiftPlan::change)
    int64_t mRepeatInterval = 0;  // ns
    int64_t mRepeatDeadline = 0;  // clock ns
    uint64_t mRepeatGeneration = 0;
    bool mStop = false;
    std::thread mRepeatThread;
    // The keysyms without a key or character named so far.
    mutable std::mutex mNotedMutex;
    mutable std::set<uint32_t> mNoted;

    // Pointer and gesture state (gesture mutex).
    double mScale = 1.0;
    Point mOrigin, mLastPointer, mGestureLocation;
    uint64_t mEventTimestamp = 0, mLastTimestamp = 0;
    bool mScrolling = false;
    Vector mResidual, mVelocity, mWeightedSum;
    double mWeight = 0;
    uint64_t mLastSampleTime = 0;
    bool mHasSample = false;
    bool mFlinging = false;
    uint64_t mFlingGeneration = 0;
    Vector mFlingVelocity, mFlingResidual;
    bool mMagnifying = false, mRotating = false;
    bool mSwiping = false;
    int32_t mSwipeAxis = 0;
    double mSwipeProgress = 0, mSwipeLastDelta = 0;
    uint64_t mSwipeGeneration = 0;
    // Ticks and re-posts hold this weakly; they do nothing once it is gone.
    std::shared_ptr<MacInput*> mSelf;
};

// Process-wide gesture state, shared by every injector.
extern std::atomic<uint64_t> GSwipeGeneration;
extern std::atomic<uint64_t> GScrollFlingGeneration;

// The platform's injector as the engine's input hub uses it: in the tablet
// client mode with its key-repeat thread started (which throws when the
// thread cannot be created).
std::unique_ptr<SysInput> makePlatformInput();

}  // namespace Tavro
