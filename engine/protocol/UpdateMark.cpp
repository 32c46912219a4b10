// Check records of the update mark and the quiet-time audit: the frame is cut
// into 256 x 256 cells, and marks carry, for a few cells at a time, the
// encoder's digest of what the client holds there. While updates flow a time
// budget spreads the cells so that each is checked about twice a second;
// when nothing needs sending, marks that carry only check records sweep every
// cell within 0.5 s and then repeat every 0.5 s. Session thread only.
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbProtocol.h"

#include <algorithm>

namespace Tavro {
namespace {

// Checks owed to the update marks per cell and nanosecond (two a second).
constexpr double KChecksPerCellNs = 2e-9;
// The quiet sweep visits every cell within this many nanoseconds, then
// repeats a mark (with empty records) at this interval.
constexpr double KQuietSweepNs = 500'000'000.0;
// The update mark's message and rectangle.
constexpr uint8_t KFramebufferUpdate = 0;
constexpr int32_t KUpdateMark = -350;

// The frame's cells: columns x rows of KCheckCell pixels, the last column and
// row cut at the frame's edges.
struct Cells {
    int32_t width = 0, height = 0;
    int32_t cols = 0, rows = 0;

    Cells(int32_t w, int32_t h)
        : width(w),
          height(h),
          cols((w + RfbProtocol::KCheckCell - 1) / RfbProtocol::KCheckCell),
          rows((h + RfbProtocol::KCheckCell - 1) / RfbProtocol::KCheckCell) {}
    int32_t count() const { return cols * rows; }

    // The record of cell index: its rectangle and the digest of what the
    // client holds there.
    RfbProtocol::Check check(int32_t index, const Encoder& encoder) const {
        const int32_t x = (index % cols) * RfbProtocol::KCheckCell;
        const int32_t y = (index / cols) * RfbProtocol::KCheckCell;
        const int32_t w = std::min(width - x, RfbProtocol::KCheckCell);
        const int32_t h = std::min(height - y, RfbProtocol::KCheckCell);
        return RfbProtocol::Check{uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h),
                                  encoder.heldDigest(x, y, w, h)};
    }
};

// Fills records 0..count-1 with the cells from cursor on, wrapping at n.
void fillChecks(std::vector<RfbProtocol::Check>& checks, const Cells& cells, int32_t cursor, int32_t count,
                const Encoder& encoder) {
    const int32_t n = cells.count();
    for (int32_t i = 0; i < count; ++i)
        checks[size_t(i)] = cells.check(int32_t((int64_t(cursor) + i) % n), encoder);
}

}  // namespace

void RfbProtocol::takeCheckpoint(std::vector<Check>& checks) {
    checks.assign(KMarkChecks, Check{});
    const Encoder* encoder = encoderStore ? encoderStore->current : nullptr;
    if (!encoder || frameImage.size.width <= 0 || frameImage.size.height <= 0) return;

    const int64_t now = clockNs();
    const int64_t elapsed = checkLastTime == 0 ? 0 : std::max<int64_t>(0, now - checkLastTime);
    checkLastTime = now;

    const Cells cells(frameImage.size.width, frameImage.size.height);
    const int32_t n = cells.count();
    checkBudget = std::min(checkBudget + double(n) * KChecksPerCellNs * double(elapsed), double(KMarkChecks));
    const int32_t k = int32_t(checkBudget);
    if (k < 1) return;
    checkBudget -= k;

    fillChecks(checks, cells, checkCursor, k, *encoder);
    checkCursor = int32_t((int64_t(checkCursor) + k) % n);
    quietCellsAudited = 0;
}

bool RfbProtocol::auditWhileQuiet(IBuffer& out) {
    const Encoder* encoder = encoderStore ? encoderStore->current : nullptr;
    if (!updateMark || !encoder || frameImage.size.width <= 0 || frameImage.size.height <= 0) return false;

    const Cells cells(frameImage.size.width, frameImage.size.height);
    const int32_t n = cells.count();
    // Kept in nanoseconds so that a due time on a whole millisecond is met
    // exactly, not one step later through rounding.
    const double intervalNs =
        quietCellsAudited < n ? double(KMarkChecks) * KQuietSweepNs / double(n) : KQuietSweepNs;
    const int64_t now = clockNs();
    if (quietLastAudit != 0 && double(now - quietLastAudit) < intervalNs) return false;
    quietLastAudit = now;

    thread_local std::vector<Check> checks;
    checks.assign(KMarkChecks, Check{});
    int32_t k = 0;
    if (quietCellsAudited < n) {
        k = std::min(n - quietCellsAudited, int32_t(KMarkChecks));
        fillChecks(checks, cells, checkCursor, k, *encoder);
    }
    checkCursor = int32_t((int64_t(checkCursor) + k) % n);
    quietCellsAudited += k;

    ++updateId;
    out << uint8_t(KFramebufferUpdate) << uint8_t(0) << uint16_t(1);
    out << uint16_t(0) << uint16_t(0) << uint16_t(0) << uint16_t(0) << int32_t(KUpdateMark);
    writeMarkBody(out, 0, checks);
    out.flush();
    return true;
}

void RfbProtocol::writeMarkBody(IBuffer& out, uint16_t flags, const std::vector<Check>& checks) {
    out << uint16_t(flags) << uint32_t(updateId);
    for (size_t i = 0; i < size_t(KMarkChecks); ++i) {
        const Check c = i < checks.size() ? checks[i] : Check{};
        out << uint16_t(c.x) << uint16_t(c.y) << uint16_t(c.width) << uint16_t(c.height)
            << uint32_t(c.digest);
    }
}

}  // namespace Tavro
