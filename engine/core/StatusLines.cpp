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

QString base64Field(const std::string& utf8) {
    if (utf8.empty()) return QStringLiteral("-");
    return QString::fromLatin1(QByteArray(utf8.data(), qsizetype(utf8.size())).toBase64());
}

QString base64Field(const QString& text) {
    if (text.isEmpty()) return QStringLiteral("-");
    return QString::fromLatin1(text.toUtf8().toBase64());
}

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
        if (!record.live || record.state == 5) continue;
        items << num(record.sessionId) + ',' + num(record.proposalGeneration) + ',' + num(record.heldEpoch) +
                     ',' + num(record.streamEpoch) + ',' + num(record.state) + ',' + flag(record.leased) +
                     ',' + num(record.revision);
    }
    QStringList fields{QStringLiteral("PRESENCE_SNAPSHOT"),
                       QStringLiteral("1"),
                       flag(aggregate.streaming),
                       flag(aggregate.background),
                       flag(aggregate.topologyOwned),
                       num(aggregate.resumeTarget),
                       flag(aggregate.resumeReachable),
                       num(display.outcome),
                       num(display.ownershipEpoch),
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

QString remoteMicTail(const RemoteMicEngine::EchoDiagnostics& echo) {
    const QStringList fields{flag(echo.aec),
                             flag(echo.aecRunning),
                             flag(echo.bypass),
                             num(echo.erleCentiDb),
                             num(echo.echoDelayMs),
                             num(echo.lateBlocks),
                             num(echo.missingBlocks),
                             num(echo.slowFrames),
                             num(echo.aecErrors),
                             base64Field(echo.referenceText),
                             QStringLiteral("0"),
                             num(uint32_t(echo.referenceDelayMs)),
                             num(uint32_t(echo.referenceFlag))};
    return ' ' + fields.join(' ');
}

QString audioStateLine(const RemoteMicEngine* mic, bool shuttingDown) {
    if (!mic) {
        return QStringLiteral("AUDIO_STATE 0 0 0 0 0 0 0 0 0 - 0 0 0 0 0 0 0 0 - -1") +
               remoteMicTail(RemoteMicEngine::EchoDiagnostics{});
    }
    std::string reason;
    int32_t fault = 1;
    const bool available = mic->outputAvailable(&reason, &fault);
    const RemoteMicEngine::Diagnostics d = mic->diagnostics();
    const std::string& shownReason = (available && !d.sinkStatus.empty()) ? d.sinkStatus : reason;
    const QStringList fields{QStringLiteral("AUDIO_STATE"),
                             flag(available),
                             flag(d.active),
                             num(uint32_t(d.queuedMs)),
                             num(d.received),
                             num(d.decoded),
                             num(d.dropped),
                             num(d.underruns),
                             num(d.deviceUnderrunFrames),
                             num(d.correctionPpm),
                             base64Field(shownReason),
                             num(d.activeReaders),
                             num(uint32_t(d.runtimeState)),
                             num(d.runtimeFlags),
                             num(d.runtimeError),
                             num(uint32_t(d.defaultInputState)),
                             num(d.defaultRoleMask),
                             num(d.defaultKnownRoleMask),
                             num(d.defaultInputFailures),
                             base64Field(d.defaultInputDetail),
                             (available || shuttingDown) ? QStringLiteral("-1") : num(fault)};
    return fields.join(' ') + remoteMicTail(d.echo);
}

QString audioStateLine(Server& server, bool shuttingDown) {
    return audioStateLine(server.remoteMic(), shuttingDown);
}

int peakDb(uint32_t peakMillionths) {
    const double level = double(peakMillionths) * 0.000001;
    if (!(level > 0.000001)) return -120;
    return int(std::lround(20.0 * std::log10(level)));
}

QString audioHealthLine(const RemoteMicEngine::Diagnostics& d, const RemoteMicEngine::HealthCounters& c,
                        const QTime& localTime) {
    const RemoteMicEngine::EchoDiagnostics& e = d.echo;
    QString line = QStringLiteral("AUDIO_HEALTH ") + localTime.toString(QStringLiteral("hh:mm:ss.zzz"));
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
    add("deviceUnderrunFrames=", num(d.deviceUnderrunFrames));
    add("backlogDrops=", num(d.backlogDrops));
    add("resyncs=", num(d.resyncs));
    add("fec=", num(c.fec));
    add("plc=", num(c.plc));
    add("decodeErrors=", num(c.decodeErrors));
    add("datagrams=", num(c.datagrams));
    add("duplicates=", num(c.duplicates));
    add("lateFilled=", num(c.lateFilled));
    add("rebuffers=", num(c.rebuffers));
    add("rebufferMs=", num(c.rebufferMs));
    add("gaps100=", num(c.gaps100));
    add("gaps200=", num(c.gaps200));
    add("gaps400=", num(c.gaps400));
    add("maxGapMs=", num(c.maxGapMs));
    add("queuedMs=", num(uint32_t(d.queuedMs)));
    add("targetMs=", num(uint32_t(d.targetMs)));
    add("ppm=", num(d.correctionPpm));
    add("inPeakDb=", QString::number(peakDb(c.inPeak)));
    add("inNearClip=", num(c.inNearClip));
    add("inFullScale=", num(c.inFullScale));
    add("outPeakDb=", QString::number(peakDb(c.outPeak)));
    add("outNearClip=", num(c.outNearClip));
    add("outFullScale=", num(c.outFullScale));
    add("outSamples=", num(c.outSamples));
    add("aec=", flag(e.aec) + '/' + flag(e.aecRunning));
    add("bypass=", flag(e.bypass));
    add("erleCentiDb=", num(e.erleCentiDb));
    add("echoDelayMs=", num(e.echoDelayMs));
    add("lateBlocks=", num(e.lateBlocks));
    add("missingBlocks=", num(e.missingBlocks));
    add("slowFrames=", num(e.slowFrames));
    add("aecErrors=", num(e.aecErrors));
    add("defaultInput=", num(uint32_t(d.defaultInputState)));
    return line;
}

}  // namespace Tavro
