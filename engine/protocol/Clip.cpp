/*
 * Turns clipboard text into wire bytes and back, and writes ready-made bytes to the link as one
 * framed message.
 */
#include "engine/protocol/Clip.h"

#include "engine/link/IBuffer.h"

namespace Tavro {
namespace {

constexpr unsigned char KServerCutText = 3;

}  // namespace

QByteArray cutTextBytes(const QString& text, bool utf8) {
    if (utf8) return text.toUtf8();
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A pair of surrogates is one character outside Latin-1.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
        // c still holds the high half of a skipped pair, above 0xFF, so the pair gives one "?".
        // U+00E9 gives the byte 0xE9, U+20AC gives "?".
        out.append(c.unicode() <= 0xFF ? char(c.unicode()) : '?');
    }
    return out;
}

QString cutTextString(const char* bytes, qsizetype length, bool utf8) {
    return utf8 ? QString::fromUtf8(bytes, length) : QString::fromLatin1(bytes, length);
}

Clip::Clip(IBuffer* output, QObject* parent) : QObject(parent), mOutput(output) {}

void Clip::writeCutText(const QByteArray& bytes) {
    if (!mOutput) return;
    IBuffer& out = *mOutput;
    // The head is 1 + 1 + 2 + 4 = 8 bytes; empty text sends it alone, with length 0.
    out << KServerCutText << static_cast<unsigned char>(0) << static_cast<unsigned short>(0)
        << static_cast<unsigned int>(bytes.size());
    if (!bytes.isEmpty()) out.writeRawData(bytes.constData(), int(bytes.size()));
    out.flush();
}

}  // namespace Tavro
