// The client's messages: pixel format, encodings and pseudo-encodings,
// pointer, clipboard, touch and the tablet's own panel messages.
#include "engine/base/Global.h"
#include "engine/base/Saturate.h"
#include "engine/base/ServerHooks.h"
#include "engine/input/Input.h"
#include "engine/input/InputHub.h"
#include "engine/link/IStream.h"
#include "engine/protocol/Clip.h"
#include "engine/protocol/LaneWire.h"
#include "engine/protocol/RfbNumbers.h"
#include "engine/protocol/RfbProtocol.h"
#include "shared/ByteOrder.h"

#include <QCoreApplication>

#include <algorithm>

namespace Tavro {
namespace {

constexpr int64_t KNsPerMs = 1'000'000;
constexpr int64_t KLaneWaitNs = 2000 * KNsPerMs;
constexpr int KMaxTouchPoints = 10;
constexpr int KSkipPiece = 4096;

// Bits a channel maximum occupies: its highest set bit plus one.
int bitLength(uint16_t value) {
    // A maximum of 7 gives 3 and 0 gives 0, so an unused channel adds nothing to the 8-bit total
    // in whenSetPixelFormat.
    int bits = 0;
    while (value) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

// The format as a client asked for it, for the line that refuses it.
std::string describeFormat(const Format& f) {
    std::string text = std::to_string(f.bitsPerPixel) + " bpp, depth " + std::to_string(f.depth);
    // Without true colour the maxima and shifts carry no meaning, so they are left out.
    if (!f.trueColour) return text + ", colour map";
    return text + ", true colour, rgb max (" + std::to_string(f.redMax) + "," + std::to_string(f.greenMax) +
           "," + std::to_string(f.blueMax) + "), shift (" + std::to_string(f.redShift) + "," +
           std::to_string(f.greenShift) + "," + std::to_string(f.blueShift) + ")";
}

}  // namespace

// Discards the bytes in pieces of at most 4096, which also keeps each count within an int. It
// stops early if the link goes away or a skip makes no progress, so it cannot loop forever on a
// dead stream.
void RfbProtocol::skipBytes(int64_t count) {
    while (count > 0 && link) {
        const int n = clientIn().skipRawData(int(std::min<int64_t>(count, KSkipPiece)));
        if (n <= 0) return;
        count -= n;
    }
}

// The type byte is already consumed. Each branch must read the whole body of its message even when
// the message has no effect, since the next type byte is expected right behind it.
void RfbProtocol::handleMessage(uint8_t type) {
    IStream& in = clientIn();
    switch (type) {
        case Rfb::KSetPixelFormat:
            whenSetPixelFormat();
            break;
        case Rfb::KFixColourMapEntries: {
            uint16_t count = 0;
            in.skipRawData(3);  // padding, first colour
            in >> count;
            // Each entry is three 16-bit colour values, 6 bytes; 65,535 entries make 393,210 bytes
            // to pass over.
            skipBytes(int64_t(count) * 6);
            break;
        }
        case Rfb::KSetEncodings:
            whenSetEncodings();
            break;
        case Rfb::KKeyEvent:
            whenKeyEvent();
            break;
        case Rfb::KPointerEvent:
            whenPointerEvent();
            break;
        case Rfb::KClientCutText:
            whenCopy();
            break;
        case Rfb::KEnableContinuousUpdates:
            // One enable byte and four 16-bit rectangle fields make 9 bytes.
            in.skipRawData(9);
            break;  // continuous updates: no effect
        case Rfb::KClientEnvelope:
            whenExtension();
            break;
        case Rfb::KTouchAvailability:
            whenTouchAvailability();
            break;
        case Rfb::KGesture:
            whenGesture();
            break;
        case Rfb::KTouchPoints:
            whenTouchPoints();
            break;
        case Rfb::KLanesControl:
            whenLanesControl();
            break;
        case Rfb::KPanelRate:
            whenPanelRate();
            break;
        case Rfb::KOrientation: {
            uint8_t portrait = 0;
            in >> portrait;
            // The body is read before this check, so a message ignored before streaming still
            // leaves the stream at the next message.
            if (!streaming) break;
            logOut(std::string("client orientation: ") + (portrait ? "portrait" : "landscape"));
            emit clientOrientationReceived(portrait != 0);
            break;
        }
        case Rfb::KClientBacklight:
        case Rfb::KClientWarmth: {
            uint8_t level = 0;
            in >> level;
            if (!streaming) break;
            logOut(std::string(type == Rfb::KClientBacklight ? "client backlight: " : "client warmth: ") +
                   std::to_string(level) + "%");
            if (type == Rfb::KClientBacklight)
                emit clientBacklightReceived(level);
            else
                emit clientWarmthReceived(level);
            break;
        }
        default:
            break;  // the framing layer lets no other type through
    }
}

void RfbProtocol::whenSetPixelFormat() {
    // Zeroed first, so bytes that a short read does not fill count as 0; a true-colour flag of 0
    // leads to refusal below.
    uint8_t raw[16] = {};
    clientIn().skipRawData(3);
    clientIn().readRawData(reinterpret_cast<char*>(raw), int(sizeof(raw)));
    Format format;
    format.bitsPerPixel = raw[0];
    format.depth = raw[1];
    format.bigEndian = raw[2];
    format.trueColour = raw[3];
    format.redMax = loadBe16(raw + 4);  // the maxima are big-endian in every mode
    format.greenMax = loadBe16(raw + 6);
    format.blueMax = loadBe16(raw + 8);
    format.redShift = raw[10];
    format.greenShift = raw[11];
    format.blueShift = raw[12];

    logOut("client requested format:");
    logOut("    " + std::to_string(format.bitsPerPixel) + " bpp, depth=" + std::to_string(format.depth) +
           ", " + (format.bigEndian ? "big" : "little") +
           "-endian, trueColor=" + std::to_string(format.trueColour));
    logOut("    rgb max: (" + std::to_string(format.redMax) + "," + std::to_string(format.greenMax) + "," +
           std::to_string(format.blueMax) + ")");
    logOut("    rgb shift: (" + std::to_string(format.redShift) + "," + std::to_string(format.greenShift) +
           "," + std::to_string(format.blueShift) + ")");

    // An unused channel (maximum 0) has no position: its shift means nothing,
    // yet masks and conversions would shift by it, so it is cleared here.
    if (format.redMax == 0) format.redShift = 0;
    if (format.greenMax == 0) format.greenShift = 0;
    if (format.blueMax == 0) format.blueShift = 0;

    std::string refusal;
    if (!format.trueColour) {
        refusal = "    palette-based (indexed color) formats not supported";
    } else if (format.bitsPerPixel == 8) {
        // Three channels must fit in one byte: maxima 7, 7 and 3 take 3+3+2 = 8 bits and pass,
        // while 7, 7 and 7 take 9 and are refused.
        const int total = bitLength(format.redMax) + bitLength(format.greenMax) + bitLength(format.blueMax);
        if (total < 1 || total > 8) {
            refusal =
                "    invalid 8-bit color depth configuration (total bits: " + std::to_string(total) + ")";
        }
    } else if (format.bitsPerPixel != 16 && format.bitsPerPixel != 24 && format.bitsPerPixel != 32) {
        refusal = "    unsupported format";
    } else if (format.redMax == 0 && format.greenMax == 0 && format.blueMax == 0) {
        refusal = "    pixel format has no colour channel";
    }

    // A format the engine cannot produce ends the session: pixels in any
    // other format would be decoded as garbage by the client.
    std::string why;
    // validateFormat runs only when no refusal was found above, so the log carries either that
    // refusal or the reason in why, not both.
    if (!refusal.empty() || !Color::validateFormat(format, &why)) {
        if (!refusal.empty()) logOut(refusal);
        logErr("set pixel format: cannot serve " + describeFormat(format) +
               (why.empty() ? "" : " (" + why + ")") + "; disconnecting");
        abortLink();
        if (server) server->invalidateVirtualCursor();
        return;
    }
    // Compared before clientFormat is overwritten, so asking again for the same format does not
    // trigger cursorFormatChanged.
    const bool formatChanged = !clientFormat.isEqualTo(format);
    clientFormat = format;
    if (formatChanged) cursorFormatChanged();
    if (format.isGray()) {
        logOut("    grayscale mode detected, red channel only");
        logOut("    enabling grayscale capture optimizations");
    }
    if (encoderStore) encoderStore->setClientFormat(format);
    // Conversion is unnecessary only if the client's format equals the server's and a forced
    // colour depth does not alter it either.
    logOut(format.isEqualTo(KServerFormat) && !Color::forcedReduction().changes(format)
               ? "    pixel format accepted, no conversion needed!"
               : "    pixel format accepted!");
    // The forced colour depth keeps the client's format, which the client
    // decodes every pixel in, and holds the colours it carries to that depth.
    if (Color::forcedReduction().changes(format)) {
        if (GForcePixelFormat == 1) {
            logOut("    reducing to 15-bit color (5-5-5) in the client's format (-Q flag)");
        } else {
            logOut(GFXDither
                       ? "    reducing to 6-bit color (2-2-2) with Bayer dithering in the client's format "
                         "(-Q @ flag)"
                       : "    reducing to 6-bit color (2-2-2) in the client's format (-Q ! flag)");
        }
    }
    if (server) server->invalidateVirtualCursor();
}

// Each message replaces the previous list completely, so a capability missing from the new list is
// switched off. The set answers lookups; the vector keeps the client's order and any repeated
// values.
void RfbProtocol::whenSetEncodings() {
    IStream& in = clientIn();
    clientEncodingSet.clear();
    clientEncodings.clear();
    uint16_t count = 0;
    in.skipRawData(1);
    in >> count;
    clientEncodings.reserve(count);  // at most 65,535, and all of them already received
    for (uint16_t i = 0; i < count; ++i) {
        int32_t value = 0;
        in >> value;
        // The alias is folded before storing, so lookups and the ordered list know JPEG by one
        // number.
        if (value == Rfb::KJpegAlias) value = Rfb::KJpeg;
        clientEncodingSet.insert(value);
        clientEncodings.push_back(value);
    }
    setEncoder();

    auto has = [this](int32_t value) { return clientEncodingSet.count(value) != 0; };
    namedTiles = has(Rfb::KHeldTile);
    if (namedTiles) logOut("    client holds named tiles (23)");
    copyRect = has(Rfb::KCopyRect);
    if (copyRect) logOut("    client can copy within its own screen (1)");
    updateMark = has(Rfb::KUpdateMark);
    if (updateMark) logOut("    client reads the update mark (-350)");

    // The old value is kept to notice the change from off to on: the microphone offer is scheduled
    // once then, and not again when a client merely repeats its list.
    const uint8_t hadExtensions = extensionsEnabled;
    extensionsEnabled = has(Rfb::KExtensions);
    if (extensionsEnabled) {
        logOut("    client reads versioned Vy extensions (31)");
        if (!hadExtensions) {
            micOfferPending = true;
            micOfferDelayMs = 2000;
        }
    }

    // A touch in progress ends here, before the touch mode is negotiated afresh and the rich touch
    // sequence restarts from 0.
    dropTouchState();

    lastRichTouchSequence = 0;
    richTouchEnabled = GVyMode && extensionsEnabled && has(Rfb::KRichTouch);
    if (richTouchEnabled) {
        // Before stage 4 the mode is only recorded and no configuration is sent from here.
        if (handshakeStage == 4) sendRichTouchConfig();
        logOut("    client sends rich native touch frames (38)");
    }

    // Both repeat encodings are required; with just one of them input->clientRepeat is set to
    // false.
    const bool clientRepeat =
        GVyMode && extensionsEnabled && has(Rfb::KKeyRepeatStamps) && has(Rfb::KKeyRepeatClock);
    if (input) input->clientRepeat = clientRepeat;
    if (clientRepeat) {
        logOut("    client clocks age-stamped key repeat (32,35)");
        sendKeyRepeatConfig();
    }

    if (extensionsEnabled) {
        hostCommandsEnabled = has(Rfb::KHostCommands);
        if (hostCommandsEnabled) {
            logOut("    client negotiates semantic host commands (33)");
            uint32_t capabilities = 0;
            if (input && input->hub) {
                // The hub's mutex covers only the platform query and is released before the reply
                // is sent, so writing to the client does not hold up others who need the hub.
                // Without a hub the reply carries 0.
                std::lock_guard<std::mutex> lock(input->hub->mutex);
                capabilities = input->hub->platform->hostCapabilities();
            }
            sendHostCapabilities(capabilities);
        }
        audioDiagnosticsEnabled = has(Rfb::KAudioDiagnostics);
        if (audioDiagnosticsEnabled) logOut("    client supports audio diagnostics (34)");
        const uint8_t hadHeartbeats = heartbeatsEnabled;
        heartbeatsEnabled = has(Rfb::KHeartbeats);
        // The timer is reset only when heartbeats switch on, so a repeated list does not disturb a
        // running schedule.
        if (heartbeatsEnabled && !hadHeartbeats) {
            lastHeartbeatTime = 0;
            logOut("    client supports streaming heartbeats (37)");
        }
        const uint8_t hadPresence = backgroundPresenceEnabled;
        // A session id of 0 keeps presence off even if the client lists it.
        backgroundPresenceEnabled = has(Rfb::KBackgroundPresence) && presenceSessionId != 0;
        if (backgroundPresenceEnabled && !hadPresence) {
            logOut("    client supports background presence (36)");
            sendPresenceOffer();
        }
        // Must follow the presence decision above, because screen reports are allowed only while
        // presence is on.
        screenReportsEnabled = has(Rfb::KScreenReports) && backgroundPresenceEnabled;
        if (screenReportsEnabled) logOut("    client reports its screen (42)");
    } else {
        // These features all depend on the extensions. Clearing them also means that a later list
        // naming them again counts as a fresh start and repeats the presence offer.
        hostCommandsEnabled = audioDiagnosticsEnabled = heartbeatsEnabled = 0;
        backgroundPresenceEnabled = screenReportsEnabled = 0;
    }

    // Repeated lists are harmless here: offerLanes does nothing while a token is set.
    if (has(Rfb::KTileLanes)) offerLanes();
    cursorCapable = has(Rfb::KRichCursor) || has(Rfb::KCursorWithAlpha);
    cursorEncodingsChanged();
    if (server) server->invalidateVirtualCursor();
}

// The hub's touch is ended only if this session owns it, so another session's touch is left alone.
// Ownership is checked and the touch ended under one lock, so the owner cannot change in between.
void RfbProtocol::dropTouchState() {
    if (input && input->hub) {
        {
            std::lock_guard<std::mutex> lock(input->hub->mutex);
            if (input->hub->touchOwner == input.get()) input->hub->endTouchLocked();
        }
        input->touch = false;
    }
    touchActive = 0;
    richTouchState = RichTouchState{};
}

void RfbProtocol::whenPointerEvent() {
    uint8_t mask = 0;
    uint16_t x = 0, y = 0;
    clientIn() >> mask >> x >> y;
    if (!streaming) return;
    // A button changed, the wheel turned or the pointer went somewhere it
    // has not just been: the event changed something on the computer. One
    // that repeats the last, takes the pointer back to where it just was, or
    // moves it beyond the screen's edge, where the computer holds it at the
    // edge, does not.
    constexpr uint8_t KWheel = 0x78;
    // With the middle button disabled its bit, 0x02, is masked out, so pressing it does not count
    // as a change.
    const uint8_t buttons = GKeyDisableMMB ? 0x05 : 0x07;
    if (input && input->hub) {
        // Holds a coordinate at the last pixel: on a screen 1920 wide, 2500 becomes 1919. While
        // the size is unknown (0) the value passes unchanged.
        const auto onScreen = [](uint16_t at, int32_t size) {
            return size > 0 ? std::min<int32_t>(at, size - 1) : int32_t(at);
        };
        const int32_t cx = onScreen(x, frameSize.width), cy = onScreen(y, frameSize.height);
        // pointerMovesSomewhereNew is asked only when the held position differs from the last one.
        // All of this runs before handlePointerEvent, so lastX, lastY and lastMask still describe
        // the state before this event is applied.
        const bool moved = (cx != onScreen(input->lastX, frameSize.width) ||
                            cy != onScreen(input->lastY, frameSize.height)) &&
                           pointerMovesSomewhereNew(cx, cy);
        // A wheel bit counts even if the mask equals the last one, because every notch is a step
        // of its own.
        if (moved || (mask & buttons) != input->lastMask || (mask & KWheel) != 0) noteWork();
    }
    // Brings the input side up to date with the captured monitor before it is given the
    // coordinates.
    syncCaptureGeometry();
    const std::pair<int32_t, int32_t> position =
        input ? input->handlePointerEvent(x, y, mask) : std::pair<int32_t, int32_t>(x, y);
    clientPointerX = position.first;
    clientPointerY = position.second;
    clientPointerSeen = 1;
    // Packs the position into one value, so a reader cannot pair the x of one event with the y of
    // another. Bit 63 marks a report as present, x takes bits 32 to 62 and y the low 32: (3, 4) is
    // stored as 0x8000000300000004.
    clientPointerReport.store((uint64_t(1) << 63) | (uint64_t(uint32_t(clientPointerX) & 0x7FFFFFFFu) << 32) |
                              uint64_t(uint32_t(clientPointerY)));
}

void RfbProtocol::whenCopy() {
    IStream& in = clientIn();
    uint32_t length = 0;
    in.skipRawData(3);
    in >> length;
    // The framing layer admitted the message, so length is at most 8 MiB and
    // every byte of it has arrived.
    if (!streaming) {
        skipBytes(length);
        return;
    }
    clipBuffer.resize(length);
    // A failed read may return a negative count, which is treated as empty text below.
    const int got = length ? in.readRawData(clipBuffer.data(), int(length)) : 0;
    const QString text = cutTextString(clipBuffer.data(), std::max(got, 0), extensionsEnabled != 0);
    const QLatin1String beam(KDebugBeamPrefix);
    // Text with this prefix is a debug report: it goes to the server without the prefix and with
    // the version appended, and returns before the clipboard is touched.
    if (text.startsWith(beam, Qt::CaseSensitive)) {
        const QString content = text.mid(beam.size()) +
                                QStringLiteral("\nSERVER v%1").arg(QCoreApplication::applicationVersion());
        if (server) server->clientDebugBeamReceived(content);
        return;
    }
    // A text equal to the last accepted one is not passed on again. Text that arrives while GClip
    // is off is not remembered, so it does not block the same text later.
    if (GClip && text != lastClientText) {
        lastClientText = text;
        if (server) server->clientCopied(text);
    }
}

void RfbProtocol::whenTouchAvailability() {
    uint8_t available = 0;
    clientIn() >> available;
    if (!streaming) return;
    if (input && input->hub) {
        input->hub->setTouchAvailable(input.get(), available != 0);
        input->touchAvailable = available != 0;
    }
    // A touchscreen that is gone cannot report the end of its contacts, so the active flag is
    // cleared here.
    if (!available) touchActive = 0;
    logOut(std::string("client touchscreen ") + (available ? "available" : "unavailable"));
}

void RfbProtocol::whenGesture() {
    uint8_t kind = 0, phase = 0, detail = 0, age = 0;
    int32_t first = 0, second = 0;
    clientIn() >> kind >> phase >> detail >> age >> first >> second;
    // All 12 bytes are already read, so an unknown kind or phase can be dropped without losing the
    // message boundary. The casts to the enums further down rely on this range check.
    if (kind > uint8_t(GestureKind::SingleEvent) || phase > uint8_t(GesturePhase::Cancel) || !streaming)
        return;
    syncCaptureGeometry();
    if (!input || !input->hub) return;
    if (kind == uint8_t(GestureKind::Scroll)) {
        // Saturated: the inverse of INT32_MIN is INT32_MAX.
        if (GScrollInvertY) second = negateSaturated(second);
        if (GScrollInvertX) first = negateSaturated(first);
    }
    // Only a step that moved something is input the person sees.
    if (input->handleGesture(GestureKind(kind), GesturePhase(phase), first, second, detail, age) ==
        InputHub::Step::Shown)
        noteWork();
}

// Reads every announced point, 6 bytes each, but keeps at most ten. For a repeated id the first
// entry wins: ids 3, 3, 5 leave two points.
void RfbProtocol::whenTouchPoints() {
    IStream& in = clientIn();
    uint8_t count = 0;
    in >> count;
    TouchPoint kept[KMaxTouchPoints];
    int keptCount = 0;
    for (int i = 0; i < count; ++i) {
        uint8_t id = 0, phase = 0;
        uint16_t x = 0, y = 0;
        in >> id >> phase >> x >> y;
        // Rejected only after its bytes are read, so the remaining points and the next message
        // stay aligned.
        if (keptCount >= KMaxTouchPoints || phase > KTouchCancel) continue;
        bool duplicate = false;
        for (int k = 0; k < keptCount; ++k)
            duplicate = duplicate || kept[k].id == id;
        if (duplicate) continue;
        TouchPoint& point = kept[keptCount++];
        // The message carries just id, phase and position; the remaining fields are filled with
        // constants.
        point = TouchPoint{id, phase, x, y, 512, 4, 4, 90, 2};
    }
    if (!streaming) return;
    // Recomputed from each message: one beginning or changing contact sets it, while a message
    // with only ended contacts, or none, leaves it 0.
    touchActive = 0;
    for (int k = 0; k < keptCount; ++k) {
        if (kept[k].phase == KTouchBegin || kept[k].phase == KTouchChange) touchActive = 1;
    }
    syncCaptureGeometry();
    if (input && input->handleTouchEvent(kept, size_t(keptCount))) noteWork();
}

// The request byte selects the path: 0 retires the lanes, 1 to 127 is the number of TCP lanes the
// client opened, and 128 or more announces datagrams.
void RfbProtocol::whenLanesControl() {
    uint8_t request = 0;
    clientIn() >> request;
    if (request == 0) {
        replacementPending = false;
        // Taken before clearLanes, because the log line needs to know which path was in use.
        const bool datagram = datagramLaneConnected();
        if (datagram || activeTcpLanes() > 0) {
            logErr(std::string("client retired its ") + (datagram ? "datagram" : "TCP lane") +
                   " path; resynchronizing inside the live control session");
        }
        // The token has to be given up for offerLanes to make a new offer later.
        withdrawLaneToken();
        clearLanes();
        // Tiles on the retired lanes may not have reached the client, so nothing it was thought to
        // hold can be relied on. The encoder forgets that state and a full, non-incremental update
        // is requested.
        if (encoderStore && encoderStore->current) encoderStore->current->forgetClientState();
        fullRefreshPending = 1;
        updateRequested = 1;
        updateIncremental = 0;
        resyncPending = 1;
        // Only a client that listed the tile lanes is offered them again.
        laneReofferWanted = clientEncodingSet.count(Rfb::KTileLanes) != 0;
        return;
    }
    // Lanes can arrive only in answer to an offer: the first lanes-control
    // message after it may wait for them; without one, or after the first,
    // what is here is all there will be and nothing is waited for.
    const bool mayWait = laneOfferOpen;
    laneOfferOpen = false;
    const int64_t started = clockNs();
    if (request < 128) {
        // Waits for no more than KMaxTcpLanes, but the comparison below uses the number the client
        // named, so a larger request is logged as a shortfall.
        const int wanted = std::min<int>(request, LaneWire::KMaxTcpLanes);
        const int arrived = mayWait ? waitForTcpLanes(wanted, started + KLaneWaitNs) : laneSet.count();
        // Withdrawn only after the wait, since arriving lanes are matched by this token.
        withdrawLaneToken();
        const int64_t waitedMs = (clockNs() - started) / KNsPerMs;
        if (waitedMs >= 1) logOut("    waited " + std::to_string(waitedMs) + "ms for tile lanes to arrive");
        if (arrived != request) {
            logErr("client opened " + std::to_string(request) + " lanes but " + std::to_string(arrived) +
                   " arrived; using the ones that did");
        }
        // With no lane here, nothing is activated and replacementPending keeps its value.
        if (arrived == 0) return;
        activateTcpLanes();
        replacementPending = false;
        logOut("    " + std::to_string(arrived) + " tile lanes carrying");
        return;
    }
    // Waits up to 2 seconds if the offer was still open, otherwise takes the present state. Unlike
    // the TCP branch, the token stays set, so a repeated encoding list does not start a second
    // offer.
    if (mayWait ? waitForDatagramLane(started + KLaneWaitNs) : datagramLaneConnected()) {
        logOut("    recoverable datagram tiles carrying");
        replacementPending = false;
    } else {
        logErr("client announced datagrams but its authenticated hello did not arrive");
    }
}

void RfbProtocol::whenPanelRate() {
    uint8_t hz = 0;
    clientIn() >> hz;
    if (!streaming) return;
    if (hz < 30 || hz > 240) {
        logOut("client reported invalid refresh rate: " + std::to_string(hz) + "Hz, ignoring");
        return;
    }
    // Over TCP the video rate is capped: one frame every k panel refreshes.
    int64_t k = 1;
    // Rounded up so that the video rate does not exceed the cap: a 120 Hz panel with a cap of 50
    // gives k = (120 + 49) / 50 = 3, an interval of 25,000 microseconds and 40 frames a second.
    if (link->isTcpLink() && GVideoHz > 0 && GVideoHz < hz) k = (hz + GVideoHz - 1) / GVideoHz;
    videoIntervalUs = k * 1'000'000 / hz;
    if (frameBus && readerAttached) {
        const int64_t before = busReader.intervalUs.exchange(videoIntervalUs);
        // A waiter may still be sitting out the longer old interval, so a shorter one wakes it; a
        // longer interval needs no wake-up.
        if (videoIntervalUs < before) frameBus->frameReady.notify_all();
    }
    emit clientPanelRate(hz);
    std::string line = "client panel " + std::to_string(hz) + "Hz -> video " +
                       QString::number(1'000'000.0 / double(videoIntervalUs)).toStdString() + "Hz (" +
                       QString::number(double(videoIntervalUs) * 0.001).toStdString() +
                       "ms, one frame every " + std::to_string(k) + " refresh" + (k != 1 ? "es" : "") + ")";
    if (k >= 2) line += " - network ceiling";
    logOut(line);
}

// Starts from the cached geometry and replaces it only if the capture can be read right now.
// During a switch, or while another thread holds captureMutex, the cached values stand, the
// comparisons below find no change, and the session thread is not blocked.
void RfbProtocol::syncCaptureGeometry() {
    double scale = captureScale;
    Size native{captureNativeWidth, captureNativeHeight};
    int32_t x = captureMonitorX, y = captureMonitorY, w = captureMonitorWidth, h = captureMonitorHeight;
    Size frames{captureFrameWidth, captureFrameHeight};
    if (frameBus && frameBus->switching.load() == 0) {
        std::unique_lock<std::mutex> lock(frameBus->captureMutex, std::try_to_lock);
        if (lock.owns_lock() && frameBus->capture) {
            scale = frameBus->capture->getScaleFactor();
            native = frameBus->capture->getNativeResolution();
            frames = frameBus->capture->getResolution();
            frameBus->capture->getCaptureMonitorRect(x, y, w, h);
        }
    }
    // The capture lock is already released here, so the input calls do not run under it. Each
    // group is compared separately, and input hears only of what changed.
    if (frames.width != captureFrameWidth || frames.height != captureFrameHeight) {
        if (input) input->setFrameResolution(frames.width, frames.height);
        captureFrameWidth = frames.width;
        captureFrameHeight = frames.height;
    }
    // An exact comparison is enough, since the cached value is a plain copy of an earlier reading.
    if (scale != captureScale) {
        if (input) input->setScaleFactor(scale);
        captureScale = scale;
    }
    if (native.width != captureNativeWidth || native.height != captureNativeHeight) {
        if (input) input->setNativeResolution(native.width, native.height);
        captureNativeWidth = native.width;
        captureNativeHeight = native.height;
    }
    if (x != captureMonitorX || y != captureMonitorY || w != captureMonitorWidth ||
        h != captureMonitorHeight) {
        if (input) input->setCaptureMonitorRect(x, y, w, h);
        captureMonitorX = x;
        captureMonitorY = y;
        captureMonitorWidth = w;
        captureMonitorHeight = h;
    }
}

}  // namespace Tavro
