#pragma once
// Test helper: reads a JPEG back with libjpeg, independently of the encoder,
// and reports what its headers say (size, components, sampling factors, the
// luma quantisation table) along with the decoded pixels.

#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <jpeglib.h>
#include <vector>

namespace Tavro::TestJpeg {

struct Decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
    int components = 0;
    int hSamp[3] = {0, 0, 0};
    int vSamp[3] = {0, 0, 0};
    uint16_t lumaTable[64] = {};  // natural order
    std::vector<uint8_t> pixels;  // RGB triplets (colour) or grey bytes
};

namespace Detail {
struct Error {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
inline void onError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<Error*>(cinfo->err)->jump, 1);
}
inline void quiet(j_common_ptr) {}
}  // namespace Detail

inline Decoded decode(const uint8_t* data, size_t size) {
    Decoded result;
    jpeg_decompress_struct cinfo;
    Detail::Error error;
    cinfo.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = Detail::onError;
    error.mgr.output_message = Detail::quiet;
    jpeg_create_decompress(&cinfo);
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return Decoded{};
    }
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    result.width = int(cinfo.image_width);
    result.height = int(cinfo.image_height);
    result.components = cinfo.num_components;
    for (int c = 0; c < cinfo.num_components && c < 3; ++c) {
        result.hSamp[c] = cinfo.comp_info[c].h_samp_factor;
        result.vSamp[c] = cinfo.comp_info[c].v_samp_factor;
    }
    if (cinfo.quant_tbl_ptrs[0]) {
        for (int i = 0; i < 64; ++i)
            result.lumaTable[i] = cinfo.quant_tbl_ptrs[0]->quantval[i];
    }
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const size_t rowBytes = size_t(cinfo.output_width) * size_t(cinfo.output_components);
    result.pixels.resize(rowBytes * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = result.pixels.data() + rowBytes * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    result.ok = true;
    return result;
}

inline Decoded decode(const std::vector<uint8_t>& bytes) {
    return decode(bytes.data(), bytes.size());
}

// The luma table libjpeg writes for a quality with baseline limits, from the
// standard table of the JPEG format (natural order) and its quality scaling.
inline std::vector<uint16_t> expectedLumaTable(int quality) {
    static const uint16_t KStandard[64] = {
        16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
        69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
        81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::vector<uint16_t> table(64);
    for (int i = 0; i < 64; ++i) {
        long value = (long(KStandard[i]) * scale + 50) / 100;
        table[size_t(i)] = uint16_t(value < 1 ? 1 : value > 255 ? 255 : value);
    }
    return table;
}

inline bool hasQuality(const Decoded& decoded, int quality) {
    const std::vector<uint16_t> expected = expectedLumaTable(quality);
    for (int i = 0; i < 64; ++i) {
        if (decoded.lumaTable[i] != expected[size_t(i)]) return false;
    }
    return true;
}

// PSNR in dB between two byte runs of equal length; 99 when identical.
inline double psnr(const uint8_t* a, const uint8_t* b, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(count) / sum);
}

}  // namespace Tavro::TestJpeg
