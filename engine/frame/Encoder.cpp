/*
 * Gives rectangle encoders their common base: neutral defaults for the optional hooks, the checks
 * on the source image, and the conversion of captured pixels into the client's format. Converted
 * pixels come by two routes: getConvertedImage fills a frame-sized image kept inside the
 * converter, while piecePixels and aheadPixels can convert one piece into a small band. Both
 * routes rest on checkSource and readyConverter, which sets up either the store's shared converter
 * or the encoder's own. When the formats need no conversion, the captured image itself is handed
 * back. For work on pool threads, readyAhead must run first on the owner's thread, because
 * aheadPixels only reads the converter it prepared.
 */
#include "engine/frame/Encoder.h"

#include "engine/base/Global.h"
#include "engine/frame/TaskPool.h"

#include <cassert>
#include <string>

namespace Tavro {

namespace {

// Every 600th conversion through a shared converter releases and rebuilds its
// tables and image, so a long session gives memory back.
constexpr int32_t KUsesBeforeReset = 599;

// Gives the converter's conversion target the source's size and the
// destination format unless it already has both.
Image& sizeTarget(Color& converter, const Image& source) {
    // The image is kept while it still fits, since pixels outside the current rectangle are left
    // there from earlier calls. Only a missing, empty, differently sized or differently formatted
    // image is set up again.
    Image& target = converter.converted;
    if (!target.hasPixels() || target.size.width == 0 || target.size.height == 0 ||
        !(target.size == source.size) || !target.format.isEqualTo(converter.destFormat)) {
        target.setProperties(source.size, converter.destFormat);
    }
    return target;
}

}  // namespace

Encoder::Encoder(const EncoderSetup& setup)
    : out(setup.out), shared(setup.shared), clientFormat(setup.clientFormat), mPool(setup.pool) {}

TaskPool* Encoder::taskPool() const {
    // The null pool is resolved at each call, so an encoder that never asks for threads does not
    // reach for the shared pool.
    return mPool ? mPool : &TaskPool::shared();
}

Encoder::~Encoder() = default;

void Encoder::splitRect(const Rect& rect, std::vector<Rect>& pieces) const {
    // Appends without clearing, so the pieces of several rectangles can gather in one list.
    pieces.push_back(rect);
}

bool Encoder::canEncodeTileSet() const {
    return false;
}

bool Encoder::wholeFrameOnly() const {
    return false;
}

void Encoder::forgetClientState() {}

void Encoder::applyMove(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}

uint32_t Encoder::heldDigest(int32_t, int32_t, int32_t, int32_t) const {
    return 0;
}

Region Encoder::auditClientDifference(const Image&) const {
    return Region();
}

void Encoder::snapshotClientModel(const char*, uint32_t) const {}

bool Encoder::encodeTileSet(const std::vector<Rect>&, const Image*, std::vector<TilePayload>&, std::string*) {
    return false;
}

bool Encoder::usesNativeFormat() const {
    return false;
}

void Encoder::setQuality(int32_t) {}

void Encoder::prepareRects(const std::vector<Rect>&, const Image*) {}

// Tests run from the pointer to the pixels to the rectangle, as each later test reads what the
// earlier one established. A borrowed image carries only a pointer, so its length cannot be
// compared here.
bool Encoder::checkSource(const Rect& rect, const Image* image, std::string* error) {
    if (!image || !image->hasPixels())
        return fail(error, "Encoder::getConvertedImage: the source image has no pixels");
    // An owned buffer shorter than the size claims would be read past its end.
    if (!image->borrowed && image->buffer.size() < image->byteCount()) {
        return fail(error,
                    "Encoder::getConvertedImage: the source image holds fewer bytes than its size needs");
    }
    // An empty rectangle passes wherever it lies, because nothing is read for it.
    if (!rect.isEmpty() && !rect.liesWithin(image->size)) {
        return fail(error, "Encoder::getConvertedImage: rectangle " + describe(rect) + " lies outside the " +
                               std::to_string(image->size.width) + "x" + std::to_string(image->size.height) +
                               " image");
    }
    return true;
}

const Image* Encoder::getConvertedImage(const Rect& rect, const Image* image, std::string* error) {
    if (!checkSource(rect, image, error)) return nullptr;
    return shared ? convertShared(rect, image, error) : convertOwn(rect, image, error);
}

// Pointer-returning callers ignore the false and return nullptr themselves.
bool Encoder::fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

std::string Encoder::describe(const Rect& rect) {
    return "(" + std::to_string(rect.left) + "," + std::to_string(rect.top) + ")-(" +
           std::to_string(rect.right) + "," + std::to_string(rect.bottom) + ")";
}

int Encoder::pixelBytes(const Format& format) {
    const int bytes = format.bitsPerPixel / 8;
    // The remainder test is needed because the division rounds down: 12 bits would give 1 byte,
    // but 12 % 8 is 4, so the result is 0. 32 bits give 4, and 40 bits give 5, which is out of
    // range and also becomes 0.
    if (format.bitsPerPixel % 8 != 0 || bytes < 1 || bytes > 4) return 0;
    return bytes;
}

const Image* Encoder::convertedPixels(const Rect& rect, const Image* image, const char* operation,
                                      int* bytesPerPixel, std::string* error) {
    if (!out) {
        fail(error, std::string(operation) + ": no output buffer");
        return nullptr;
    }
    // On failure the text already names getConvertedImage, so it is passed on as it is.
    const Image* converted = getConvertedImage(rect, image, error);
    if (!converted) return nullptr;
    // The pixel size comes from the format actually converted into, which is
    // the current client format. Checked here as well as by the converter, so
    // that no format can make an encoder's row reads leave the image.
    const int bytes = pixelBytes(converted->format);
    if (bytes == 0) {
        fail(error, std::string(operation) + ": the client pixel size is not 1 to 4 whole bytes");
        return nullptr;
    }
    // This also tests an empty rectangle, which checkSource lets through without looking at its
    // position.
    if (!rect.liesWithin(converted->size) || !converted->hasPixels() ||
        (!converted->borrowed && converted->buffer.size() < converted->byteCount())) {
        fail(error, std::string(operation) + ": the rectangle lies outside the converted image");
        return nullptr;
    }
    if (bytesPerPixel) *bytesPerPixel = bytes;
    return converted;
}

bool Encoder::readsUnconverted(const Rect& piece, const Image* image, int* bytesPerPixel) {
    if (piece.isEmpty()) return false;
    // The pointers are equal only when the converter's path is Same. For other formats the call
    // really converts the piece into the converter's image before the answer comes out false.
    // Errors are dropped because false merely means the piece cannot be read as it is.
    return convertedPixels(piece, image, "Encoder::readsUnconverted", bytesPerPixel, nullptr) == image;
}

Color* Encoder::readyConverter(const Image* image, std::string* error) {
    if (shared) {
        SharedConversion& state = *shared;
        // The session copies a new client format into every encoder; the
        // shared target follows it, so no encoder keeps converting into a
        // stale format.
        if (!clientFormat.isEqualTo(state.target)) {
            // The converter is still set up for the old target, so the change must mark it dirty.
            // Encoders with different client formats taking turns on one shared state would
            // rebuild it at each switch.
            state.target = clientFormat;
            state.formatsDirty = true;
        }
        if (state.formatsDirty || !image->format.isEqualTo(state.lastSource)) {
            std::string why;
            if (!state.converter.setPixelFormats(state.target, image->format, error ? &why : nullptr)) {
                state.formatsDirty = true;  // try again on the next call, never use a half set-up
                fail(error, "Encoder::getConvertedImage: " + why);
                return nullptr;
            }
            // Recorded only after success, so lastSource always names a format the converter
            // accepted.
            state.lastSource = image->format;
            state.formatsDirty = false;
        }
        return &state.converter;
    }
    // The own converter follows the same scheme, with converterReady in the role of formatsDirty
    // reversed: a refusal clears it, which forces a new set-up on the next call even if the
    // formats match the remembered ones.
    if (!converterReady || !image->format.isEqualTo(lastSourceFormat) ||
        !clientFormat.isEqualTo(lastClientFormat)) {
        std::string why;
        if (!converter.setPixelFormats(clientFormat, image->format, error ? &why : nullptr)) {
            converterReady = false;
            fail(error, "Encoder::getConvertedImage: " + why);
            return nullptr;
        }
        lastSourceFormat = image->format;
        lastClientFormat = clientFormat;
        converterReady = true;
    }
    return &converter;
}

Color* Encoder::bandConverter(const Rect& rect, const Image* image, const char* operation, int* bytesPerPixel,
                              std::string* error) {
    if (!out) {
        fail(error, std::string(operation) + ": no output buffer");
        return nullptr;
    }
    if (!checkSource(rect, image, error)) return nullptr;
    Color* ready = readyConverter(image, error);
    if (!ready) return nullptr;
    // On the Same path the caller reads image directly, so its format decides the pixel size;
    // otherwise the converter's destination does.
    const int bytes = pixelBytes(ready->path == Color::Same ? image->format : ready->destFormat);
    if (bytes == 0) {
        fail(error, std::string(operation) + ": the client pixel size is not 1 to 4 whole bytes");
        return nullptr;
    }
    if (bytesPerPixel) *bytesPerPixel = bytes;
    return ready;
}

const Image* Encoder::convertShared(const Rect& rect, const Image* image, std::string* error) {
    SharedConversion& state = *shared;
    Color& converter = state.converter;
    std::string why;
    if (!readyConverter(image, error)) return nullptr;
    // Returning before the counter means that only calls which convert count towards the reset.
    // Band conversions do not pass here and are not counted either.
    if (converter.path == Color::Same) return image;

    // Calls 1 to 599 raise uses from 0 to 599, so call 600 takes this branch. It sets uses to 0
    // without counting itself, which puts the next reset at call 1200.
    if (state.uses >= KUsesBeforeReset) {
        state.uses = 0;
        converter.reset();
        // The formats must be set again after the reset, before anything is converted. If that
        // fails, formatsDirty makes the next readyConverter call retry, although lastSource still
        // matches.
        if (!converter.setPixelFormats(state.target, image->format, error ? &why : nullptr)) {
            state.formatsDirty = true;
            fail(error, "Encoder::getConvertedImage: " + why);
            return nullptr;
        }
        if (converter.path == Color::Same) return image;
    } else {
        ++state.uses;
    }

    Image& target = sizeTarget(converter, *image);
    converter.convert(rect, &target, image);
    return &target;
}

// Unlike convertShared, this keeps no use count and never resets the converter.
const Image* Encoder::convertOwn(const Rect& rect, const Image* image, std::string* error) {
    if (!readyConverter(image, error)) return nullptr;
    if (converter.path == Color::Same) return image;

    Image& target = sizeTarget(converter, *image);
    converter.convert(rect, &target, image);
    return &target;
}

bool Encoder::convertsByPiece(const Color& converter) {
    return converter.path != Color::Same && !(GFXDither && pixelBytes(converter.destFormat) == 1);
}

// Looks at the client format alone, so it can answer before any converter has been set up;
// convertsByPiece also needs the converter's path.
bool Encoder::convertsPiecesItself() const {
    return !(GFXDither && pixelBytes(clientFormat) == 1);
}

Color::Rows Encoder::rowsFor(const Rect& piece, const Image& image) const {
    const Rect& area = mConversionArea;
    // Containment must be complete; a piece that sticks out of the area on one side falls back to
    // its own edges. In an image 1920 wide, a piece spanning columns 64 to 128 inside an area
    // spanning 0 to 1920 gets Whole, but without that area it gets Part.
    const bool inArea = !area.isEmpty() && area.left <= piece.left && area.top <= piece.top &&
                        area.right >= piece.right && area.bottom >= piece.bottom;
    const Rect& chosen = inArea ? area : piece;
    return chosen.left == 0 && chosen.right == image.size.width ? Color::Rows::Whole : Color::Rows::Part;
}

void Encoder::convertPiece(const Color& converter, Color::Rows rows, const Rect& rect, const Image& image,
                           PieceBand& band) {
    const int32_t w = rect.width();
    const int32_t h = rect.height();
    const Format& format = converter.destFormat;
    const size_t rowBytes = size_t(w) * size_t(format.bitsPerPixel / 8);
    // The buffer only grows, so bytes past the current piece may be left from a larger one;
    // view.size marks what is valid. The view takes its pointer after this line because resizing
    // can move the bytes.
    if (band.bytes.size() < rowBytes * size_t(h)) band.bytes.resize(rowBytes * size_t(h));
    band.view.size = Size{w, h};
    band.view.format = format;
    band.view.borrowed = band.bytes.data();
    // The frame's rows are read through views: a view of whole rows when rect
    // spans them, else one row at a time, as packed rows have no stride of
    // their own.
    Image source;
    source.format = image.format;
    if (rect.left == 0 && w == image.size.width) {
        source.size = Size{w, h};
        // The cast only fits the pointer into the view's non-const field; the view serves as the
        // source and is not written through.
        source.borrowed = const_cast<uint8_t*>(image.pixel(0, rect.top));
        converter.convert(Rect{0, 0, h, w}, &band.view, &source, rows);
        return;
    }
    Image dest;
    dest.format = format;
    dest.size = Size{w, 1};
    source.size = Size{w, 1};
    // For a piece at left 10, top 5, the pass with y = 3 reads from image pixel (10, 8) and writes
    // 3 * rowBytes into the band. The single-row views are as wide as the piece, so the kernel
    // choice comes in through rows.
    for (int32_t y = 0; y < h; ++y) {
        source.borrowed = const_cast<uint8_t*>(image.pixel(rect.left, rect.top + y));
        dest.borrowed = band.bytes.data() + size_t(y) * rowBytes;
        converter.convert(Rect{0, 0, 1, w}, &dest, &source, rows);
    }
}

Encoder::PieceBand& Encoder::threadBand() {
    thread_local PieceBand band;
    return band;
}

bool Encoder::readyAhead(const Rect& piece, const Image* image, const char* operation, int* bytesPerPixel,
                         const Color** converter) {
    if (piece.isEmpty()) return false;
    const Color* ready = bandConverter(piece, image, operation, bytesPerPixel, nullptr);
    if (!ready) return false;
    *converter = convertsByPiece(*ready) ? ready : nullptr;
    // A null converter here means either matching formats or dithered 8-bit output.
    // readsUnconverted separates them: the first can be coded ahead, the second cannot.
    return *converter || readsUnconverted(piece, image, bytesPerPixel);
}

const Image* Encoder::aheadPixels(const Color* converter, const Rect& piece, const Image& image,
                                  Rect* at) const {
    if (!converter) {
        *at = piece;
        return &image;
    }
    // The returned view lives in this thread's band, so the next piece converted on the same
    // thread overwrites it. Finish reading one piece before asking for another.
    PieceBand& band = threadBand();
    convertPiece(*converter, rowsFor(piece, image), piece, image, band);
    *at = Rect{0, 0, piece.height(), piece.width()};
    return &band.view;
}

const Image* Encoder::piecePixels(const Rect& rect, const Image* image, const char* operation,
                                  PieceBand& band, Rect* at, int* bytesPerPixel, std::string* error) {
    Color* ready = bandConverter(rect, image, operation, bytesPerPixel, error);
    if (!ready) return nullptr;
    // Covers both matching formats and dithered 8-bit output. Either way the result has the
    // frame's coordinates, so the rectangle keeps its place, whereas a band starts at (0, 0).
    if (!convertsByPiece(*ready)) {
        *at = rect;
        return convertedPixels(rect, image, operation, bytesPerPixel, error);
    }
    convertPiece(*ready, rowsFor(rect, *image), rect, *image, band);
    *at = Rect{0, 0, rect.height(), rect.width()};
    return &band.view;
}

std::vector<uint8_t>& Encoder::scratch(Scratch slot) {
    // Count sizes the array and is therefore not a slot itself. Two users of the same slot on one
    // thread share the same bytes.
    thread_local std::vector<uint8_t> buffers[size_t(Scratch::Count)];
    assert(slot != Scratch::Count);
    return buffers[size_t(slot)];
}

}  // namespace Tavro
