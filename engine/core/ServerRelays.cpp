// The server side of the host-to-client relays: clipboard text from the
// clipboard back end, backlight and warmth from the tray, each broadcast to
// every ready session as a task carrying its own copy of the value.
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/protocol/RfbNumbers.h"
#include "engine/protocol/RfbProtocol.h"
#include "engine/protocol/RfbRelays.h"

#include <QMetaObject>

namespace Tavro {

// Any thread: the clipboard back end's copy reaches the sessions from the
// main thread; a copy queued just before clipboard sync was switched off is
// dropped there.
void Server::postClip(const QString& text) {
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            if (GClip) sendClip(text);
        },
        Qt::QueuedConnection);
}

void Server::sendClip(const QString& text) {
    forEachSession([text](RfbProtocol* protocol) { relayHostClipboard(*protocol, text); });
}

void Server::sendBacklight(uint8_t level) {
    if (!GVyMode) return;
    forEachSession(
        [level](RfbProtocol* protocol) { relayPanelLevel(*protocol, Rfb::KServerBacklight, level); });
}

void Server::sendWarmth(uint8_t level) {
    if (!GVyMode) return;
    forEachSession([level](RfbProtocol* protocol) { relayPanelLevel(*protocol, Rfb::KServerWarmth, level); });
}

}  // namespace Tavro
