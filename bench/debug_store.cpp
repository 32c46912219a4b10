// The debug store: microseconds per DEBUG_EVENT line of four displays, as
// the display helper writes it, over 10,000 lines (the store full at 500
// from the 501st line on, so most lines also drop the oldest); and one read
// of every property through the meta-object, as QML reads them, with 500
// events and 500 trace lines stored, live and while browsing.
#include "shared/DebugEvent.h"
#include "tray/diagnostics/DebugStore.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMetaProperty>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int KLines = 10000;
constexpr int KRounds = 5;
constexpr int KReads = 2000;

// Four displays as a laptop with an external display, the virtual display
// and a mirror of it show them.
QStringList snapshotLines() {
    std::vector<VyScreen::Display> displays(4);
    for (uint32_t i = 0; i < displays.size(); ++i) {
        VyScreen::Display& d = displays[i];
        d.id = 4 - i;  // arrives in descending order: the store sorts
        d.serial = 1000 + i;
        d.vendor = i == 1 ? 505 : 1552;
        d.model = 41000 + i;
        d.pixelW = 2880;
        d.pixelH = 1800;
        d.width = 1440;
        d.height = 900;
        d.scale = 2;
        d.refreshHz = 59.94;
        d.builtin = i == 0;
        d.main = i == 0;
        d.active = d.online = d.hidpi = true;
        d.inMirrorSet = i >= 1;
        d.mirrorsDisplay = i == 3 ? 3 : 0;
        d.x = int32_t(i) * 1440;
        d.label = "reconcileDisplays";
        d.uuid = "37D8832A-2D66-02CA-B9F7-8F30A301B23" + std::to_string(i);
    }
    QStringList lines;
    for (int n = 0; n < KLines; ++n) {
        VyScreen::Snapshot s;
        s.label = "reconcile";
        s.ms = 1765900800000 + n;
        s.subject = 3;
        s.displays = displays;
        lines << QString::fromStdString(VyScreen::formatDebugSnapshot(s));
    }
    return lines;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Microseconds for one read of every property.
double readAll(const DebugStore& store) {
    const QMetaObject* meta = store.metaObject();
    qsizetype touched = 0;
    QElapsedTimer clock;
    clock.start();
    for (int r = 0; r < KReads; ++r)
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
            touched += meta->property(i).read(&store).isValid() ? 1 : 0;
    const double us = double(clock.nsecsElapsed()) / 1e3 / KReads;
    if (touched == 0) std::printf("no property read\n");
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList lines = snapshotLines();
    std::vector<double> perLine;
    for (int round = 0; round < KRounds; ++round) {
        DebugStore store;
        QElapsedTimer clock;
        clock.start();
        for (const QString& line : lines)
            store.recordFromLine(line);
        perLine.push_back(double(clock.nsecsElapsed()) / 1e3 / KLines);
    }
    std::printf(
        "record: %d DEBUG_EVENT lines of 4 displays (%lld bytes each), median of %d rounds: %.2f us per "
        "line\n",
        KLines, static_cast<long long>(lines.first().size()), KRounds, median(perLine));

    DebugStore store;
    for (int i = 0; i < DebugStore::KKeptEvents; ++i)
        store.recordFromLine(lines[i]);
    for (int i = 0; i < DebugStore::KKeptTraces; ++i)
        store.recordDisplayTrace(
            QStringLiteral("DISPLAY_TRACE:1765900800000|%1|helper|applied|origin=menu,w=1584,h=1184").arg(i));
    store.updateCaptureInfo(QStringLiteral("open|3|3|1584x1184|2|120"));
    store.updateCaptureSurface(QStringLiteral("3168x2368|frame=121|display=3"));
    const double live = readAll(store);
    store.stepBack();
    const double browsing = readAll(store);
    std::printf("read: every property (%d) at %d events and %d trace lines: %.2f us live, %.2f us browsing\n",
                store.metaObject()->propertyCount() - store.metaObject()->propertyOffset(),
                store.eventCount(), DebugStore::KKeptTraces, live, browsing);
    return 0;
}
