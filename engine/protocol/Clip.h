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
#include <QString>

namespace Tavro {

class IBuffer;

// Cut text on the wire, both ways. A client that lists the versioned
// extensions (the tablet's own) reads and writes UTF-8; any other client
// speaks Latin-1, as RFB defines cut text, and a character Latin-1 lacks
// goes to it as one "?".
QByteArray cutTextBytes(const QString& text, bool utf8);
QString cutTextString(const char* bytes, qsizetype length, bool utf8);

class Clip : public QObject {
public:
    // output: the link's output buffer, borrowed for the relay's lifetime.
    Clip(IBuffer* output, QObject* parent);

    // Writes type 3, padding, the uint32 byte length (link byte order) and
    // the text's bytes as cutTextBytes() made them, then flushes.
    void writeCutText(const QByteArray& bytes);

private:
    IBuffer* mOutput;
};

}  // namespace Tavro
