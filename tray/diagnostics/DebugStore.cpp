/*
 * Splits '|'-separated report lines into two bounded deques and one live capture state, and builds
 * the display text from them. Snapshots are kept as parsed values and formatted again on each
 * read, while a trace line is formatted once, on arrival. The two capture updates write the state
 * that recordFromLine copies into each new event, so a capture line must arrive before the event
 * it is to appear in. An index and a latest-mode flag choose the event that the getters and
 * copyEvent use; in latest mode the index follows new arrivals.
 */
#include "tray/diagnostics/DebugStore.h"

#include "tray/shell/TrayDisplay.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

constexpr QStringView KEventTag = u"DEBUG_EVENT:";
constexpr QStringView KTraceTag = u"DISPLAY_TRACE:";
constexpr QStringView KTimeFormat = u"h:mm:ss.zzz";
constexpr QLatin1String KRule("========================================");

// Values of a display field: up to label required, up to uuid read.
constexpr size_t KRequiredValues = 14;
constexpr size_t KAllValues = 21;
// Displays of one snapshot sorted without a buffer.
constexpr size_t KInPlaceSortLimit = 16;

// Walks the fields of a line separated by one character, empty ones
// included, without building a list.
class Fields {
public:
    // Keeps only a view, so the text behind it must outlive the walker and every field taken from
    // it.
    Fields(QStringView text, QChar separator) : mText(text), mSeparator(separator) {}
    // Turns true only once the last field has been taken, not when the text runs out. Empty text
    // therefore still yields one empty field, and "a," yields "a" and then "".
    bool atEnd() const { return mDone; }
    QStringView next() {
        const qsizetype end = mText.indexOf(mSeparator, mPos);
        // mPos stays at the start of the last field, so a further call would return that field
        // again. Callers therefore count separators beforehand or test atEnd().
        if (end < 0) {
            mDone = true;
            return mText.mid(mPos);
        }
        const QStringView field = mText.mid(mPos, end - mPos);
        mPos = end + 1;
        return field;
    }
    // Everything not yet taken, separators included.
    QStringView rest() const { return mDone ? QStringView() : mText.mid(mPos); }

private:
    QStringView mText;
    QChar mSeparator;
    qsizetype mPos = 0;
    bool mDone = false;
};

// Decimal digits only, no sign: true with the value when it fits max.
bool parseDigits(QStringView text, uint64_t max, uint64_t* out) {
    if (text.isEmpty()) return false;
    uint64_t value = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < u'0' || u > u'9') return false;
        const uint64_t digit = u - u'0';
        // Tests before multiplying, so value never passes max or wraps. With max 255 and value 25,
        // digit 5 gives 250 / 10 = 25 and is accepted as 255; digit 6 gives 249 / 10 = 24 and is
        // refused.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// A number too large for T becomes 0 rather than being clamped: "4294967296" read as uint32_t
// gives 0, and so does "-1".
template <typename T>
T unsignedOrZero(QStringView text) {
    uint64_t value = 0;
    return parseDigits(text, std::numeric_limits<T>::max(), &value) ? T(value) : T(0);
}

template <typename T>
T signedOrZero(QStringView text) {
    const bool negative = text.startsWith(u'-');
    const QStringView digits = negative ? text.mid(1) : text;
    // The magnitude of the most negative value is one more than the maximum.
    const uint64_t limit = uint64_t(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    uint64_t value = 0;
    if (!parseDigits(digits, limit, &value)) return T(0);
    if (!negative) return T(value);
    // The limit itself is returned as min() because for int64_t its magnitude, 2^63, does not fit
    // the int64_t that would have to be negated.
    return value == limit ? std::numeric_limits<T>::min() : T(-int64_t(value));
}

double doubleOrZero(QStringView text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0.0;
}

bool flag(QStringView text) {
    return text.size() == 1 && text.front() == u'1';
}

// Shows local time of day without a date, so events from different days can carry the same text.
QString localTime(int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(KTimeFormat);
}

// The values of a display field, up to KAllValues of them; false (nothing
// read) with fewer than KRequiredValues.
bool readScreen(QStringView field, DebugStore::ScreenInfo* s) {
    std::array<QStringView, KAllValues> v;  // absent values stay empty: 0, false, ""
    Fields values(field, u',');
    size_t n = 0;
    while (!values.atEnd() && n < v.size())
        v[n++] = values.next();
    // Tested before the first write, so a short field leaves *s as it was. Values past the last
    // slot of v are simply not taken.
    if (n < KRequiredValues) return false;
    s->id = unsignedOrZero<uint32_t>(v[0]);
    s->serial = unsignedOrZero<uint32_t>(v[1]);
    s->pixelW = signedOrZero<int32_t>(v[2]);
    s->pixelH = signedOrZero<int32_t>(v[3]);
    s->width = signedOrZero<int32_t>(v[4]);
    s->height = signedOrZero<int32_t>(v[5]);
    s->scale = doubleOrZero(v[6]);
    s->builtin = flag(v[7]);
    s->main = flag(v[8]);
    s->active = flag(v[9]);
    s->hidpi = flag(v[10]);
    s->inMirrorSet = flag(v[11]);
    s->mirrorsDisplay = unsignedOrZero<uint32_t>(v[12]);
    s->label = v[13].toString();
    // From here on values may be absent. A field with just the 14 required ones leaves vendor at
    // 0, so formatVScreen does not pick that display, and an empty uuid, so formatScreen leaves
    // out its identity line.
    s->vendor = unsignedOrZero<uint32_t>(v[14]);
    s->model = unsignedOrZero<uint32_t>(v[15]);
    s->online = flag(v[16]);
    s->refreshHz = doubleOrZero(v[17]);
    s->x = signedOrZero<int32_t>(v[18]);
    s->y = signedOrZero<int32_t>(v[19]);
    s->uuid = v[20].toString();
    return true;
}

QStringList formatScreen(const DebugStore::ScreenInfo& s, uint32_t captureDisplay) {
    QString head = QStringLiteral("id #%1 <%2>").arg(s.id).arg(s.serial);
    // 0 means no subject display, so it must not match a display whose id was stored as 0.
    if (captureDisplay != 0 && captureDisplay == s.id) head += QLatin1String(" [cap]");
    if (s.builtin) head += QLatin1String(" int");
    if (s.main) head += QLatin1String(" main");
    QStringList lines{
        head,
        QStringLiteral("found %1()").arg(s.label.isEmpty() ? QStringLiteral("?") : s.label),
        QStringLiteral("w %1 (%2 pt)").arg(s.pixelW).arg(s.width),
        QStringLiteral("h %1 (%2 pt)").arg(s.pixelH).arg(s.height),
        QStringLiteral("hidpi %1")
            .arg(s.scale > 0 ? QString::number(s.scale, 'f', 1) : QStringLiteral("???")),
        QStringLiteral("hz %1 at %2,%3")
            .arg(s.refreshHz > 0 ? QString::number(s.refreshHz, 'f', 2) : QStringLiteral("???"))
            .arg(s.x)
            .arg(s.y),
    };
    // The identity and mirror lines are optional, so a display takes six to eight lines; readers
    // cannot rely on a fixed count.
    if (!s.uuid.isEmpty()) lines << QStringLiteral("identity %1").arg(s.uuid);
    if (s.inMirrorSet)
        lines << QStringLiteral("mirrorof %1")
                     .arg(s.mirrorsDisplay == 0 ? QStringLiteral("self") : QString::number(s.mirrorsDisplay));
    return lines;
}

// Describes the first display with the virtual vendor number, which is the one with the lowest id
// because events keep their screens sorted. Without such a display the result is empty, and
// formatEvent then drops the whole section.
QStringList formatVScreen(const std::vector<DebugStore::ScreenInfo>& screens) {
    const auto virt = std::find_if(screens.begin(), screens.end(), [](const DebugStore::ScreenInfo& s) {
        return s.vendor == DebugStore::KVirtualVendor;
    });
    if (virt == screens.end()) return {};
    QStringList lines{
        QStringLiteral("id #%1 <%2>").arg(virt->id).arg(virt->serial),
        QStringLiteral("mirroring %1").arg(virt->inMirrorSet ? QLatin1String("yes") : QLatin1String("no")),
    };
    // A display that names itself as its mirror source is not reported as mirroring another.
    if (virt->mirrorsDisplay != 0 && virt->mirrorsDisplay != virt->id)
        lines << QStringLiteral("mirrorof %1").arg(virt->mirrorsDisplay);
    // Collects the reverse relation by scanning the other displays: if the virtual display has id
    // 7 and displays 1 and 3 both mirror 7, the line reads "mirroringto 1, 3".
    QStringList mirroredBy;
    for (auto s = screens.begin(); s != screens.end(); ++s)
        if (s != virt && s->mirrorsDisplay == virt->id) mirroredBy << QString::number(s->id);
    if (!mirroredBy.isEmpty())
        lines << QStringLiteral("mirroringto %1").arg(mirroredBy.join(QLatin1String(", ")));
    lines << QStringLiteral("w %1 (%2 pt)").arg(virt->pixelW).arg(virt->width)
          << QStringLiteral("h %1 (%2 pt)").arg(virt->pixelH).arg(virt->height)
          << QStringLiteral("hidpi %1").arg(virt->hidpi ? QLatin1String("yes") : QLatin1String("no"));
    return lines;
}

QStringList formatCapture(const DebugStore::CaptureState& c) {
    // With neither a display nor a target there is nothing to report, and the empty list makes
    // formatEvent leave out the section.
    if (c.displayID == 0 && c.targetDisplayID == 0) return {};
    QStringList lines{
        QStringLiteral("display #%1").arg(c.displayID),
        QStringLiteral("target #%1").arg(c.targetDisplayID),
        QStringLiteral("stream %1").arg(c.stream),
        QStringLiteral("scale %1").arg(QString::number(c.scale, 'f', 1)),
    };
    if (c.surfaceWidth != 0 || c.surfaceHeight != 0)
        lines << QStringLiteral("surface %1x%2").arg(c.surfaceWidth).arg(c.surfaceHeight);
    lines << QStringLiteral("frames %1").arg(c.frames) << QStringLiteral("last %1").arg(c.last);
    return lines;
}

void appendIndented(QStringList* out, const QStringList& lines) {
    for (const QString& line : lines)
        out->append(QLatin1String("  ") + line);
}

// index counts from 0 and is printed from 1, so index 0 of 3 reads "EVENT 1/3". Shared by the
// clipboard copy and the export, so a change here alters both.
QStringList formatEvent(const DebugStore::Event& e, int index, int count) {
    QStringList out{QStringLiteral("EVENT %1/%2").arg(index + 1).arg(count), localTime(e.ms), e.sourceFn,
                    QStringLiteral("screens")};
    for (const DebugStore::ScreenInfo& s : e.screens) {
        appendIndented(&out, formatScreen(s, e.captureDisplay));
        out.append(QString());
    }
    const QStringList virtualLines = formatVScreen(e.screens);
    if (!virtualLines.isEmpty()) {
        out.append(QStringLiteral("virtual"));
        appendIndented(&out, virtualLines);
        out.append(QString());
    }
    const QStringList captureLines = formatCapture(e.capture);
    if (!captureLines.isEmpty()) {
        out.append(QStringLiteral("capture"));
        appendIndented(&out, captureLines);
    }
    return out;
}

}  // namespace

DebugStore::DebugStore(QObject* parent) : QObject(parent) {}

// Null while there is no event, which each caller must handle. Do not keep the pointer across
// recordFromLine, which may drop the oldest event and reuse its storage.
const DebugStore::Event* DebugStore::current() const {
    return mEventIndex >= 0 && size_t(mEventIndex) < mEvents.size() ? &mEvents[size_t(mEventIndex)] : nullptr;
}

QString DebugStore::timestamp() const {
    const Event* e = current();
    return e ? localTime(e->ms) : QStringLiteral("--:--:--");
}

QString DebugStore::sourceFn() const {
    const Event* e = current();
    return e ? e->sourceFn : QStringLiteral("--");
}

int DebugStore::screenCount() const {
    const Event* e = current();
    return e ? int(e->screens.size()) : 0;
}

// Each element is one display's list of lines, in the same order as screenIDs(), so position i
// means the same display in both.
QVariantList DebugStore::allScreenLines() const {
    QVariantList out;
    if (const Event* e = current()) {
        out.reserve(qsizetype(e->screens.size()));
        for (const ScreenInfo& s : e->screens)
            out.append(formatScreen(s, e->captureDisplay));
    }
    return out;
}

QStringList DebugStore::curVScreenLines() const {
    const Event* e = current();
    return e ? formatVScreen(e->screens) : QStringList();
}

QStringList DebugStore::captureLines() const {
    const Event* e = current();
    // Latest mode shows the live state, which can be newer than the last event; after stepping
    // back, the copy stored with the chosen event is shown instead.
    return formatCapture(mLatestMode || !e ? mCapture : e->capture);
}

QStringList DebugStore::displayTraceLines() const {
    const size_t first = mTraceLines.size() > size_t(KShownTraces) ? mTraceLines.size() - KShownTraces : 0;
    QStringList out;
    out.reserve(qsizetype(mTraceLines.size() - first));
    for (size_t i = first; i < mTraceLines.size(); ++i)
        out.append(mTraceLines[i]);
    return out;
}

QVariantList DebugStore::screenIDs() const {
    QVariantList out;
    if (const Event* e = current()) {
        out.reserve(qsizetype(e->screens.size()));
        for (const ScreenInfo& s : e->screens)
            out.append(QVariant::fromValue(uint(s.id)));
    }
    return out;
}

// After the tag come the source, the time in milliseconds, the display count and the subject
// display, then one '|' field per display with its values separated by commas.
void DebugStore::recordFromLine(const QString& line) {
    if (!line.startsWith(KEventTag)) return;
    const QStringView body = QStringView(line).mid(KEventTag.size());
    if (body.count(u'|') < 3) return;  // fewer than four fields
    Fields parts(body, u'|');

    // At the limit the oldest event goes, and its storage is reused.
    Event event;
    if (mEvents.size() >= size_t(KKeptEvents)) {
        event = std::move(mEvents.front());
        mEvents.pop_front();
        // Removing the front shifts every event down by one, so the index moves along to stay on
        // the same event: 10 becomes 9. At index 0 the viewed event itself is gone, and the index
        // now means the next oldest.
        if (mEventIndex > 0) --mEventIndex;
        // The reused vector still holds the old displays; clearing it keeps its capacity. The
        // other members are all overwritten below.
        event.screens.clear();
    }
    event.sourceFn = parts.next().toString();
    event.ms = signedOrZero<int64_t>(parts.next());
    const int32_t count = signedOrZero<int32_t>(parts.next());
    event.captureDisplay = unsignedOrZero<uint32_t>(parts.next());
    event.capture = mCapture;
    // Bounded by both the announced count and the fields present, so an overstated count ends with
    // the line and a negative one reads nothing. A display field that is too short is dropped but
    // still uses up one of the count.
    for (int32_t i = 0; i < count && !parts.atEnd(); ++i) {
        event.screens.emplace_back();
        if (!readScreen(parts.next(), &event.screens.back())) event.screens.pop_back();
    }
    // Stable, so displays with one id keep their order. A snapshot holds a
    // handful of displays, sorted in place; a line with many more (nothing
    // writes one) takes the sort that needs a buffer but no quadratic time.
    const auto byId = [](const ScreenInfo& a, const ScreenInfo& b) { return a.id < b.id; };
    if (event.screens.size() <= KInPlaceSortLimit) {
        // Insertion sort: ids 3, 1, 2 become 1, 3, 2 and then 1, 2, 3. The strict comparison stops
        // at equal ids, which is what keeps their order.
        for (size_t i = 1; i < event.screens.size(); ++i)
            for (size_t j = i; j > 0 && byId(event.screens[j], event.screens[j - 1]); --j)
                std::swap(event.screens[j], event.screens[j - 1]);
    } else {
        std::stable_sort(event.screens.begin(), event.screens.end(), byId);
    }

    mEvents.push_back(std::move(event));
    // Outside latest mode the index is left alone, so new arrivals do not move the window off the
    // event being viewed.
    if (mLatestMode) mEventIndex = int(mEvents.size()) - 1;
    emit changed();
}

void DebugStore::recordDisplayTrace(const QString& line) {
    if (!line.startsWith(KTraceTag)) return;
    const QStringView body = QStringView(line).mid(KTraceTag.size());
    if (body.count(u'|') < 4) return;  // fewer than five fields
    Fields parts(body, u'|');
    const QString time = localTime(signedOrZero<int64_t>(parts.next()));
    const QStringView sequence = parts.next();
    const QStringView source = parts.next();
    const QStringView event = parts.next();
    const QStringView detail = parts.rest();  // may hold "|" of its own
    // One arg() call with all the values substitutes in a single pass, so a "%1" inside the detail
    // text stays as written; chained calls would replace it.
    mTraceLines.push_back(QStringLiteral("%1  #%2  %3/%4  %5").arg(time, sequence, source, event, detail));
    while (mTraceLines.size() > size_t(KKeptTraces))
        mTraceLines.pop_front();
    emit changed();
}

void DebugStore::updateCaptureInfo(const QString& line) {
    if (QStringView(line).count(u'|') < 5) return;  // the two-field stop line among others
    Fields parts(line, u'|');
    // Taken strictly in order, with any fields after the sixth ignored. The surface size is not
    // touched and stays as the last surface line left it.
    mCapture.last = parts.next().toString();
    mCapture.displayID = unsignedOrZero<uint32_t>(parts.next());
    mCapture.targetDisplayID = unsignedOrZero<uint32_t>(parts.next());
    mCapture.stream = parts.next().toString();
    mCapture.scale = doubleOrZero(parts.next());
    mCapture.frames = unsignedOrZero<uint64_t>(parts.next());
    emit changed();
}

// Expects the size first and then key=value fields in any order, such as
// "1920x1080|frame=12|display=3". Unknown keys are skipped, and a missing key keeps its earlier
// value.
void DebugStore::updateCaptureSurface(const QString& line) {
    Fields parts(line, u'|');
    Fields size(parts.next(), u'x');
    const QStringView width = size.next();
    // Without an 'x' the first next() already reaches the end, so the previous surface size is
    // kept.
    if (!size.atEnd()) {
        mCapture.surfaceWidth = unsignedOrZero<uint32_t>(width);
        mCapture.surfaceHeight = unsignedOrZero<uint32_t>(size.next());
    }
    while (!parts.atEnd()) {
        const QStringView part = parts.next();
        if (part.startsWith(u"frame="))
            mCapture.frames = unsignedOrZero<uint64_t>(part.mid(6));
        else if (part.startsWith(u"display="))
            mCapture.displayID = unsignedOrZero<uint32_t>(part.mid(8));
    }
    emit changed();
}

void DebugStore::stepBack() {
    // Covers both the oldest event, index 0, and the empty store, index -1.
    if (mEventIndex <= 0) return;
    --mEventIndex;
    mLatestMode = false;
    emit changed();
}

void DebugStore::stepFwd() {
    // With no events this compares -1 with -1 and returns, so the index cannot reach an event that
    // does not exist.
    if (mEventIndex >= eventCount() - 1) return;
    ++mEventIndex;
    // Arriving at the newest event resumes following: with three events, stepping from index 1 to
    // 2 turns latest mode back on. The flag thus stays true exactly when the index is on the last
    // event or there is none.
    mLatestMode = mEventIndex == eventCount() - 1;
    emit changed();
}

void DebugStore::goLatest() {
    if (mEvents.empty()) return;
    mEventIndex = eventCount() - 1;
    mLatestMode = true;
    emit changed();
}

void DebugStore::copyEvent() const {
    const Event* e = current();
    // The clipboard needs the GUI application; a core-only process has none.
    if (!e || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    QGuiApplication::clipboard()->setText(formatEvent(*e, mEventIndex, eventCount()).join(u'\n'));
}

void DebugStore::exportAllEvents() {
    if (mEvents.empty() && mTraceLines.empty()) return;
    QStringList out;
    if (!mTraceLines.empty()) {
        out.append(QStringLiteral("DISPLAY TRANSITIONS"));
        // Writes every stored trace line, not just the few that displayTraceLines() returns.
        for (const QString& line : mTraceLines)
            out.append(line);
        out << QString() << KRule;
    }
    for (size_t i = 0; i < mEvents.size(); ++i)
        out << formatEvent(mEvents[i], int(i), eventCount()) << QString() << QString() << KRule;
    // Read once so that the RESULT line and the suggested file name carry the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    out << QStringLiteral("RESULT %1").arg(now.toString(KTimeFormat))
        << QStringLiteral("SERVER v%1").arg(QCoreApplication::applicationVersion());
    Tavro::saveTextWithDialog(
        out.join(u'\n'),
        QStringLiteral("OrvaneMirror_%1.txt").arg(now.toString(QStringLiteral("yyyyMMdd_HHmmss"))),
        QStringLiteral("Share Screen-Related Logs"));
}

void DebugStore::requestCapture(uint displayID) {
    // Changes nothing in the store; the capture state moves only when later capture lines report
    // it.
    emit captureRequested(displayID);
}
