#include "engine/protocol/Clip.h"

#include "engine/link/IBuffer.h"

namespace Tavro {
namespace {

constexpr unsigned char KServerCutText = 3;

}  // namespace

Clip::Clip(IBuffer* output, QObject* parent) : QObject(parent), mOutput(output) {}

void Clip::writeCutText(const QByteArray& utf8) {
    if (!mOutput) return;
    IBuffer& out = *mOutput;
    out << KServerCutText << static_cast<unsigned char>(0) << static_cast<unsigned short>(0)
        << static_cast<unsigned int>(utf8.size());
    if (!utf8.isEmpty()) out.writeRawData(utf8.constData(), int(utf8.size()));
    out.flush();
}

}  // namespace Tavro
