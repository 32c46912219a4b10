// The glyph provider's traced outlines against Qt's SVG renderer drawing the
// same files, in one run: all 24 outlines of the winui skin at 16, 32 and
// 512 pixels, white.
//   first:  the provider with nothing parsed yet (Glyphs::reset before each
//           image) beside a renderer loaded from the file for each image;
//   cached: the provider with its outlines parsed beside renderers loaded
//           once, each drawing a fresh image.
// Prints microseconds per image and the provider's ratio to the renderer
// (the goal is 1.2 or less), the median of several rounds.
//
// Usage: bench_glyphs [rounds, default 15]
#include "tray/skins/Glyphs.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const uint KCodes[] = {0xE706, 0xE713, 0xE720, 0xE765, 0xE76C, 0xE790, 0xE7BA, 0xE7E8,
                       0xE7F4, 0xE839, 0xE8AB, 0xE8B0, 0xE8BB, 0xE8C8, 0xE8CB, 0xE921,
                       0xE922, 0xE923, 0xE962, 0xE9A6, 0xE9CA, 0xE9D9, 0xEC4A, 0xF0E3};
constexpr int KSides[] = {16, 32, 512};

using Clock = std::chrono::steady_clock;

// Microseconds per image of one pass over the 24 outlines.
template <typename Draw>
double pass(Draw draw) {
    const auto start = Clock::now();
    for (size_t i = 0; i < std::size(KCodes); ++i)
        draw(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
           double(std::size(KCodes));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QImage rendered(QSvgRenderer& renderer, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(image.rect()));
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::vector<QString> ids, paths;
    for (uint code : KCodes) {
        ids.push_back(Glyphs::hexOf(code) + QStringLiteral("/ffffffff"));
        paths.push_back(QStringLiteral(":/glyph/") + Glyphs::hexOf(code) + QStringLiteral(".svg"));
    }
    Glyphs::Provider provider;
    std::vector<std::unique_ptr<QSvgRenderer>> loaded;
    for (const QString& path : paths)
        loaded.push_back(std::make_unique<QSvgRenderer>(path));
    qint64 sink = 0;  // keeps the images from being optimised away

    std::printf("%-6s %-7s %12s %12s %7s\n", "side", "kind", "provider us", "svg us", "ratio");
    for (int side : KSides) {
        const QSize asked(side, side);
        std::vector<double> ourFirst, svgFirst, ourCached, svgCached;
        for (int r = 0; r < rounds; ++r) {
            ourFirst.push_back(pass([&](size_t i) {
                Glyphs::reset();
                QSize size;
                sink += provider.requestImage(ids[i], &size, asked).sizeInBytes();
            }));
            svgFirst.push_back(pass([&](size_t i) {
                QSvgRenderer renderer(paths[i]);
                sink += rendered(renderer, side).sizeInBytes();
            }));
            pass([&](size_t i) {  // parses every outline once more after the resets above
                QSize size;
                sink += provider.requestImage(ids[i], &size, asked).sizeInBytes();
            });
            ourCached.push_back(pass([&](size_t i) {
                QSize size;
                sink += provider.requestImage(ids[i], &size, asked).sizeInBytes();
            }));
            svgCached.push_back(pass([&](size_t i) { sink += rendered(*loaded[i], side).sizeInBytes(); }));
        }
        const double of = median(ourFirst), sf = median(svgFirst), oc = median(ourCached),
                     sc = median(svgCached);
        std::printf("%-6d %-7s %12.1f %12.1f %7.2f\n", side, "first", of, sf, of / sf);
        std::printf("%-6d %-7s %12.1f %12.1f %7.2f\n", side, "cached", oc, sc, oc / sc);
    }
    return sink > 0 ? 0 : 1;
}
