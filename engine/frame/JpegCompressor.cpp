#include "engine/frame/JpegCompressor.h"

#include "engine/base/EngineLog.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jerror.h>
#include <jpeglib.h>
#include <string>

namespace Tavro {

namespace {
constexpr const char* KTag = "[enc] ";
}  // namespace

// libjpeg finds these through the pointers it is given (err, dest); the extra
// fields after the library's own records lead back to the compressor.
struct JpegCompressor::Managers {
    jpeg_error_mgr error;              // jpeg_std_error with our two callbacks
    std::jmp_buf* jump = nullptr;      // target of the compression in progress; null outside
    jpeg_destination_mgr destination;  // memory destination
    JpegCompressor* owner = nullptr;   // back pointer for the destination callbacks
};

namespace {

JpegCompressor::Managers* managersOf(j_common_ptr cinfo) {
    // err points to the first member of Managers, so the record starts there.
    return reinterpret_cast<JpegCompressor::Managers*>(cinfo->err);
}

[[noreturn]] void errorExit(j_common_ptr cinfo) {
    JpegCompressor::Managers* managers = managersOf(cinfo);
    if (managers->jump) std::longjmp(*managers->jump, 1);
    logErr(std::string(KTag) + "libjpeg failed outside a compression");
    std::abort();
}

void outputMessage(j_common_ptr) {
    // Warnings and trace lines are never printed; failures come back as false.
}

void destInit(j_compress_ptr cinfo) {
    JpegCompressor* self = managersOf(reinterpret_cast<j_common_ptr>(cinfo))->owner;
    if (!self->buffer) {
        self->buffer = static_cast<uint8_t*>(std::malloc(JpegCompressor::KBufferStep));
        if (!self->buffer) {
            cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
            cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
        }
        self->capacity = JpegCompressor::KBufferStep;
    }
    cinfo->dest->next_output_byte = self->buffer;
    cinfo->dest->free_in_buffer = self->capacity;
}

boolean destEmpty(j_compress_ptr cinfo) {
    JpegCompressor* self = managersOf(reinterpret_cast<j_common_ptr>(cinfo))->owner;
    size_t grown = self->capacity + JpegCompressor::KBufferStep;
    auto* bigger = static_cast<uint8_t*>(std::realloc(self->buffer, grown));
    if (!bigger) {
        // A false return would mean "suspend", which the Huffman coder answers
        // by dropping rows silently; raise an error so the compression fails.
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
        return FALSE;
    }
    size_t oldEnd = self->capacity;
    self->buffer = bigger;
    self->capacity = grown;
    cinfo->dest->next_output_byte = bigger + oldEnd;
    cinfo->dest->free_in_buffer = JpegCompressor::KBufferStep;
    return TRUE;
}

void destTerm(j_compress_ptr cinfo) {
    JpegCompressor* self = managersOf(reinterpret_cast<j_common_ptr>(cinfo))->owner;
    self->length = self->capacity - cinfo->dest->free_in_buffer;
}

struct SourceLayout {
    J_COLOR_SPACE space;
    int components;
};

SourceLayout layoutOf(JpegCompressor::Source source) {
    switch (source) {
        case JpegCompressor::BGRX:
            return {JCS_EXT_BGRX, 4};
        case JpegCompressor::RGBX:
            return {JCS_EXT_RGBX, 4};
        case JpegCompressor::RGB:
            return {JCS_RGB, 3};
        case JpegCompressor::Gray:
            break;
    }
    return {JCS_GRAYSCALE, 1};
}

// The setjmp frame lives here, in a function holding no C++ objects with
// destructors, so the jump back skips nothing that needs unwinding.
bool compressGuarded(jpeg_compress_struct* cinfo, JpegCompressor::Managers* managers, int width, int height,
                     SourceLayout layout, int quality, int hSamp, int vSamp, JSAMPARRAY rows) {
    std::jmp_buf target;
    if (setjmp(target)) {
        jpeg_abort_compress(cinfo);
        managers->jump = nullptr;
        return false;
    }
    managers->jump = &target;

    cinfo->image_width = JDIMENSION(width);
    cinfo->image_height = JDIMENSION(height);
    cinfo->in_color_space = layout.space;
    cinfo->input_components = layout.components;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->optimize_coding = TRUE;
    cinfo->comp_info[0].h_samp_factor = hSamp;
    cinfo->comp_info[0].v_samp_factor = vSamp;
    if (cinfo->num_components >= 2) {
        for (int c = 1; c < 3 && c < cinfo->num_components; ++c) {
            cinfo->comp_info[c].h_samp_factor = 1;
            cinfo->comp_info[c].v_samp_factor = 1;
        }
    }

    jpeg_start_compress(cinfo, TRUE);
    // All rows in one call; the destination never suspends, so a short count
    // would mean the coder stopped early and the JPEG is not whole.
    JDIMENSION written = jpeg_write_scanlines(cinfo, rows, JDIMENSION(height));
    if (written != JDIMENSION(height)) {
        jpeg_abort_compress(cinfo);
        managers->jump = nullptr;
        return false;
    }
    jpeg_finish_compress(cinfo);
    managers->jump = nullptr;
    return true;
}

}  // namespace

JpegCompressor::JpegCompressor() {
    mManagers = new Managers();
    mManagers->owner = this;
    jpeg_std_error(&mManagers->error);
    mManagers->error.error_exit = errorExit;
    mManagers->error.output_message = outputMessage;
    mManagers->destination.init_destination = destInit;
    mManagers->destination.empty_output_buffer = destEmpty;
    mManagers->destination.term_destination = destTerm;

    mCinfo = new jpeg_compress_struct();
    mCinfo->err = &mManagers->error;
    jpeg_CreateCompress(mCinfo, 62, sizeof(jpeg_compress_struct));
    mCinfo->dest = &mManagers->destination;
    rows.resize(1024, nullptr);
}

JpegCompressor::~JpegCompressor() {
    if (mCinfo) {
        jpeg_destroy_compress(mCinfo);
        delete mCinfo;
    }
    delete mManagers;
    std::free(buffer);
}

bool JpegCompressor::runCompress(int width, int height, Source source, int hSamp, int vSamp) {
    if (!mCinfo || height < 0 || rows.size() < size_t(height)) return false;
    length = 0;
    bool ok = compressGuarded(mCinfo, mManagers, width, height, layoutOf(source), quality, hSamp, vSamp,
                              reinterpret_cast<JSAMPARRAY>(const_cast<uint8_t**>(rows.data())));
    return ok && length != 0;
}

bool JpegCompressor::compressGray(const uint8_t* pixels, int width, int height, int stride) {
    if (width <= 0 || height <= 0 || !mCinfo || !pixels) return false;
    if (stride <= 0) stride = width;
    if (rows.size() < size_t(height)) rows.resize(size_t(height));
    for (int r = 0; r < height; ++r)
        rows[size_t(r)] = pixels + size_t(r) * size_t(stride);
    return runCompress(width, height, Gray, 1, 1);
}

}  // namespace Tavro
