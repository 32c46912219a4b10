/*
 * Turns display requests and display status into single lines of space-separated fields and back.
 * An encoder writes its fields in a fixed order after a tag word, and the matching decoder checks
 * the tag, splits at spaces and reads by position, so the order must change on both sides
 * together. Empty texts travel as a placeholder word, because the split drops empty parts and
 * later fields would shift. Shorter lines are accepted: an optional field is read only when the
 * line reaches it and otherwise keeps its default.
 */
#include "shared/DisplayCodec.h"

#include <QByteArray>
#include <QStringList>

namespace Tavro {
namespace {

constexpr auto KBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// "-" for an empty text, else URL-safe base64 of its bytes without fill.
QString encodeText(const std::string& text) {
    // A lone "-" cannot be mistaken for an encoded text, since even one byte gives two characters:
    // "A" becomes "QQ".
    if (text.empty()) return QStringLiteral("-");
    const QByteArray bytes(text.data(), qsizetype(text.size()));
    return QString::fromLatin1(bytes.toBase64(KBase64Url));
}

// Exactly "-" is empty; otherwise the fill is restored and the text decoded
// leniently (characters outside the alphabet are skipped).
std::string decodeText(const QString& field) {
    if (field == QLatin1String("-")) return std::string();
    QByteArray encoded = field.toLatin1();
    // The encoder leaves out the fill, so it is put back up to a multiple of four: "QQ" becomes
    // "QQ==", while eight characters stay as they are.
    while (encoded.size() % 4 != 0)
        encoded.append('=');
    const QByteArray bytes = QByteArray::fromBase64(encoded, QByteArray::Base64UrlEncoding);
    return std::string(bytes.constData(), size_t(bytes.size()));
}

// Raw text, or "none" when empty (and back).
QString rawOrNone(const std::string& text) {
    // The text goes out unescaped, so it must hold no space: the decoder would split it there and
    // read the later fields one place off.
    return text.empty() ? QStringLiteral("none") : QString::fromUtf8(text.data(), qsizetype(text.size()));
}
std::string noneOrRaw(const QString& field) {
    if (field == QLatin1String("none")) return std::string();
    return field.toUtf8().toStdString();
}

int32_t readInt(const QString& field) {
    bool ok = false;
    const int value = field.toInt(&ok);
    return ok ? value : 0;
}
// Any number but 0 is true, so "2" is true, while the word "true" is no number, reads as 0 and
// gives false.
bool readBool(const QString& field) {
    return readInt(field) != 0;
}
// A minus sign makes the conversion fail, so "-1" gives 0 and does not wrap to 4294967295.
uint32_t readUint32(const QString& field) {
    bool ok = false;
    const uint value = field.toUInt(&ok);
    return ok ? value : 0;
}
uint64_t readUint64(const QString& field) {
    bool ok = false;
    const qulonglong value = field.toULongLong(&ok);
    return ok ? value : 0;
}
double readDouble(const QString& field) {
    bool ok = false;
    const double value = field.toDouble(&ok);
    return ok ? value : 0.0;
}

QString flag(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

QString encodeDisplayIntent(const DisplayIntent& intent) {
    return QStringLiteral("DISPLAY %1 %2 %3 %4 %5 %6 %7 %8")
        .arg(flag(intent.enabled))
        .arg(intent.width)
        .arg(intent.height)
        .arg(flag(intent.hidpi))
        .arg(flag(intent.mirror))
        .arg(intent.scale)
        .arg(intent.sequence)
        .arg(encodeText(intent.origin));
}

bool decodeDisplayIntent(const QString& line, DisplayIntent& intent) {
    if (!line.startsWith(QLatin1String("DISPLAY "))) return false;
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The tag counts as a part, so six parts are the tag and the five values up to mirror.
    if (parts.size() < 6) return false;
    // Starting from a fresh value keeps a reused intent from carrying over an old origin or
    // sequence; a line without a scale then gives 200.
    intent = DisplayIntent{};
    intent.enabled = readBool(parts[1]);
    intent.width = readInt(parts[2]);
    intent.height = readInt(parts[3]);
    intent.hidpi = readBool(parts[4]);
    intent.mirror = readBool(parts[5]);
    if (parts.size() >= 7) intent.scale = readInt(parts[6]);
    if (parts.size() >= 8) intent.sequence = readUint64(parts[7]);
    if (parts.size() >= 9) intent.origin = decodeText(parts[8]);
    // The intent is already overwritten here, so a false from this check leaves the decoded values
    // in it. A width that was no number has become 0 and fails too.
    return intent.width > 0 && intent.height > 0;
}

// The target's mode size, geometryCompatible and targetReason are not put on the line, so a
// decoded status has their defaults.
QString encodeDisplayState(const DisplayIntent& desired, const DisplayStatus& status, int support) {
    bool mirrorHeld = false;
    // Outcome 4 (blocked) counts as held whatever the mirror flags say. Otherwise the mirror is
    // held only when it was asked for, both sides are enabled and the status shows none.
    if (status.outcome == 4) {
        mirrorHeld = true;
    } else if (status.enabled && desired.enabled && desired.mirror) {
        mirrorHeld = !status.mirror;
    }
    // QString::arg takes at most nine numbered markers per pass, so the
    // fields are joined instead of substituted.
    const QStringList fields = {
        QStringLiteral("DISPLAY_STATE"),
        flag(status.enabled),
        QString::number(status.width),
        QString::number(status.height),
        flag(status.hidpi),
        flag(status.mirror),
        QString::number(status.virtualId),
        QString::number(support),
        QString::number(status.scale),
        flag(status.standin),
        flag(mirrorHeld),
        QString::number(status.revision),
        flag(status.settled),
        QString::number(status.targetId),
        QString::number(status.generation),
        QString::number(status.topologySignature),
        QString::number(status.physicalCount),
        QString::number(status.activeCount),
        QString::number(status.virtualHz, 'f', 2),
        QString::number(status.targetHz, 'f', 2),
        rawOrNone(status.targetIdentity),
        rawOrNone(status.held),
        QString::number(status.outcome),
        encodeText(status.outcomeReason),
        QString::number(status.epoch),
    };
    return fields.join(QLatin1Char(' '));
}

bool decodeDisplayState(const QString& line, DisplayStateWire& wire) {
    if (!line.startsWith(QLatin1String("DISPLAY_STATE "))) return false;
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The tag is part 0, so value k sits in parts[k] and needs n of at least k + 1: the epoch,
    // value 24, needs 25 parts.
    const qsizetype n = parts.size();
    if (n < 6) return false;
    wire = DisplayStateWire{};
    wire.enabled = readBool(parts[1]);
    wire.width = readInt(parts[2]);
    wire.height = readInt(parts[3]);
    wire.hidpi = readBool(parts[4]);
    wire.mirror = readBool(parts[5]);
    if (n >= 7) wire.virtualId = readUint32(parts[6]);
    if (n >= 8) wire.support = readInt(parts[7]);
    if (n >= 9) wire.scale = readInt(parts[8]);
    if (n >= 10) wire.standin = readBool(parts[9]);
    if (n >= 11) wire.mirrorHeld = readBool(parts[10]);
    if (n >= 12) wire.revision = readUint64(parts[11]);
    if (n >= 13) wire.settled = readBool(parts[12]);
    if (n >= 14) wire.targetId = readUint32(parts[13]);
    if (n >= 15) wire.generation = readUint64(parts[14]);
    if (n >= 16) wire.topologySignature = readUint64(parts[15]);
    if (n >= 17) wire.physicalCount = readInt(parts[16]);
    if (n >= 18) wire.activeCount = readInt(parts[17]);
    if (n >= 19) wire.virtualHz = readDouble(parts[18]);
    if (n >= 20) wire.targetHz = readDouble(parts[19]);
    if (n >= 21) wire.targetIdentity = noneOrRaw(parts[20]);
    if (n >= 22) wire.held = noneOrRaw(parts[21]);
    if (n >= 23) {
        const int32_t outcome = readInt(parts[22]);
        wire.outcome = (outcome >= 0 && outcome <= 6) ? outcome : 0;
    }
    if (n >= 24) wire.outcomeReason = decodeText(parts[23]);
    if (n >= 25) wire.epoch = readUint64(parts[24]);
    // With 22 parts the line ends at held. Settled gives 3, or 3 + 1 = 4 when the mirror is held;
    // unsettled gives 2. A line too short to carry settled has the default true and so never gives
    // 2.
    if (n <= 22) {
        // Lines from before the outcome field: derive it from what they carry.
        wire.outcome = wire.settled ? 3 + int32_t(wire.mirrorHeld) : 2;
        if (wire.mirrorHeld) wire.outcomeReason = wire.held.empty() ? std::string("mirror-held") : wire.held;
    }
    return true;
}

}  // namespace Tavro
