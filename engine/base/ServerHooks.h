#pragma once
// What a client session asks of the engine's server. The server implements
// it; a session built without a server gets null and skips these steps.
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

namespace Tavro {

class RemoteMicEngine;

// Thread: called from session threads. Implementations hand work that
// belongs to the server's thread over with queued calls.
class ServerHooks {
public:
    virtual ~ServerHooks() = default;

    // The client copied text: the server's clientCopied signal, delivered
    // on the server's thread.
    virtual void clientCopied(const QString& text) = 0;
    // A client debug beam (already stripped of its prefix and stamped with
    // the server version): the server's clientDebugBeamReceived signal.
    virtual void clientDebugBeamReceived(const QString& content) = 0;
    // The client's pixel format changed: the server's next cursor tick
    // rebuilds its virtual cursor (virtualCursorScale = -1).
    virtual void invalidateVirtualCursor() = 0;
    // The shared remote-microphone engine; null when the server has none.
    virtual RemoteMicEngine* remoteMic() = 0;
    // Queues, onto the server's thread, the preparation of the display for a
    // tablet client before ServerInit (portrait or landscape). The server
    // first asks abandoned() and does nothing when it answers true; once the
    // display is ready it calls done() (from its thread). False when the
    // work could not be queued.
    virtual bool queueDisplayPreparation(bool portrait, std::function<bool()> abandoned,
                                         std::function<void()> done) = 0;
    // The session's pointer positions go by datagram from now on (add) or
    // no longer (remove); the server's pointer feed keeps the list.
    virtual void addPointerSink(void* session) = 0;
    virtual void removePointerSink(void* session) = 0;
    // A session switched its pointer positions to datagrams or back: the
    // pointer feed samples only while some session takes them.
    virtual void pointerModeChanged() {}
    // The TCP port the server listens on (the tile lanes ask for the next
    // one); 0 when unknown.
    virtual int serverPort() const { return 0; }
    // A capture back end is being made for the frame bus now: a ServerInit
    // that finds no capture size waits for it to end, however long that
    // takes (its own attempts bound it), and then for the first frame.
    virtual bool captureStarting() const { return false; }
    // The size the capture is asked to deliver, for a ServerInit that no
    // captured size reached: *source says where it comes from, for the log.
    // False when the server knows none.
    virtual bool askedCaptureSize(int32_t* width, int32_t* height, std::string* source) const {
        (void)width;
        (void)height;
        (void)source;
        return false;
    }
};

}  // namespace Tavro
