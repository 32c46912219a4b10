#include "tray/diagnostics/DebugStore.h"

namespace {

void keep(QStringList& lines, const QString& line) {
    lines.append(line);
    if (lines.size() > DebugStore::KKeptLines) lines.removeFirst();
}

}  // namespace

DebugStore::DebugStore(QObject* parent) : QObject(parent) {}

void DebugStore::recordFromLine(const QString& line) {
    keep(mEvents, line);
    emit eventsChanged();
}

void DebugStore::recordDisplayTrace(const QString& line) {
    keep(mTraces, line);
    emit displayTracesChanged();
}

void DebugStore::updateCaptureInfo(const QString& fields) {
    mCaptureInfo = fields.split(QLatin1Char('|'));
    emit captureInfoChanged();
}

void DebugStore::updateCaptureSurface(const QString& fields) {
    mCaptureSurface = fields.split(QLatin1Char('|'));
    emit captureSurfaceChanged();
}
