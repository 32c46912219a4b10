// The tray's reading of the engine's status lines: one line, one signal.
#include "platform/display/VirtualDisplay.h"
#include "shared/DisplayCodec.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/shell/Diag.h"
#include "tray/shell/host/EngineHost.h"

#include <QStringList>

#include <limits>

namespace {

// Decimal, signed; a non-number or a value outside 32 bits gives 0.
int toInt(const QString& field) {
    bool ok = false;
    const qlonglong value = field.toLongLong(&ok);
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return 0;
    return int(value);
}

// True only for a number that fits 32 bits and is not 0.
bool toFlag(const QString& field) {
    return toInt(field) != 0;
}

// A negative number, a non-number or one past 64 bits gives 0, so a caller cannot tell a bad field
// from a real zero.
quint64 toU64(const QString& field) {
    bool ok = false;
    const qulonglong value = field.toULongLong(&ok);
    return ok ? value : 0;
}

// A value past 32 bits becomes 0 instead of wrapping: 4294967297 gives 0, not 1.
uint toUint(const QString& field) {
    const quint64 value = toU64(field);
    return value > std::numeric_limits<uint>::max() ? 0 : uint(value);
}

// "-" is empty; anything else is base64 (standard alphabet, lenient) of
// UTF-8.
QString toText(const QString& field) {
    if (field == QLatin1String("-")) return QString();
    return QString::fromUtf8(QByteArray::fromBase64(field.toLatin1()));
}

// Cuts by length alone, so the caller must have matched the prefix first.
QString rest(const QString& line, const char* prefix) {
    return line.mid(qsizetype(qstrlen(prefix)));
}

// Empty parts are kept so that a doubled space cannot shift later fields to a lower index. The
// keyword is element 0, and the first value is p[1].
QStringList fieldsOf(const QString& line) {
    return line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
}

void warnMalformed(const char* kind, const QString& line) {
    Diag::write(Diag::Warn, "engine", QStringLiteral("[tray] malformed %1 line: ").arg(kind) + line);
}

}  // namespace

// The first matching branch takes the line, and a line that matches none is ignored without a log
// entry. Prefixes include their separator, so a keyword followed directly by other characters does
// not match. Numeric fields that fail to parse arrive in the signals as 0 or false.
void EngineHost::handleLine(const QString& line) {
    auto is = [&line](const char* prefix) { return line.startsWith(QLatin1String(prefix)); };

    if (is("STARTED\t")) {
        // Tabs separate this line's fields, so a value may contain spaces. The keyword is already
        // cut off here, so p[0] is the first value, unlike in the branches that use fieldsOf.
        const QStringList p = rest(line, "STARTED\t").split(QLatin1Char('\t'), Qt::KeepEmptyParts);
        if (p.size() < 5) {
            warnMalformed("STARTED", line);
            return;
        }
        // The line carries the beacon flag before the kind, while the signal takes them the other
        // way round, hence p[4] before p[3].
        emit started(p[0], toInt(p[1]), p[2], p[4], toFlag(p[3]));
    } else if (is("BEACON_IP ")) {
        emit beaconIP(rest(line, "BEACON_IP "));
    } else if (is("BEACON_SUPPORTED ")) {
        emit beaconSupportedChanged(toFlag(rest(line, "BEACON_SUPPORTED ")));
    } else if (is("CLIENT_CONNECTED ") || is("CLIENT_DISCONNECTED ")) {
        // The two keywords differ in length, so the number is found after the first space. Both
        // lines carry the new total, not a step: "CLIENT_DISCONNECTED 1" sets the count to 1.
        clientCount = toInt(line.mid(line.indexOf(QLatin1Char(' ')) + 1));
        emit clientCountChanged(clientCount);
    } else if (is("CLIENT_BACKLIGHT ")) {
        emit clientBacklight(toInt(rest(line, "CLIENT_BACKLIGHT ")));
    } else if (is("CLIENT_WARMTH ")) {
        emit clientWarmth(toInt(rest(line, "CLIENT_WARMTH ")));
    } else if (is("CLIENT_ORIENTATION ")) {
        emit clientOrientation(toFlag(rest(line, "CLIENT_ORIENTATION ")));
    } else if (is("CLIENT_DEBUG_BEAM ")) {
        holdBeam(QString::fromUtf8(QByteArray::fromBase64(rest(line, "CLIENT_DEBUG_BEAM ").toLatin1())));
    } else if (line == QLatin1String("CAP_NEEDED")) {
        emit capNeeded();
    } else if (line == QLatin1String("CAP_WAITING")) {
        emit capWaiting();
    } else if (line == QLatin1String("CAP_GRANTED")) {
        emit capGranted();
    } else if (line == QLatin1String("INPUT_NEEDED")) {
        emit inputNeeded();
    } else if (line == QLatin1String("INPUT_WAITING")) {
        emit inputWaiting();
    } else if (line == QLatin1String("INPUT_GRANTED")) {
        emit inputGranted();
    } else if (line == QLatin1String("NETWORK_DONE")) {
        emit networkDone();
    } else if (is("PORT_CONFLICT ")) {
        // Set before the emit, so code reached from a directly connected slot already finds it
        // true.
        portConflictSeen = true;
        emit portConflict(toInt(rest(line, "PORT_CONFLICT ")));
    } else if (is("DISPLAY_STATE ")) {
        Tavro::DisplayStateWire w;
        // The decoder gets the whole line, keyword included. A line it refuses changes nothing and
        // is not logged.
        if (!Tavro::decodeDisplayState(line, w)) return;
        emit displayState(w.enabled, w.width, w.height, w.hidpi, w.mirror, w.support, w.scale, w.standin,
                          w.mirrorHeld, w.revision, w.settled, w.outcome,
                          QString::fromStdString(w.outcomeReason));
        // A separate display the X desktop has no room for is simulated.
        QString simulated;
        // The backing is looked up only for an enabled, unmirrored display with a virtual id. In
        // every other state the text stays empty, which withdraws a reason reported earlier.
        if (w.enabled && !w.mirror && w.virtualId != 0) {
            const platform::display::VirtualBacking backing =
                platform::display::virtualDisplayBacking(w.virtualId);
            if (backing.simulated) simulated = QString::fromStdString(backing.why);
        }
        // Display states may repeat, so the signal goes out only when the text differs from the
        // last one. The new text is stored before the emit, so a nested call compares against it.
        if (simulated != mSeparateSimulated) {
            mSeparateSimulated = simulated;
            emit separateDisplaySimulated(simulated);
        }
    } else if (is("PRESENCE_SNAPSHOT ")) {
        const QStringList p = fieldsOf(line);
        // The count includes the keyword, and p[1] must be 1 for the layout read below. p[10]
        // counts towards the minimum but is not used.
        if (p.size() < 11 || toInt(p[1]) != 1) {
            warnMalformed("PRESENCE_SNAPSHOT", line);
            return;
        }
        // Fields 11 to 13 are taken together or not at all: a line of 13 fields reports all three
        // as false. The && also keeps p[11] to p[13] from being read past the end of a short list.
        const bool late = p.size() >= 14;
        emit presenceSnapshot(toFlag(p[2]), toFlag(p[3]), toFlag(p[4]), toU64(p[5]), toFlag(p[6]),
                              toInt(p[7]), toU64(p[8]), toInt(p[9]), late && toFlag(p[11]),
                              late && toFlag(p[12]), late && toFlag(p[13]));
    } else if (is("STREAM_ARM ")) {
        const QStringList p = fieldsOf(line);
        if (p.size() == 3) emit streamArm(toU64(p[1]), toU64(p[2]));
    } else if (is("RESUME_RESULT ")) {
        const QStringList p = fieldsOf(line);
        if (p.size() == 3) emit resumeResult(toU64(p[1]), toFlag(p[2]));
    } else if (is("USB_STATE ")) {
        const QStringList p = fieldsOf(line);
        if (p.size() < 8) return;
        // The two blocker texts come as a pair, so a line of 9 fields leaves both empty.
        const bool blockers = p.size() >= 10;
        emit usbState(toInt(p[1]), toInt(p[2]), toFlag(p[3]), toText(p[7]),
                      blockers ? toText(p[8]) : QString(), blockers ? toText(p[9]) : QString());
    } else if (is("AUDIO_STATE ")) {
        const QStringList p = fieldsOf(line);
        const qsizetype n = p.size();
        if (n < 11) return;
        // The line has optional tails: 12 fields add p[11], 20 add p[12] to p[19], and 21 add
        // p[20]. A line of 15 fields still reports the whole runtime group as 0 or empty. The last
        // value defaults to -1, so its absence differs from a sent 0.
        const bool runtime = n >= 20;
        emit audioState(toFlag(p[1]), toFlag(p[2]), toInt(p[3]), toU64(p[4]), toU64(p[5]), toU64(p[6]),
                        toU64(p[7]), toU64(p[8]), toInt(p[9]), n >= 12 ? toInt(p[11]) : 0, toText(p[10]),
                        runtime ? toInt(p[12]) : 0, runtime ? toUint(p[13]) : 0, runtime ? toUint(p[14]) : 0,
                        runtime ? toInt(p[15]) : 0, runtime ? toUint(p[16]) : 0, runtime ? toUint(p[17]) : 0,
                        runtime ? toU64(p[18]) : 0, runtime ? toText(p[19]) : QString(),
                        n >= 21 ? toInt(p[20]) : -1);
    } else if (is("DEBUG_EVENT:")) {
        if (debugStore) debugStore->recordFromLine(line);
    } else if (is("DISPLAY_TRACE:")) {
        if (debugStore) debugStore->recordDisplayTrace(line);
    }
}
