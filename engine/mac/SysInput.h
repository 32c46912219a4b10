#pragma once
// The platform input back end: posts gestures and touches into the user's
// session and answers questions about the host's keyboard settings.
#include <cstdint>

namespace Tavro {

enum class GestureKind : uint8_t { Scroll = 0, Magnify = 1, Rotate = 2, Swipe = 3, SmartZoom = 4 };
enum class GesturePhase : uint8_t { Begin = 0, Change = 1, End = 2, Cancel = 3 };

// Host command numbers understood by invokeHostCommand.
constexpr uint32_t KHostCommandDictation = 1;

// Thread: called only under the InputHub's mutex, from whichever session
// thread holds it.
class SysInput {
public:
    virtual ~SysInput() = default;
    // Prepares the back end; each per-session input adapter calls it once.
    virtual bool init() = 0;
    // Posts one gesture event. first and second are the kind's two values
    // (scroll deltas, magnification, rotation...), detail is passed through,
    // ageMs is how old the event was when the client sent it.
    virtual void injectGesture(GestureKind kind, GesturePhase phase, int32_t first, int32_t second,
                               uint8_t detail, uint8_t ageMs) = 0;
    // Ends every touch contact posted so far.
    virtual void releaseTouch() = 0;
    // Bit set of what the host can do for the client; bit 0 Dictation.
    virtual uint32_t hostCapabilities() = 0;
    // Key repeat: delay in ms in the low 16 bits (50..5000, default 500),
    // interval in ms in the high 16 bits (5..1000, default 33).
    virtual uint32_t keyRepeatConfig() = 0;
    // Runs a host command (KHostCommandDictation).
    virtual void invokeHostCommand(uint32_t command) = 0;
};

// A back end that posts nothing: used where no platform injector exists.
class NullSysInput final : public SysInput {
public:
    bool init() override { return true; }
    void injectGesture(GestureKind, GesturePhase, int32_t, int32_t, uint8_t, uint8_t) override {}
    void releaseTouch() override {}
    uint32_t hostCapabilities() override { return 0; }
    uint32_t keyRepeatConfig() override { return 500u | (33u << 16); }
    void invokeHostCommand(uint32_t) override {}
};

}  // namespace Tavro
