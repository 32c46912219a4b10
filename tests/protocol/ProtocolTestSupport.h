#pragma once
// Shared pieces of the protocol tests: the builder for client bytes
// (ClientMessageFuzz.h), a session on an in-memory link with recording neighbours, and a
// guard that restores the option globals a test changes.
#include "engine/base/Global.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/support/ClientMessageFuzz.h"
#include "tests/support/MemoryLink.h"
#include "tests/support/RecordingInput.h"
#include "tests/support/RecordingServerHooks.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro::testing {

// Restores the option globals the protocol reads.
class GlobalsGuard {
public:
    GlobalsGuard()
        : mVy(GVyMode),
          mClip(GClip),
          mKeySwap(GKeySwap),
          mForce(GForcePixelFormat),
          mDither(GFXDither),
          mJpgQuality(GJPGQuality),
          mVideoHz(GVideoHz),
          mInvertY(GScrollInvertY),
          mInvertX(GScrollInvertX),
          mHyper(GJPGHyper),
          mInvert(GUpdateModeInvert) {}
    ~GlobalsGuard() {
        GVyMode = mVy;
        GClip = mClip;
        GKeySwap = mKeySwap;
        GForcePixelFormat = mForce;
        GFXDither = mDither;
        GJPGQuality = mJpgQuality;
        GVideoHz = mVideoHz;
        GScrollInvertY = mInvertY;
        GScrollInvertX = mInvertX;
        GJPGHyper = mHyper;
        GUpdateModeInvert = mInvert;
    }

private:
    bool mVy, mClip;
    int32_t mKeySwap, mForce;
    bool mDither;
    int32_t mJpgQuality, mVideoHz;
    bool mInvertY, mInvertX, mHyper, mInvert;
};

// The 16 bytes of a pixel format as a client's SetPixelFormat carries them
// (the maxima most significant byte first, in either byte order).
inline std::vector<uint8_t> formatBytes(const Format& f) {
    return {f.bitsPerPixel,
            f.depth,
            f.bigEndian,
            f.trueColour,
            uint8_t(f.redMax >> 8),
            uint8_t(f.redMax),
            uint8_t(f.greenMax >> 8),
            uint8_t(f.greenMax),
            uint8_t(f.blueMax >> 8),
            uint8_t(f.blueMax),
            f.redShift,
            f.greenShift,
            f.blueShift,
            0,
            0,
            0};
}

// A session on a MemoryLink with recording input and server hooks. The
// session owns the link; link stays valid until the session closes it.
struct SessionRig {
    explicit SessionRig(bool littleEndian = false, FrameBus* bus = nullptr)
        : inputLog(std::make_shared<InputLog>()), link(new MemoryLink) {
        link->setLittleEndian(littleEndian);
        session = std::make_unique<RfbProtocol>(link, bus, &hooks, makeRecordingInput(inputLog));
        session->logTap = [this](bool isError, const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            (isError ? errors : lines).push_back(line);
        };
        session->handshakeTimeoutMs = 1000;
        session->captureSizeWaitMs = 0;
    }
    void feed(const ClientBytes& bytes) { link->feed(bytes.bytes().data(), bytes.bytes().size()); }
    // Consumes every complete message, as the session loop does.
    int pump() {
        int consumed = 0;
        while (session->link && session->link->bytesAvailable() > 0 && session->processSyncMessage())
            ++consumed;
        return consumed;
    }
    // Stops the session once its input is used up and the inbox has been
    // drained extraDrains more times (each loop pass drains once); the check
    // runs at every drain, so it needs the session past ServerInit.
    void stopWhenInputUsed(int extraDrains = 0) {
        drainsLeft = extraDrains;
        stopCheck = [this] {
            if (link->bytesAvailable() == 0 && drainsLeft-- <= 0)
                session->stopRequested = true;
            else
                session->post(stopCheck);
        };
        session->post(stopCheck);
    }
    bool hasLine(const std::string& text) const { return contains(lines, text); }
    bool hasError(const std::string& text) const { return contains(errors, text); }
    bool contains(const std::vector<std::string>& list, const std::string& text) const {
        std::lock_guard<std::mutex> lock(logMutex);
        return std::find(list.begin(), list.end(), text) != list.end();
    }
    std::vector<std::string> inputCalls() const { return inputLog->lines(); }

    std::shared_ptr<InputLog> inputLog;
    RecordingServerHooks hooks;
    MemoryLink* link;
    std::unique_ptr<RfbProtocol> session;
    mutable std::mutex logMutex;  // guards lines and errors
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    std::function<void()> stopCheck;
    int drainsLeft = 0;
};

}  // namespace Tavro::testing
