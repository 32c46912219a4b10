#pragma once
// The per-session clipboard relay: writes host clipboard text to the client
// as ServerCutText (message type 3) through the link's output buffer.
//
// Ownership: a Qt child of the protocol session, made when the session is
// built with clipboard sync on; the session deletes it when it closes its
// link, so the buffer it holds never outlives the link.
// Thread: the session thread writes; construction on the main thread.

#include <QByteArray>
#include <QObject>

namespace Tavro {

class IBuffer;

class Clip : public QObject {
public:
    // output: the link's output buffer, borrowed for the relay's lifetime.
    Clip(IBuffer* output, QObject* parent);

    // Writes type 3, padding, the uint32 byte length (link byte order) and
    // the UTF-8 bytes, then flushes.
    void writeCutText(const QByteArray& utf8);

private:
    IBuffer* mOutput;
};

}  // namespace Tavro
