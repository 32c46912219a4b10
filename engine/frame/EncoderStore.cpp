/*
 * Maps an encoding number to a live encoder for one client. A request passes through supports(),
 * which checks the number against the client's format, falls back to raw when refused, then finds
 * the kept encoder or has createEncoder() build one. The map owns the encoders, current only
 * borrows from it, and each encoder is handed a pointer to this store's conversion state. Later
 * changes of quality or format are pushed into encoders that already exist, since select() does
 * not reconfigure a kept one.
 */
#include "engine/frame/EncoderStore.h"

#include "engine/base/Global.h"
#include "engine/frame/Color.h"
#include "engine/frame/CorreEncoder.h"
#include "engine/frame/GrayEncoder.h"
#include "engine/frame/HextileEncoder.h"
#include "engine/frame/HyperJPGEncoder.h"
#include "engine/frame/JPGEncoder.h"
#include "engine/frame/RawEncoder.h"
#include "engine/frame/VideoEncoder.h"
#include "engine/frame/ZRLEEncoder.h"
#include "engine/frame/ZlibEncoder.h"
#include "engine/frame/ZlibHexEncoder.h"

#include <algorithm>
#include <string>

namespace Tavro {

EncoderStore::EncoderStore(IBuffer* out, const Format& clientFormat) : out(out), clientFormat(clientFormat) {
    conversion.target = clientFormat;
}

EncoderStore::~EncoderStore() {
    current = nullptr;
    // Members are destroyed in reverse order of declaration, so conversion would go before
    // encoders; clearing here ends the encoders while the state they were given still exists.
    encoders.clear();
}

bool EncoderStore::supports(int encoding) const {
    for (const Candidate& candidate : KCandidates) {
        if (candidate.encoding != encoding) continue;
        // A forced colour depth lives in the client's pixel format: JPEG,
        // grey tiles and video carry a picture of their own, with every
        // colour, and are not offered then.
        const bool picture =
            candidate.needs != Needs::Nothing && candidate.needs != Needs::WholeCompactPixels;
        if (GForcePixelFormat != 0 && picture) return false;
        switch (candidate.needs) {
            case Needs::Nothing:
                return true;
            case Needs::WholeCompactPixels:
                // A 16-bit client passes with an advertised green maximum of 63 and fails with 31;
                // at 8 or 32 bits the advertised format does not matter.
                return clientFormat.bitsPerPixel != 16 || Color::advertisedFormat().greenMax > 31;
            case Needs::TrueColour24:
                return clientFormat.bitsPerPixel >= 24 && clientFormat.trueColour != 0;
            case Needs::Grey:
                return clientFormat.isGray();  // green and blue maxima 0, red not 0
            case Needs::GreyAndVideoCodec:
                return GVideoCodec && clientFormat.isGray();
        }
    }
    return false;
}

Encoder* EncoderStore::select(int encoding, std::string* error) {
    // Checked on each call, so an encoder kept from before a format change is passed over once its
    // encoding is refused. Raw needs nothing of the format, so the fallback itself is always
    // supported.
    if (!supports(encoding)) encoding = Rfb::KRaw;
    if (auto found = encoders.find(encoding); found != encoders.end()) {
        current = found->second.get();
        return current;
    }

    EncoderSetup setup;
    setup.out = out;
    setup.clientFormat = clientFormat;
    setup.shared = &conversion;
    // The JPEG encoders take the quality clamped, the grey tile encoder as stored.
    setup.quality = encoding == Rfb::KJpeg ? clampJpegQuality(jpegQuality) : jpegQuality;
    std::unique_ptr<Encoder> made = createEncoder(encoding, setup);
    if (!made) {
        if (error) {
            *error = "EncoderStore::select: no encoder for encoding " + std::to_string(encoding) +
                     " in this build";
        }
        return nullptr;
    }
    // Taken before the move below, which leaves made empty.
    current = made.get();
    encoders.emplace(encoding, std::move(made));
    return current;
}

std::unique_ptr<Encoder> EncoderStore::createEncoder(int encoding, const EncoderSetup& setup) {
    // One case per encoder class; GJPGHyper picks the JPEG class.
    switch (encoding) {
        case Rfb::KRaw:
            return std::make_unique<RawEncoder>(setup);
        case Rfb::KGray:
            return std::make_unique<GrayEncoder>(setup);
        case Rfb::KJpeg:
            // Read only at creation: a kept JPEG encoder stays of its class until discard()
            // removes it.
            if (GJPGHyper) return std::make_unique<HyperJPGEncoder>(setup);
            return std::make_unique<JPGEncoder>(setup);
        case Rfb::KCorre:
            return std::make_unique<CorreEncoder>(setup);
        case Rfb::KZlib:
            return std::make_unique<ZlibEncoder>(setup);
        case Rfb::KZrle:
            return std::make_unique<ZRLEEncoder>(setup);
        case Rfb::KHextile:
            return std::make_unique<HextileEncoder>(setup);
        case Rfb::KZlibHex:
            return std::make_unique<ZlibHexEncoder>(setup);
        case Rfb::KVideo:
            return std::make_unique<VideoEncoder>(setup);
        default:
            return nullptr;
    }
}

void EncoderStore::discard(int encoding) {
    auto found = encoders.find(encoding);
    if (found == encoders.end()) return;
    // Compared before the erase, which destroys the encoder; pointers from earlier select() calls
    // for this encoding dangle afterwards.
    if (current == found->second.get()) current = nullptr;
    encoders.erase(found);
}

void EncoderStore::setJPEGQuality(int32_t quality) {
    jpegQuality = quality;
    if (auto found = encoders.find(Rfb::KJpeg); found != encoders.end()) {
        // With 150 the store keeps 150 while the JPEG encoder gets 100; 0 reaches it as 1.
        found->second->setQuality(clampJpegQuality(quality));
    }
}

void EncoderStore::setClientFormat(const Format& format) {
    clientFormat = format;
    for (auto& [number, encoder] : encoders)
        encoder->clientFormat = format;
}

int32_t EncoderStore::clampJpegQuality(int32_t quality) {
    return std::clamp(quality, 1, 100);
}

}  // namespace Tavro
