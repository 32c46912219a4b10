// The session side of the host-to-client relays: clipboard text, backlight
// and warmth. Each message is complete and flushed at once; the session
// thread alone writes to its link, so a relay never interleaves with the
// session's other output.
#include "engine/protocol/RfbRelays.h"

#include "engine/base/Global.h"
#include "engine/link/IBuffer.h"
#include "engine/link/ILink.h"
#include "engine/protocol/Clip.h"
#include "engine/protocol/RfbProtocol.h"

namespace Tavro {
namespace {

constexpr int32_t KServerInitSent = 4;  // handshake stage once ServerInit went out

}  // namespace

void relayHostClipboard(RfbProtocol& session, const QString& text) {
    if (!GClip || !session.clip || !session.link) return;
    // A text the client itself put on the Mac's clipboard is not echoed back.
    if (text == session.lastClientText) return;
    session.clip->writeCutText(cutTextBytes(text, session.extensionsEnabled != 0));
}

void relayPanelLevel(RfbProtocol& session, uint8_t type, uint8_t level) {
    if (!GVyMode || session.handshakeStage != KServerInitSent || !session.link) return;
    IBuffer& out = session.link->output();
    out << static_cast<unsigned char>(type) << static_cast<unsigned char>(level);
    out.flush();
}

}  // namespace Tavro
