/*
 * Turns display, presence, USB and microphone state into single lines of text. Apart from the
 * health line, the lines built here are positional: values are separated by one space, and free
 * text is Base64 or "-", so no value can be empty or hold a space and shift those after it. The
 * overloads taking a Server fetch the current values and pass them to the ones that do the
 * formatting. audioHealthLine writes key=value pairs instead and resets the peaks it reports, so
 * calling it has a side effect.
 */
#include "engine/core/StatusLines.h"

#include "engine/core/Server.h"
#include "engine/link/UsbDiag.h"
#include "engine/link/UsbLinkListener.h"
#include "shared/DisplayCodec.h"

#include <QByteArray>
#include <QStringList>

#include <cmath>

namespace Tavro {
namespace {

// QString::number writes plain digits whatever the locale, with no grouping, so a number cannot
// contain a separator. Scoped enums do not convert by themselves and need a cast at the call.
QString num(uint64_t value) {
    return QString::number(qulonglong(value));
}
QString num(uint32_t value) {
    return QString::number(uint(value));
}
QString num(int32_t value) {
    return QString::number(int(value));
}
QString flag(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

// "USB" becomes "VVNC". The standard Base64 alphabet has no "-", so the mark for empty text cannot
// be mistaken for data.
QString base64Field(const std::string& utf8) {
    if (utf8.empty()) return QStringLiteral("-");
    return QString::fromLatin1(QByteArray(utf8.data(), qsizetype(utf8.size())).toBase64());
}

// Converting to UTF-8 first gives the same field as the std::string overload for the same text.
QString base64Field(const QString& text) {
    if (text.isEmpty()) return QStringLiteral("-");
    return QString::fromLatin1(text.toUtf8().toBase64());
}

// This alphabet does contain "-", but even one byte encodes to two characters ("A" gives "QQ"), so
// a lone "-" still means empty.
QString base64UrlField(const std::string& utf8) {
    if (utf8.empty()) return QStringLiteral("-");
    return QString::fromLatin1(QByteArray(utf8.data(), qsizetype(utf8.size()))
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString displayStateLine(const DisplayIntent& intent, const DisplayStatus& status) {
    // Field 7 (support) is always 0: display control is supported here.
    return encodeDisplayState(intent, status, 0);
}

QString displayStateLine(Server& server) {
    const DisplayStatus status = server.display().status;
    return displayStateLine(server.display().intent, status);
}

QString presenceStateLine(const SessionPresenceRegistry& presence, int64_t nowMs,
                          const DisplayStatus& display) {
    const SessionPresenceRegistry::Aggregate aggregate = presence.aggregate(nowMs);
    QStringList items;
    for (const auto& [id, record] : presence.records) {
        // The same records are passed over as in aggregate, 5 being the ended state, so the list
        // fits the flags taken from it. Detached records inside their recovery window are listed
        // although aggregate.count leaves them out.
        if (!record.live || record.state == 5) continue;
        // Commas within a record and semicolons between records keep the whole list one
        // space-separated field. Session 3 with generation 2, hold 1, epoch 1, state 2, leased, at
        // revision 9 reads "3,2,1,1,2,1,9".
        items << num(record.sessionId) + ',' + num(record.proposalGeneration) + ',' + num(record.heldEpoch) +
                     ',' + num(record.streamEpoch) + ',' + num(record.state) + ',' + flag(record.leased) +
                     ',' + num(record.revision);
    }
    // The line has 14 fields however many records there are; with none, the count is 0 and the
    // list is "-". The count is the length of the list, not aggregate.count.
    QStringList fields{QStringLiteral("PRESENCE_SNAPSHOT"),
                       QStringLiteral("1"),
                       flag(aggregate.streaming),
                       flag(aggregate.background),
                       flag(aggregate.topologyOwned),
                       num(aggregate.resumeTarget),
                       flag(aggregate.resumeReachable),
                       num(display.outcome),
                       num(display.epoch),
                       QString::number(items.size()),
                       items.isEmpty() ? QStringLiteral("-") : items.join(';'),
                       flag(aggregate.resumeAsleep),
                       flag(aggregate.resumeCanWake),
                       flag(aggregate.resumeLocked)};
    return fields.join(' ');
}

QString presenceStateLine(Server& server) {
    const DisplayStatus display = server.display().status;
    // The server's clock: the one its presence deadlines were set with.
    return presenceStateLine(server.presence(), server.steadyNowMs(), display);
}

// The vendor and product ids are written in decimal, so 0x1234 appears as 4660. The fault is given
// both as a number and as its encoded message.
QString usbStateLine(const UsbStatus& status) {
    const QStringList fields{QStringLiteral("USB_STATE"),
                             num(int32_t(status.stage)),
                             num(int32_t(status.fault)),
                             QStringLiteral("0"),  // no fault can be remedied from the tray here
                             num(uint32_t(status.vendorId)),
                             num(uint32_t(status.productId)),
                             base64Field(status.serial),
                             base64Field(QString::fromUtf8(usbFaultMessage(status.fault))),
                             base64Field(status.blocker),
                             base64Field(status.blockerName)};
    return fields.join(' ');
}

// The leading space lets the 13 fields be appended straight to an AUDIO_STATE line. Both forms of
// that line end with this tail, so a field added here appears in both.
QString remoteMicTail(const RemoteMicEngine::EchoDiagnostics& echo) {
    const QStringList fields{flag(echo.aec),
                             flag(echo.aecActive),
                             num(uint32_t(echo.bypass)),
                             num(echo.erleCentiDb),
                             num(echo.echoDelayMs),
                             num(echo.lateBlocks),
                             num(echo.missingBlocks),
                             num(echo.slowFrames),
                             num(echo.aecErrors),
                             base64Field(echo.reference),
                             QStringLiteral("0"),
                             num(uint32_t(echo.echoExtraTargetMs)),
                             flag(echo.levelling)};
    return ' ' + fields.join(' ');
}

QString audioStateLine(const RemoteMicEngine* mic, bool shuttingDown) {
    if (!mic) {
        // The literal must keep the same 20 values after the name as the full line below, with "-"
        // for the two texts and -1 for the fault. A field added there has to be added here too, or
        // the tail shifts.
        return QStringLiteral("AUDIO_STATE 0 0 0 0 0 0 0 0 0 - 0 0 0 0 0 0 0 0 - -1") +
               remoteMicTail(RemoteMicEngine::EchoDiagnostics{});
    }
    std::string reason;
    // This value is what gets reported if outputAvailable says no without setting a fault.
    int32_t fault = 1;
    const bool available = mic->outputAvailable(&reason, &fault);
    return audioStateLine(available, reason, fault, mic->diagnostics(), shuttingDown);
}

// The runtime state, flags and error are the sink's transport statistics;
// the known role mask is its copy of the default-input status.
QString audioStateLine(bool available, const std::string& reason, int32_t fault,
                       const RemoteMicEngine::Diagnostics& d, bool shuttingDown) {
    // The last field before the tail is the fault, replaced by -1 while output is available or the
    // engine is shutting down, so a stop is not shown as a fault. The reason text is written
    // regardless.
    const QStringList fields{QStringLiteral("AUDIO_STATE"),
                             flag(available),
                             flag(d.active),
                             num(uint32_t(d.queuedMs)),
                             num(d.received),
                             num(d.decoded),
                             num(d.dropped),
                             num(d.underruns),
                             num(d.sink.deviceUnderrunFrames),
                             num(d.ppm),
                             base64Field(reason),
                             num(d.sink.activeReaders),
                             num(uint32_t(uint8_t(d.sink.transport.state))),
                             num(d.sink.transport.flags),
                             num(d.sink.transport.error),
                             num(uint32_t(d.sink.defaultInputState)),
                             num(uint32_t(d.sink.defaultRoleMask)),
                             num(d.sink.defaultInput.knownRoleMask),
                             num(d.sink.defaultInputFailures),
                             base64Field(d.sink.defaultInputDetail),
                             (available || shuttingDown) ? QStringLiteral("-1") : num(fault)};
    return fields.join(' ') + remoteMicTail(d.echo);
}

QString audioStateLine(Server& server, bool shuttingDown) {
    return audioStateLine(server.remoteMic(), shuttingDown);
}

// An input of 1000000 gives 0 dB, 500000 gives -6 and 2 gives -114. Inputs 0 and 1 both return the
// floor of -120, which also keeps 0 away from the logarithm, where it would give minus infinity.
int peakDb(uint32_t peakMillionths) {
    const double level = double(peakMillionths) * 0.000001;
    if (!(level > 0.000001)) return -120;
    return int(std::lround(20.0 * std::log10(level)));
}

// d is a snapshot taken earlier while c is read live, so the two sets of numbers can be from
// slightly different moments. Relaxed order is enough because each counter is reported on its own
// and no other data depends on it.
QString audioHealthLine(const RemoteMicEngine::Diagnostics& d, RemoteMicEngine& c, const QTime& localTime) {
    const auto r = std::memory_order_relaxed;
    const RemoteMicEngine::EchoDiagnostics& e = d.echo;
    QString line = QStringLiteral("AUDIO_HEALTH ") + localTime.toString(QStringLiteral("hh:mm:ss.zzz"));
    // Keys bring their own "=". The first one also contains a space, so the line continues as "mic
    // active=1 local=0" after the time.
    const auto add = [&line](const char* key, const QString& value) {
        line += ' ';
        line += QLatin1String(key);
        line += value;
    };
    add("mic active=", flag(d.active));
    add("local=", flag(d.local));
    add("received=", num(d.received));
    add("decoded=", num(d.decoded));
    add("dropped=", num(d.dropped));
    add("underruns=", num(d.underruns));
    add("deviceUnderrunFrames=", num(d.sink.deviceUnderrunFrames));
    add("backlogDrops=", num(d.backlogDrops));
    add("resyncs=", num(d.resyncs));
    add("fec=", num(c.fec.load(r)));
    add("plc=", num(c.plc.load(r)));
    add("decodeErrors=", num(c.decodeErrors.load(r)));
    add("datagrams=", num(c.datagrams.load(r)));
    add("duplicates=", num(c.duplicates.load(r)));
    add("lateFilled=", num(c.lateFilled.load(r)));
    add("rebuffers=", num(c.rebuffers.load(r)));
    add("rebufferMs=", num(c.rebufferMs.load(r)));
    add("gaps100=", num(c.gaps100.load(r)));
    add("gaps200=", num(c.gaps200.load(r)));
    add("gaps400=", num(c.gaps400.load(r)));
    // Reading and zeroing in one step means a maximum recorded in between is not lost. The value
    // therefore covers the time since the previous call, and a second caller would take it away
    // from the first; the two peaks below work the same way, while the plain counters keep
    // growing.
    add("maxGapMs=", num(c.maxGapMs.exchange(0, r)));
    add("queuedMs=", num(uint32_t(d.queuedMs)));
    add("targetMs=", num(uint32_t(d.targetMs)));
    add("ppm=", num(d.ppm));
    add("inPeakDb=", QString::number(peakDb(c.inPeak.exchange(0, r))));
    add("inNearClip=", num(c.inNearClip.load(r)));
    add("inFullScale=", num(c.inFullScale.load(r)));
    add("outPeakDb=", QString::number(peakDb(c.outPeak.exchange(0, r))));
    add("outNearClip=", num(c.outNearClip.load(r)));
    add("outFullScale=", num(c.outFullScale.load(r)));
    add("outSamples=", num(c.outSamples.load(r)));
    // Two flags share one value: "1/0" means aec is set but aecActive is not.
    add("aec=", flag(e.aec) + '/' + flag(e.aecActive));
    add("bypass=", num(uint32_t(e.bypass)));
    add("erleCentiDb=", num(e.erleCentiDb));
    add("echoDelayMs=", num(e.echoDelayMs));
    add("lateBlocks=", num(e.lateBlocks));
    add("missingBlocks=", num(e.missingBlocks));
    add("slowFrames=", num(e.slowFrames));
    add("aecErrors=", num(e.aecErrors));
    add("defaultInput=", num(uint32_t(d.sink.defaultInputState)));
    return line;
}

}  // namespace Tavro
