#pragma once
// The numbers of the wire protocol by name: the handshake's security type and
// ClientInit flags, client and server message types, rectangle encodings and
// pseudo-encodings. Message types are the first byte
// of a message (uint8); encodings are the int32 of SetEncodings and of a
// rectangle header. Constants only: nothing here reads or writes a byte.

#include <cstdint>

namespace Tavro::Rfb {

// Handshake: the one security type the server offers, the security result,
// and the ClientInit flags (shared desktop, then the tablet's own bits).
constexpr uint8_t KSecurityNone = 1;
constexpr uint32_t KSecurityResultOk = 0;
constexpr uint32_t KSecurityResultFailed = 1;
constexpr uint8_t KInitShared = 0x01;
constexpr uint8_t KInitRecovery = 0x20;  // a recovery claim follows the handshake
constexpr uint8_t KInitPortrait = 0x40;
constexpr uint8_t KInitTablet = 0x80;  // the tablet's own client

// Client message types: the standard RFB ones, then the tablet's own 246..254.
constexpr uint8_t KSetPixelFormat = 0;
constexpr uint8_t KFixColourMapEntries = 1;
constexpr uint8_t KSetEncodings = 2;
constexpr uint8_t KFramebufferUpdateRequest = 3;
constexpr uint8_t KKeyEvent = 4;
constexpr uint8_t KPointerEvent = 5;
constexpr uint8_t KClientCutText = 6;
constexpr uint8_t KEnableContinuousUpdates = 150;
constexpr uint8_t KClientEnvelope = 246;  // versioned extension envelope
constexpr uint8_t KTouchAvailability = 247;
constexpr uint8_t KGesture = 248;
constexpr uint8_t KTouchPoints = 249;
constexpr uint8_t KLanesControl = 250;
constexpr uint8_t KPanelRate = 251;
constexpr uint8_t KOrientation = 252;
constexpr uint8_t KClientBacklight = 253;
constexpr uint8_t KClientWarmth = 254;

// Server message types: the standard RFB ones, then the server's own 250..253.
constexpr uint8_t KFramebufferUpdate = 0;
constexpr uint8_t KServerCutText = 3;
constexpr uint8_t KServerEnvelope = 250;  // versioned extension envelope
constexpr uint8_t KLaneOffer = 251;
constexpr uint8_t KServerBacklight = 252;
constexpr uint8_t KServerWarmth = 253;

// Rectangle encodings.
constexpr int32_t KRaw = 0;
constexpr int32_t KCopyRect = 1;
constexpr int32_t KCorre = 4;
constexpr int32_t KHextile = 5;
constexpr int32_t KZlib = 6;
constexpr int32_t KZlibHex = 8;
constexpr int32_t KZrle = 16;
constexpr int32_t KJpeg = 21;
constexpr int32_t KNewTile = 22;    // a named tile: its id, then its body
constexpr int32_t KHeldTile = 23;   // a named tile the client holds: its id alone
constexpr int32_t KJpegAlias = 24;  // a second number for JPEG; SetEncodings stores it as KJpeg
constexpr int32_t KGray = 25;       // grey tiles: KGray + the tile's payload kind (25..28)
constexpr int32_t KGrayJpeg = 28;   // a grey JPEG tile, or a whole rectangle as one grey JPEG
constexpr int32_t KVideo = 30;

// Encoding numbers that switch the tablet's extensions on in SetEncodings.
constexpr int32_t KTileLanes = 29;
constexpr int32_t KExtensions = 31;       // extension envelopes both ways
constexpr int32_t KKeyRepeatStamps = 32;  // with KKeyRepeatClock: client-clocked key repeat
constexpr int32_t KHostCommands = 33;
constexpr int32_t KAudioDiagnostics = 34;
constexpr int32_t KKeyRepeatClock = 35;  // with KKeyRepeatStamps: client-clocked key repeat
constexpr int32_t KBackgroundPresence = 36;
constexpr int32_t KHeartbeats = 37;
constexpr int32_t KRichTouch = 38;
constexpr int32_t KScreenReports = 42;

// Pseudo-encodings.
constexpr int32_t KJpegQualityLevel0 = -32;  // -32..-23 ask for JPEG quality levels 0..9
constexpr int32_t KJpegQualityLevel9 = -23;
constexpr int32_t KDesktopConfiguration = -222;
constexpr int32_t KDesktopSize = -223;
constexpr int32_t KPointerPos = -232;
constexpr int32_t KRichCursor = -239;
constexpr int32_t KCursorWithAlpha = -314;
constexpr int32_t KUpdateMark = -350;
constexpr int32_t KClientPointerPos = -351;  // a pointer position echoing the client's own input
constexpr int32_t KPointerByDatagram = -352;

}  // namespace Tavro::Rfb
