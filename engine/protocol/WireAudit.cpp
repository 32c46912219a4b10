// The wire audit: a shadow of the picture the client should hold, kept from
// what each update really sent, compared with the frame after every update.
// Changed areas that the update neither sent, kept owed nor moved are logged
// as leaks. Off unless VY_DAMAGE_AUDIT exists. auditWire runs on the session
// thread; the log is shared by every session of the process.
#include "engine/protocol/WireAudit.h"

#include "engine/base/EnvSwitches.h"
#include "engine/protocol/RfbProtocol.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace Tavro {
namespace {

// Per-byte difference the change detector ignores on grey frames, whose
// bytes come out of a lossy grey conversion.
constexpr uint8_t KGreyTolerance = 2;

void appendRects(std::string& line, const Region& region) {
    for (const Rect& r : region.rects) {
        line += ' ';
        line += std::to_string(r.left);
        line += ',';
        line += std::to_string(r.top);
        line += ',';
        line += std::to_string(r.right);
        line += ',';
        line += std::to_string(r.bottom);
    }
}

// Whether some byte of rect differs between the two images (same size and
// format) by more than tolerance.
bool differs(const Image& before, const Image& now, const Rect& rect, uint8_t tolerance) {
    const Rect r{std::max(rect.top, 0), std::max(rect.left, 0), std::min(rect.bottom, now.size.height),
                 std::min(rect.right, now.size.width)};
    if (r.isEmpty()) return false;
    const size_t rowBytes = size_t(r.width()) * size_t(now.bytesPerPixel());
    for (int32_t y = r.top; y < r.bottom; ++y) {
        const uint8_t* a = before.pixel(r.left, y);
        const uint8_t* b = now.pixel(r.left, y);
        for (size_t i = 0; i < rowBytes; ++i)
            if (std::abs(int(a[i]) - int(b[i])) > int(tolerance)) return true;
    }
    return false;
}

// The rectangles of region whose pixels really changed. The change detector
// reports whole 16 x 16 blocks, so the parts of a block that the update did
// not account for may hold no change at all; they are no leak.
Region changedOnly(const Region& region, const Image& before, const Image& now, uint8_t tolerance) {
    Region kept;
    for (const Rect& r : region.rects)
        if (differs(before, now, r, tolerance)) kept.addRect(r);
    return kept;
}

}  // namespace

WireAuditLog& WireAuditLog::process() {
    // Made once and never destroyed, so that a session thread still running
    // during exit never writes to a destroyed log.
    static WireAuditLog* log = [] {
        const char* path = envSwitch("VY_DAMAGE_AUDIT_LOG");
        return new WireAuditLog(envSwitch("VY_DAMAGE_AUDIT") != nullptr,
                                path ? std::string(path) : std::string());
    }();
    return *log;
}

WireAuditLog::WireAuditLog(bool on, std::string logPath) : mOn(on), mPath(std::move(logPath)) {}

WireAuditLog::~WireAuditLog() {
    if (mFile) std::fclose(mFile);
}

void WireAuditLog::openOnce() {
    std::call_once(mOpened, [this] {
        if (mPath.empty()) return;
        std::lock_guard<std::mutex> lock(mMutex);
        mFile = std::fopen((mPath + ".wire").c_str(), "a");
        if (!mFile) return;
        mGood = std::fputs("enabled\n", mFile) >= 0 && std::fflush(mFile) == 0;
    });
}

bool WireAuditLog::good() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mGood;
}

void WireAuditLog::writeLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mGood) return;
    mGood = std::fwrite(line.data(), 1, line.size(), mFile) == line.size() && std::fflush(mFile) == 0;
}

void RfbProtocol::auditWire(const std::vector<Rect>& sent, const std::vector<Rect>& carried,
                            int32_t moveCount) {
    WireAuditLog& log = wireAuditLog ? *wireAuditLog : WireAuditLog::process();
    if (!log.on()) return;
    if (!frameImage.hasPixels() || frameImage.size.width <= 0 || frameImage.size.height <= 0) return;
    log.openOnce();

    if (!wireShadow.hasPixels() || !(wireShadow.size == frameImage.size) ||
        !wireShadow.format.isEqualTo(frameImage.format)) {
        // A new picture: the shadow starts as the frame, nothing is judged.
        wireDamage.tolerance = frameImage.format.isGray() ? KGreyTolerance : 0;
        wireShadow.copyFrom(&frameImage);
        return;
    }

    const int32_t moves = std::clamp(moveCount, 0, pendingMoves.validCount());
    const Region changes = wireDamage.detectChanges(&wireShadow, &frameImage);
    if (!changes.rects.empty()) {
        // Exactly what the update accounts for: no merge may widen it and
        // hide a leak.
        Region covered;
        covered.mergeAt = std::numeric_limits<uint64_t>::max();
        for (const Rect& r : sent)
            covered.addRect(r);
        for (const Rect& r : carried)
            covered.addRect(r);
        for (int32_t i = 0; i < moves; ++i)
            covered.addRect(pendingMoves.moves[i].destination());
        const Region leaked =
            changedOnly(changes.uncoveredBy(covered), wireShadow, frameImage, wireDamage.tolerance);
        if (!leaked.rects.empty() && log.good()) {
            const Region unowned =
                changedOnly(leaked.uncoveredBy(pendingRegion), wireShadow, frameImage, wireDamage.tolerance);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            std::string line = "t " + std::to_string(ms) + " update " + std::to_string(updateId) +
                               " leaked " + std::to_string(leaked.rects.size()) + " unowned " +
                               std::to_string(unowned.rects.size()) + " rects";
            appendRects(line, leaked);
            if (!unowned.rects.empty()) {
                line += " unowned-rects";
                appendRects(line, unowned);
            }
            line += '\n';
            log.writeLine(line);
        }
    }

    // The client applied the CopyRects first, then painted the pieces.
    for (int32_t i = 0; i < moves; ++i) {
        const ScreenMoves::Move& m = pendingMoves.moves[i];
        wireShadow.moveWithin(m.x0 - m.dx, m.y0 - m.dy, m.destination());
    }
    for (const Rect& r : sent)
        wireShadow.copyFrom(&frameImage, r.left, r.top, r);
}

}  // namespace Tavro
