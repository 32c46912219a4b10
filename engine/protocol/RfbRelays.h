#pragma once
// What the server relays from the Mac to every session, written by tasks on
// the session's own thread: host clipboard text (ServerCutText, type 3) and
// the panel levels chosen in the tray (backlight, type 252; warmth, type
// 253; byte type then byte level).
//
// Thread: the session thread (tasks posted to its inbox).

#include <QString>

#include <cstdint>

namespace Tavro {

class RfbProtocol;

// Nothing without clipboard sync (GClip) or the session's clip relay, or when
// text is what this client itself last put on the Mac's clipboard;
// otherwise the text goes out as ServerCutText: in UTF-8 to a client that
// lists the versioned extensions, in Latin-1 to any other (cutTextBytes).
void relayHostClipboard(RfbProtocol& session, const QString& text);

// Only in the tablet's own client mode (GVyMode) and once ServerInit went
// out: writes type (Rfb::KServerBacklight or Rfb::KServerWarmth) and level, flushed.
void relayPanelLevel(RfbProtocol& session, uint8_t type, uint8_t level);

}  // namespace Tavro
