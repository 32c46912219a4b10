/*
 * Builds a plain-text diagnostic report on a virtual microphone's installation and the machine
 * around it. diagnosticReport is the entry point: it joins sections in a fixed order, with helpers
 * returning finished text for it to append. Failures turn into marks such as "?", "-" or a
 * bracketed note instead of errors, so one unreadable item doesn't stop the rest. External tools
 * go through runCommand, which limits both their running time and the text kept from them.
 * Sections share constants and name lists but no changing state, and everything runs one step
 * after another on the caller's thread.
 */
#include "audio-device/ring-client/VyAudioClient.h"
#include "platform/audio/Hal.h"
#include "platform/codesign/CodeSign.h"
#include "platform/sys/System.h"
#include "platform/sys/SystemRoot.h"
#include "tray/mic-install/MacAudioDetail.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/mic-install/PropertyList.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QStringDecoder>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace Tavro::MacAudioSupport {
namespace detail {
namespace {

const QString KAppVersion = QStringLiteral("26.11.17");
constexpr int KStartWaitMs = 5000;
constexpr int KKillWaitMs = 2000;
// The longest single wait in runCommand before it drains output again. A larger value lets more
// unread output gather between reads; a smaller one wakes more often.
constexpr int KSliceMs = 50;
// Counted in UTF-16 units, as QString::size() does, not in bytes.
constexpr int KFileCharacters = 60000;
// UTF-8 needs at most three bytes per UTF-16 unit, so this many trailing
// bytes always hold the last KFileCharacters characters.
constexpr qint64 KFileTailBytes = qint64(KFileCharacters) * 3 + 3;
// The log is limited twice: this many bytes are read from its end, then the lines that pass the
// time filter are cut to KInstallLogCharacters.
constexpr qint64 KInstallLogBytes = 4194304;
constexpr int KInstallLogCharacters = 120000;

QString yesNo(bool value) {
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

// Prints "-" for a time that is not set, as happens for a birth time on a file system that doesn't
// record one.
QString isoLocal(const QDateTime& time) {
    return time.isValid() ? time.toLocalTime().toString(Qt::ISODate) : QStringLiteral("-");
}

// Zero is a valid time here, the epoch, and doesn't give "-". Where 0 stands for "unknown" the
// caller has to test for it first, as the receipt line in componentsSection does.
QString isoLocalSeconds(qint64 seconds) {
    return isoLocal(QDateTime::fromSecsSinceEpoch(seconds));
}

// Meant for small one-value files: it stops after 4096 bytes. A file that can't be opened gives an
// empty string, which sysctlText later shows as "?".
QString readTrimmed(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.read(4096)).trimmed();
}

// The first "model name" of /proc/cpuinfo.
QString cpuBrand() {
    // Taking section 1 onward keeps everything after the first colon, so "model name : A: B" gives
    // "A: B" and not just "A".
    QFile file(QStringLiteral("/proc/cpuinfo"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // /proc files report no size, so they are read to their end at once.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("model name"))
            return QString::fromUtf8(line).section(QLatin1Char(':'), 1).trimmed();
    // Reached when no line carries that key, which happens on some processor families. The empty
    // result means "unknown" to the callers.
    return {};
}

// The sysctl values this system has a counterpart for; empty when none.
QString sysctlValue(const QString& name) {
    if (name == QLatin1String("hw.model"))
        return readTrimmed(QStringLiteral("/sys/class/dmi/id/product_name"));
    if (name == QLatin1String("machdep.cpu.brand_string")) return cpuBrand();
    // Counts the configured processors, including those currently offline, so the number can be
    // higher than what the scheduler is using.
    if (name == QLatin1String("hw.ncpu")) {
        const long n = ::sysconf(_SC_NPROCESSORS_CONF);
        return n > 0 ? QString::number(n) : QString();
    }
    // sysconf returns -1 when it can't tell, hence the tests for positive values. Pages are
    // widened before multiplying: 4194304 pages of 4096 bytes give 17179869184, which
    // computerSection prints as 16.0.
    if (name == QLatin1String("hw.memsize")) {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long size = ::sysconf(_SC_PAGESIZE);
        return pages > 0 && size > 0 ? QString::number(qint64(pages) * size) : QString();
    }
    if (name == QLatin1String("kern.osproductversion"))
        return QString::fromStdString(platform::sys::productVersion());
    if (name == QLatin1String("kern.osrelease")) {
        struct utsname un {};
        return ::uname(&un) == 0 ? QString::fromUtf8(un.release) : QString();
    }
    // bootTime reports failure as 0; turning that into an empty string lets sysctlInteger apply
    // its fallback and sysctlText its "?".
    if (name == QLatin1String("kern.boottime")) {
        const qint64 boot = bootTime();
        return boot > 0 ? QString::number(boot) : QString();
    }
    // Names without a branch above end here. Among them are the two arm64 and translation flags
    // and kern.osversion that computerSection asks for, so the flags print "no" and the version
    // "?".
    return {};
}

// The fallback covers both an unknown name and text that isn't a number, because converting an
// empty string also clears ok.
qint64 sysctlInteger(const char* name, qint64 fallback) {
    bool ok = false;
    const qint64 value = sysctlValue(QString::fromLatin1(name)).toLongLong(&ok);
    return ok ? value : fallback;
}

// A stream of UTF-8 output cut to at most cap characters: its tail (the
// rest counted as dropped before it) or, for a list sorted best first, its
// head (the rest counted after it). Trims only when twice the cap has
// gathered, so that a chatty command costs no copy per read.
class OutputCap {
public:
    // A negative cap is raised to 0, which keeps no text but still counts what was dropped.
    OutputCap(int cap, CommandCut cut) : mCap(std::max(cap, 0)), mCut(cut) {}
    // The text may swell to twice the cap between trims. With a cap of 100, an append of 250
    // characters trims to 100 and counts 150 dropped; 60 more stay under 200 and wait for finish,
    // which drops another 60. The note then says 210, which is 310 received less 100 kept.
    void append(const QByteArray& bytes) {
        if (bytes.isEmpty()) return;
        mText += mDecoder.decode(bytes);
        // The cap is widened before doubling so that a very large int cap can't overflow.
        if (mText.size() > qsizetype(mCap) * 2) trimTo(mCap);
    }
    // Does the last trim down to the exact cap. The note about the cut comes on top of the cap, so
    // the returned text can be slightly longer than it; uncut text comes back without a note.
    QString finish() {
        mText += mDecoder.decode(QByteArray());
        trimTo(mCap);
        if (mDropped == 0) return mText;
        // The note goes where the text is missing: after a kept head, before a kept tail. A head
        // cut in mid-line first gets a line break so that the note starts its own line.
        if (mCut == CommandCut::KeepHead) {
            return mText + (mText.endsWith(QLatin1Char('\n')) ? QString() : QStringLiteral("\n")) +
                   QStringLiteral("[... ") + QString::number(mDropped) +
                   QStringLiteral(" characters after this cut ...]\n");
        }
        return QStringLiteral("[... ") + QString::number(mDropped) +
               QStringLiteral(" characters before this cut ...]\n") + mText;
    }

private:
    // Can run many times on one stream. Repeated trims give the same result as one trim at the
    // end: a head keeps its first characters while new text lands behind them, and a tail loses
    // its oldest characters first.
    void trimTo(int cap) {
        if (mText.size() <= cap) return;
        const qsizetype drop = mText.size() - cap;
        mDropped += drop;
        if (mCut == CommandCut::KeepHead) {
            mText.truncate(cap);
        } else {
            mText.remove(0, drop);
        }
    }
    int mCap;
    CommandCut mCut;
    // Total over all trims, in UTF-16 units. Zero also serves as the sign that nothing was cut.
    qint64 mDropped = 0;
    QString mText;
    // Keeps its state between appends, so a multi-byte character split across two reads is still
    // decoded as one. That is why each stream needs its own OutputCap.
    QStringDecoder mDecoder{QStringDecoder::Utf8};
};

// channelCount: 0 when the configuration has no buffers, -1 when it cannot
// be read, else the sum of its buffers' channels.
int channelCount(platform::audio::ObjectId device, platform::audio::Scope scope) {
    std::vector<uint32_t> buffers;
    // The -1 keeps "could not be read" apart from 0, which is a normal answer for a device without
    // channels in that direction.
    if (platform::audio::streamConfiguration(device, scope, &buffers) != platform::audio::KNoError) return -1;
    int sum = 0;
    for (const uint32_t channels : buffers)
        sum += int(channels);
    return sum;
}

// Reads the code from its highest byte down, the order in which Core Audio writes such codes:
// 0x75736220 becomes "usb ". Bytes outside printable ASCII become dots, so the result is four
// characters long whatever the input.
QString fourCharacters(uint32_t code) {
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint32_t byte = (code >> shift) & 0xFF;
        text += byte >= 32 && byte <= 126 ? QChar(char16_t(byte)) : QLatin1Char('.');
    }
    return text;
}

// The fallback depends on the status alone. A property that was read but is empty prints as empty,
// which tells it apart from one that failed.
QString textOr(int32_t status, const std::string& value, const QString& fallback) {
    return status == platform::audio::KNoError ? QString::fromStdString(value) : fallback;
}

// A sample rate in its shortest exact form ("48000", "44100.5").
QString shortestRate(double rate) {
    return QString::number(rate, 'g', QLocale::FloatingPointShortest);
}

// The available rates: "-" for no list, "?" when it cannot be read.
QString ratesText(platform::audio::ObjectId device) {
    std::vector<platform::audio::RateRange> ranges;
    if (platform::audio::availableNominalSampleRates(device, &ranges) != platform::audio::KNoError)
        return QStringLiteral("?");
    if (ranges.empty()) return QStringLiteral("-");
    QStringList parts;
    for (const platform::audio::RateRange& r : ranges) {
        // A range with equal ends is a single fixed rate and prints once; others print as
        // "low-high". A fixed 44100 followed by a range from 44100 to 48000 gives
        // "44100,44100-48000".
        parts.append(r.minimum != r.maximum
                         ? shortestRate(r.minimum) + QLatin1Char('-') + shortestRate(r.maximum)
                         : QString::number(r.minimum, 'g', 6));
    }
    return parts.join(QLatin1Char(','));
}

// A flag property as an integer, 0 when unreadable.
QString flagText(int32_t (*read)(platform::audio::ObjectId, uint32_t*), platform::audio::ObjectId device) {
    // Takes the property reader as a function pointer, so the alive, running, running-somewhere
    // and hidden flags share one error rule. The value is reset after a failure in case the reader
    // had already written to it.
    uint32_t value = 0;
    if (read(device, &value) != platform::audio::KNoError) value = 0;
    return QString::number(value);
}

QString coreAudioSection() {
    namespace audio = platform::audio;
    QString out = QStringLiteral("\n[core audio devices, as this process sees them]\n");
    QElapsedTimer clock;
    clock.start();
    std::vector<audio::ObjectId> ids;
    const int32_t listStatus = audio::devices(&ids);
    // Clearing the list makes a failed query print count=0 and skips the loop below, whatever the
    // call may have left in the vector.
    if (listStatus != audio::KNoError) ids.clear();
    // One call answers both the size and the list here.
    out += QStringLiteral("device list: size status=") + QString::number(listStatus) +
           QStringLiteral(" list status=") + QString::number(ids.empty() ? 0 : listStatus) +
           QStringLiteral(" count=") + QString::number(ids.size()) + QStringLiteral(" in ") +
           QString::number(clock.elapsed()) + QStringLiteral(" ms\n");
    // Zero stands for "no default device" when a query fails. The input id is used again below to
    // mark the matching device in the list.
    audio::ObjectId input = 0;
    audio::ObjectId output = 0;
    audio::ObjectId systemOutput = 0;
    if (audio::defaultInputDevice(&input) != audio::KNoError) input = 0;
    if (audio::defaultOutputDevice(&output) != audio::KNoError) output = 0;
    if (audio::defaultSystemOutputDevice(&systemOutput) != audio::KNoError) systemOutput = 0;
    out += QStringLiteral("default input=") + QString::number(input) + QStringLiteral(" output=") +
           QString::number(output) + QStringLiteral(" system output=") + QString::number(systemOutput) +
           QLatin1Char('\n');
    const QString dash = QStringLiteral("-");
    for (const audio::ObjectId id : ids) {
        // Each device is timed on its own, so one that is slow to answer stands out from a slow
        // listing as a whole.
        QElapsedTimer deviceClock;
        deviceClock.start();
        std::string name, maker, uid, model;
        const int32_t nameStatus = audio::deviceName(id, &name);
        const int32_t makerStatus = audio::deviceManufacturer(id, &maker);
        const int32_t uidStatus = audio::deviceUid(id, &uid);
        const int32_t modelStatus = audio::deviceModelUid(id, &model);
        uint32_t transport = 0;
        // The flag keeps a failed read from being formatted. A transport code of 0 that was read
        // correctly also prints as four dots, so the two look alike in the report.
        const bool transportOk = audio::transportType(id, &transport) == audio::KNoError;
        double rate = 0;
        if (audio::nominalSampleRate(id, &rate) != audio::KNoError) rate = 0;
        const int in = channelCount(id, audio::Scope::Input);
        const int outChannels = channelCount(id, audio::Scope::Output);
        out += QStringLiteral("- id=") + QString::number(id) + QStringLiteral(" name=\"") +
               textOr(nameStatus, name, dash) + QStringLiteral("\" maker=\"") +
               textOr(makerStatus, maker, dash) + QStringLiteral("\" uid=") + textOr(uidStatus, uid, dash) +
               QStringLiteral(" model=") + textOr(modelStatus, model, dash) +
               QStringLiteral("\n  transport=") +
               (transportOk ? fourCharacters(transport) : QStringLiteral("....")) + QStringLiteral(" rate=") +
               shortestRate(rate) + QStringLiteral(" rates=") + ratesText(id) + QStringLiteral(" in=") +
               QString::number(in) + QStringLiteral(" out=") + QString::number(outChannels) +
               QStringLiteral(" alive=") + flagText(audio::isAlive, id) + QStringLiteral(" running=") +
               flagText(audio::isRunning, id) + QStringLiteral(" running-somewhere=") +
               flagText(audio::isRunningSomewhere, id) + QStringLiteral(" hidden=") +
               flagText(audio::isHidden, id) + (id == input ? QStringLiteral(" DEFAULT-INPUT") : QString()) +
               QStringLiteral(" (") + QString::number(deviceClock.elapsed()) + QStringLiteral(" ms)\n");
    }
    return out;
}

// The labels follow macOS names while several values come from /proc, /sys and sysconf through
// sysctlValue.
QString computerSection() {
    const qint64 memory = sysctlInteger("hw.memsize", 0);
    const qint64 boot = sysctlInteger("kern.boottime", 0);
    double load[3] = {0, 0, 0};
    // getloadavg returns how many averages it filled in. With fewer than three, the whole set is
    // zeroed rather than mixing real and missing figures.
    if (::getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = 0;
    // Uptime is the distance from this moment to the boot time in whole minutes, so 7259 seconds
    // print as 120. With an unknown boot time it prints 0.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return QStringLiteral("[computer]\nmodel=") + sysctlText("hw.model") + QStringLiteral(" cpu=\"") +
           sysctlText("machdep.cpu.brand_string") + QStringLiteral("\" cores=") +
           QString::number(sysctlInteger("hw.ncpu", -1)) + QStringLiteral(" memory_gb=") +
           QString::number(double(memory) / double(1LL << 30), 'f', 1) + QStringLiteral(" arm64_capable=") +
           yesNo(sysctlInteger("hw.optional.arm64", 0) >= 1) + QStringLiteral(" translated=") +
           yesNo(sysctlInteger("sysctl.proc_translated", 0) >= 1) + QStringLiteral("\nmacOS ") +
           sysctlText("kern.osproductversion") + QStringLiteral(" (") + sysctlText("kern.osversion") +
           QStringLiteral(") kernel=") + sysctlText("kern.osrelease") + QStringLiteral("\nbooted=") +
           isoLocalSeconds(boot) + QStringLiteral(" uptime_min=") +
           QString::number(boot > 0 ? (now - boot) / 60 : 0) + QStringLiteral(" load=") +
           QString::number(load[0], 'f', 2) + QLatin1Char(' ') + QString::number(load[1], 'f', 2) +
           QLatin1Char(' ') + QString::number(load[2], 'f', 2) + QLatin1Char('\n');
}

// Asks the kernel which binary is running, so the answer doesn't depend on how the program was
// started or on the current folder.
QString executablePath() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

QString componentsSection() {
    QString out = QStringLiteral("\n[installed components]\n");
    const QString driver = systemFile(driverPath);
    const QVariantMap info = PropertyList::readDictionary(driver + QStringLiteral("/Contents/Info.plist"));
    out += fileLine(driver);
    out += QStringLiteral("  bundle id=") +
           PropertyList::stringValue(info, QStringLiteral("CFBundleIdentifier")) +
           QStringLiteral(" version=") +
           PropertyList::stringValue(info, QStringLiteral("CFBundleShortVersionString")) +
           QStringLiteral(" build=") + PropertyList::stringValue(info, QStringLiteral("CFBundleVersion")) +
           QStringLiteral("\n  executable archs=") +
           machOArchs(driver + QStringLiteral("/Contents/MacOS/TavroRemoteMic")) +
           QStringLiteral("\n  signature: ") + signatureSummary(driver) + QLatin1Char('\n');
    // The broker is handled as a single file, so it gets architecture and signature lines but no
    // bundle id or version lines like the driver above.
    const QString broker = systemFile(brokerPath);
    out += fileLine(broker);
    out += QStringLiteral("  archs=") + machOArchs(broker) + QStringLiteral("\n  signature: ") +
           signatureSummary(broker) + QLatin1Char('\n');
    // The daemon's plist appears twice on purpose: first its owner, mode and times, then its
    // contents.
    out += fileLine(systemFile(daemonPlistPath));
    out += fileSection(systemFile(daemonPlistPath));
    // An empty version or an install time of 0 prints as "-", so a missing receipt doesn't show up
    // as a 1970 date.
    const Receipt receipt = readReceipt();
    out += QStringLiteral("receipt version=") +
           (receipt.version.isEmpty() ? QStringLiteral("-") : receipt.version) +
           QStringLiteral(" installed=") +
           (receipt.installTime == 0 ? QStringLiteral("-") : isoLocalSeconds(receipt.installTime)) +
           QLatin1Char('\n');
    return out;
}

// The clock restarts before the second and third probe, so each time shown belongs to one probe
// alone.
QString probesSection() {
    QString out = QStringLiteral("\n[probes]\n");
    QElapsedTimer clock;
    clock.start();
    int result = 0;
    // Zero-filled so that it reads as an empty message if the call writes nothing. strnlen keeps
    // the read inside the buffer even if no terminator was written.
    char error[512] = {};
    const bool reachable = vyAudioBrokerAvailableResult(&result, error, sizeof(error));
    out += QStringLiteral("broker reachable=") + yesNo(reachable) + QStringLiteral(" result=") +
           QString::number(result) + QStringLiteral(" error=\"") +
           QString::fromUtf8(error, qsizetype(strnlen(error, sizeof(error)))) + QStringLiteral("\" (") +
           QString::number(clock.elapsed()) + QStringLiteral(" ms)\n");
    clock.restart();
    // Shows what this running process sees. The full report also asks a newly started process, and
    // a difference between the two answers points to a stale view here.
    const bool listed = deviceListed();
    out += QStringLiteral("Orvane Microphone in this process's device list=") + yesNo(listed) +
           QStringLiteral(" (") + QString::number(clock.elapsed()) + QStringLiteral(" ms)\n");
    clock.restart();
    // The state is printed as its enum number, so renumbering that enum changes how existing
    // reports must be read.
    const Snapshot s = inspect();
    out += QStringLiteral("inspect: state=") + QString::number(int(s.state)) + QStringLiteral(" package=") +
           yesNo(s.packaged) + QStringLiteral(" driver=") + yesNo(s.driverPresent) +
           QStringLiteral(" broker_files=") + yesNo(s.brokerFilesPresent) + QStringLiteral(" current=") +
           yesNo(s.current) + QStringLiteral(" broker=") + yesNo(s.brokerReachable) +
           QStringLiteral(" device=") + yesNo(s.devicePresent) + QStringLiteral(" installed_this_boot=") +
           yesNo(s.installedThisBoot) + QStringLiteral(" alsa=") + yesNo(s.alsaDefined) +
           QStringLiteral(" (") + QString::number(clock.elapsed()) + QStringLiteral(" ms)\n");
    return out;
}

// These are matched by linesContainingAny as case-insensitive pieces of the whole ps line, not as
// exact command names. A short entry such as "utm" therefore also keeps lines that hold those
// letters elsewhere, for instance in the user column.
const QStringList& processNames() {
    static const QStringList names = {QStringLiteral("coreaudiod"),
                                      QStringLiteral("VyAudioBroker"),
                                      QStringLiteral("installer"),
                                      QStringLiteral("installd"),
                                      QStringLiteral("package_script"),
                                      QStringLiteral("osascript"),
                                      QStringLiteral("authorizationhost"),
                                      QStringLiteral("Orvane Mirror"),
                                      QStringLiteral("Tavro"),
                                      QStringLiteral("vmware"),
                                      QStringLiteral("parallels"),
                                      QStringLiteral("virtualbox"),
                                      QStringLiteral("utm"),
                                      QStringLiteral("Loopback"),
                                      QStringLiteral("BlackHole"),
                                      QStringLiteral("Soundflower"),
                                      QStringLiteral("zoom"),
                                      QStringLiteral("Teams"),
                                      QStringLiteral("Discord"),
                                      QStringLiteral("Slack")};
    return names;
}

// Handed to the log tool as one argument without a shell, so the inner quotes need escaping for
// C++ alone. The process tests want the exact name, while CONTAINS[c] ignores case in the message
// text.
const QString KLogPredicate = QStringLiteral(
    "process == \"coreaudiod\" OR process == \"VyAudioBroker\" OR process == \"installer\" OR process == "
    "\"installd\" OR process == \"package_script_service\" OR senderImagePath CONTAINS \"TavroRemoteMic\" OR "
    "eventMessage CONTAINS[c] \"orvane\"");

}  // namespace

// Returns seconds since the epoch, or 0 when the file can't be opened, the line is missing or its
// value isn't a positive number. Callers have to treat 0 as "unknown".
qint64 bootTime() {
    QFile file(QStringLiteral("/proc/stat"));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    // /proc files report no size, so they are read to their end at once.
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("btime ")) {
            bool ok = false;
            // Skips the six characters of "btime ", so "btime 1700000000" leaves 1700000000.
            const qint64 value = line.mid(6).trimmed().toLongLong(&ok);
            return ok && value > 0 ? value : 0;
        }
    }
    return 0;
}

QString executableFolder() {
    return QFileInfo(executablePath()).absolutePath();
}

// Turns a bundle folder into the path of its main executable, as named by its Info.plist: a folder
// whose CFBundleExecutable is "Tool" gives ".../Contents/MacOS/Tool". Plain files, missing paths
// and folders without that entry come back unchanged, so the result need not be a file.
QString codeFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.isDir()) return path;
    const QString executable =
        PropertyList::stringValue(PropertyList::readDictionary(path + QStringLiteral("/Contents/Info.plist")),
                                  QStringLiteral("CFBundleExecutable"));
    if (executable.isEmpty()) return path;
    return path + QStringLiteral("/Contents/MacOS/") + executable;
}

QString sysctlText(const char* name) {
    const QString value = sysctlValue(QString::fromLatin1(name));
    return value.isEmpty() ? QStringLiteral("?") : value;
}

// The file's Unix mode (permission and set-id bits) in octal, as ls and
// chmod write it ("0755"); "?" when it cannot be read.
QString modeText(const QString& path) {
    struct stat info {};
    // stat follows symbolic links, so the mode shown is the target's.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return QStringLiteral("?");
    // The mask removes the file-type bits: a regular file's 0100755 becomes "0755", and with the
    // set-user-id bit 0104755 becomes "4755". Padding to four digits keeps the columns comparable.
    return QStringLiteral("%1").arg(uint(info.st_mode & 07777), 4, 8, QLatin1Char('0'));
}

QString fileLine(const QString& path) {
    const QFileInfo info(path);
    // A symbolic link whose target is gone counts as not present, because exists() looks at the
    // target.
    if (!info.exists()) return path + QStringLiteral(": not present\n");
    return path + QStringLiteral("\n  size=") + QString::number(info.size()) + QStringLiteral(" owner=") +
           info.owner() + QStringLiteral(" group=") + info.group() + QStringLiteral(" mode=") +
           modeText(path) + QStringLiteral(" born=") + isoLocal(info.fileTime(QFileDevice::FileBirthTime)) +
           QStringLiteral(" modified=") + isoLocal(info.fileTime(QFileDevice::FileModificationTime)) +
           QStringLiteral(" changed=") + isoLocal(info.fileTime(QFileDevice::FileMetadataChangeTime)) +
           QLatin1Char('\n');
}

QString fileSection(const QString& path) {
    if (!QFileInfo::exists(path)) return QStringLiteral("[") + path + QStringLiteral(": not present]\n");
    // Only regular files: opening a pipe under the name would block.
    if (!QFileInfo(path).isFile())
        return QStringLiteral("[") + path + QStringLiteral(": not readable: not a regular file]\n");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("[") + path + QStringLiteral(": not readable: ") + file.errorString() +
               QStringLiteral("]\n");
    // A longer file is shown by its end, where a growing log has its newest lines. For 200000
    // bytes of ASCII it seeks to 19997, reads 180003 bytes and keeps the last 60000 characters. A
    // seek that lands inside a character spoils text at the very start, which the final cut
    // removes.
    const qint64 size = file.size();
    if (size > KFileTailBytes) file.seek(size - KFileTailBytes);
    // The read is limited as well as the seek, so a file that grows in between can't bring in more
    // than the planned amount.
    QString text = QString::fromUtf8(file.read(KFileTailBytes));
    if (text.size() > KFileCharacters) text = text.right(KFileCharacters);
    return QStringLiteral("[") + path + QStringLiteral("]\n") + text + QLatin1Char('\n');
}

// The 64-bit types are the 32-bit numbers with the 0x1000000 bit added, which is why x86_64 is
// i386's 7 plus that bit. Other types keep their number, so 18 prints as "cpu18" and can still be
// looked up.
QString cpuTypeName(uint32_t type) {
    switch (type) {
        case 7:
            return QStringLiteral("i386");
        case 0x1000007:
            return QStringLiteral("x86_64");
        case 0x100000C:
            return QStringLiteral("arm64");
        default:
            return QStringLiteral("cpu") + QString::number(type);
    }
}

// Tells which processors a binary was built for from its header alone. "unreadable" means there
// was no regular file to open; "not Mach-O" means the file was read but its start didn't match.
QString machOArchs(const QString& path) {
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return QStringLiteral("unreadable");
    const QByteArray head = file.read(4096);
    const auto* bytes = reinterpret_cast<const unsigned char*>(head.constData());
    const qsizetype size = head.size();
    // Eight bytes are needed for the magic number and the field after it, which both branches
    // below read without another length check.
    if (size < 8) return QStringLiteral("not Mach-O");
    // Each byte is widened to uint32_t before shifting. Left as an int, a byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    const auto little = [&](qsizetype at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    const auto big = [&](qsizetype at) {
        return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
               uint32_t(bytes[at + 3]);
    };
    // A single-architecture file is tested in little-endian order, and its processor type follows
    // directly at offset 4.
    const uint32_t magic = little(0);
    if (magic == 0xFEEDFACEu || magic == 0xFEEDFACFu) return cpuTypeName(little(4));
    // The header of a universal binary is stored big-endian whatever processors it holds, so from
    // here on the fields are read with big().
    if (big(0) != 0xCAFEBABEu) return QStringLiteral("not Mach-O");
    const uint32_t count = big(4);
    QStringList names;
    for (uint32_t i = 0; i < count; ++i) {
        // Entries start after the 8-byte header and take 20 bytes each, with the processor type
        // first. Two entries lie at 8 and 28 and need 48 bytes in total.
        const qsizetype at = 8 + qsizetype(i) * 20;
        // The count comes from the file itself, so this test is what bounds the loop: 4096 bytes
        // hold at most 204 entries, however large the count claims to be.
        if (at + 20 > size) break;
        names.append(cpuTypeName(big(at)));
    }
    return names.join(QLatin1Char(' '));
}

// Describes who signed a file or bundle and whether the signature still matches. Identity and
// validity are reported separately, so code altered after signing shows its identifier and team
// together with valid=NO and the status number.
QString signatureSummary(const QString& path) {
    if (path.isEmpty()) return QStringLiteral("no url");
    platform::codesign::Identity identity;
    const int status = platform::codesign::staticIdentity(codeFile(path).toStdString(), &identity);
    if (status == platform::codesign::KStaticCodeNotFound)
        return QStringLiteral("no code object (") + QString::number(status) + QLatin1Char(')');
    // Code changed after it was signed still carries its signing
    // information; unsigned code has neither identity nor certificates.
    if (status != 0 && identity.identifier.empty())
        return QStringLiteral("identifier=- team=- authority=ad-hoc valid=NO (") + QString::number(status) +
               QLatin1Char(')');
    // The team is optional in the identity; a missing one and an empty one are treated alike and
    // print as "-". The authority text below is put together from this value rather than read from
    // a certificate.
    const QString team = identity.team ? QString::fromStdString(*identity.team) : QString();
    // A team's signature carries a certificate named after the team; one
    // without a team is ad hoc.
    const QString authority = team.isEmpty()
                                  ? QStringLiteral("ad-hoc")
                                  : QStringLiteral("Developer ID Application (") + team + QLatin1Char(')');
    return QStringLiteral("identifier=") +
           (identity.identifier.empty() ? QStringLiteral("-") : QString::fromStdString(identity.identifier)) +
           QStringLiteral(" team=") + (team.isEmpty() ? QStringLiteral("-") : team) +
           QStringLiteral(" authority=") + authority +
           (status == 0 ? QStringLiteral(" valid=yes")
                        : QStringLiteral(" valid=NO (") + QString::number(status) + QLatin1Char(')'));
}

QString folderListing(const QString& folder) {
    QString out = folder + QStringLiteral(":\n");
    const QDir dir(folder);
    if (!dir.exists()) return out + QStringLiteral("  (no folder)\n");
    // Hidden and system entries are included so that leftovers show up, and sorting by name keeps
    // two reports easy to compare.
    const QStringList entries =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    if (entries.isEmpty()) return out + QStringLiteral("  (empty)\n");
    for (const QString& entry : entries) {
        // Each entry is looked at as if it were a bundle. One whose Info.plist names no executable
        // gets "-" for its architectures, which avoids inspecting the bare MacOS folder.
        const QString contents = dir.filePath(entry) + QStringLiteral("/Contents/");
        const QVariantMap info = PropertyList::readDictionary(contents + QStringLiteral("Info.plist"));
        const QString executable = PropertyList::stringValue(info, QStringLiteral("CFBundleExecutable"));
        out += QStringLiteral("  ") + entry + QStringLiteral(" id=") +
               PropertyList::stringValue(info, QStringLiteral("CFBundleIdentifier")) +
               QStringLiteral(" version=") +
               PropertyList::stringValue(info, QStringLiteral("CFBundleShortVersionString")) +
               QStringLiteral(" archs=") +
               (executable.isEmpty() ? QStringLiteral("-")
                                     : machOArchs(contents + QStringLiteral("MacOS/") + executable)) +
               QLatin1Char('\n');
    }
    return out;
}

// Runs a tool to its end or to the timeout and returns a block with the command line, its output
// and a closing status line with the time taken. A failure to start also comes back as text, so
// callers can append the result without checking it. It blocks the calling thread meanwhile.
QString runCommand(const QString& program, const QStringList& args, int timeoutMs, int cap, CommandCut cut) {
    const QString binary = QString::fromStdString(platform::sys::toolPath(program.toStdString()));
    QElapsedTimer clock;
    // Started before the process, so the time spent launching counts against timeoutMs.
    clock.start();
    QProcess process;
    // Error output is merged into normal output, so a tool's complaint appears in the report where
    // it occurred.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Arguments go over as a list with no shell in between, so spaces and quotes in them need no
    // escaping. The joined command line printed at the end is for reading and isn't quoted.
    process.start(binary, args, QIODevice::ReadOnly);
    if (!process.waitForStarted(KStartWaitMs))
        return QStringLiteral("[could not start ") + binary + QStringLiteral("]\n");
    // With its input closed, a command that tries to read from it meets the end at once instead of
    // waiting until the timeout.
    process.closeWriteChannel();
    OutputCap tail(cap, cut);
    bool finished = false;
    // Drained in slices so that a chatty command never piles up more than a
    // slice's worth of output beyond the cap.
    while (!finished) {
        // The last wait shrinks to what remains: with a limit of 10000 ms and 9980 ms gone, it
        // waits 20 ms and not a full slice.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) break;
        // waitForFinished also returns false for a process that has already ended, so the state is
        // checked too. Without that, a command that ended between two waits would be reported as
        // timed out.
        finished = process.waitForFinished(int(std::min<qint64>(left, KSliceMs))) ||
                   process.state() == QProcess::NotRunning;
        // Comes after the wait in the same pass, so output written just before the exit is
        // collected before the loop ends.
        tail.append(process.readAll());
    }
    if (!finished) {
        // The killed process gets a short time to go away and is then read once more, so the
        // report keeps what it wrote before the limit.
        process.kill();
        process.waitForFinished(KKillWaitMs);
        tail.append(process.readAll());
    }
    const QString output = tail.finish();
    const QString status = finished ? QStringLiteral("exit ") + QString::number(process.exitCode())
                                    : QStringLiteral("TIMED OUT, killed");
    return QStringLiteral("$ ") + binary + QLatin1Char(' ') + args.join(QLatin1Char(' ')) +
           QLatin1Char('\n') + output +
           (output.isEmpty() || output.endsWith(QLatin1Char('\n')) ? QString() : QStringLiteral("\n")) +
           QLatin1Char('[') + status + QStringLiteral(" in ") + QString::number(clock.elapsed()) +
           QStringLiteral(" ms]\n");
}

// Lines added by runCommand, such as the command and its status, pass through the same filter and
// disappear unless they contain one of the names.
QString linesContainingAny(const QString& text, const QStringList& names) {
    QString out;
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        const bool keep = std::any_of(names.begin(), names.end(), [&](const QString& name) {
            return line.contains(name, Qt::CaseInsensitive);
        });
        if (keep) {
            out += line;
            out += QLatin1Char('\n');
        }
    }
    return out;
}

// The opposite of linesContainingAny, with case taken into account. The lines added by runCommand
// stay unless they contain the needle. Text that already ends in a line break gains one blank
// line, since the empty last piece is kept and joined.
QString linesWithout(const QString& text, const QString& needle) {
    QStringList kept;
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (!line.contains(needle, Qt::CaseSensitive)) kept.append(line);
    return kept.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// sinceText has to be local time as "yyyy-MM-dd HH:mm:ss", the form diagnosticReport makes,
// because it is compared as text with the start of each log line.
QString installerLogSince(const QString& path, const QString& sinceText) {
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return QStringLiteral("[install.log not readable]\n");
    const qint64 size = file.size();
    if (size > KInstallLogBytes) file.seek(size - KInstallLogBytes);
    const QByteArray bytes = file.read(KInstallLogBytes);
    QString kept;
    for (const QByteArray& piece : bytes.split('\n')) {
        const QString line = QString::fromUtf8(piece);
        // Nineteen characters is the length of that time format. Its fields run from year to
        // second with leading zeros, so text order equals time order: "2024-01-09 23:59:59" sorts
        // before "2024-01-10 00:00:00". Lines shorter than this are dropped.
        if (line.size() >= 19 && QStringView(line).left(19).compare(sinceText) >= 0)
            kept += line + QLatin1Char('\n');
    }
    // Cuts from the front, so the newest entries survive.
    if (kept.size() > KInstallLogCharacters) kept = kept.right(KInstallLogCharacters);
    return kept;
}

}  // namespace detail

// The short report covers files, probes, processes and devices; full adds the slower tools. An
// empty token leaves out the line about the current attempt, and since, in epoch seconds, matters
// when full is set.
QString diagnosticReport(const QString& token, qint64 since, bool full) {
    using namespace detail;
    QElapsedTimer clock;
    clock.start();
    QString out = computerSection();

    const QString exe = executablePath();
    // Going up two folders from the executable's own leads from Contents/MacOS to the bundle's
    // top, and signatureSummary finds the main executable from there.
    out += QStringLiteral("\n[app]\nversion=") + KAppVersion + QStringLiteral(" expected_component=") +
           KMinimumBundleVersion + QStringLiteral(" pid=") + QString::number(::getpid()) +
           QStringLiteral("\npath=") + exe + QStringLiteral("\nsignature: ") +
           signatureSummary(QFileInfo(exe).absolutePath() + QStringLiteral("/../..")) + QLatin1Char('\n');

    out += QStringLiteral("\n[package]\n") + fileLine(packagePath());
    out += componentsSection();
    out += probesSection();

    // In the calls to runCommand, the two numbers after the arguments are the timeout in
    // milliseconds and the character cap.
    out += QStringLiteral("\n[launchd]\n") +
           runCommand(QStringLiteral("/bin/launchctl"),
                      {QStringLiteral("print"), QStringLiteral("system/com.halvenworks.tavro.audio")}, 10000,
                      20000);
    // The cap applies to the raw ps output before the filter sees it, so it has to be large enough
    // for the whole process table. Lowering it could hide a process that is running.
    out += QStringLiteral("\n[audio and install processes]\n") +
           linesContainingAny(runCommand(QStringLiteral("/bin/ps"),
                                         {QStringLiteral("-axo"),
                                          QStringLiteral("pid,ppid,user,lstart,etime,%cpu,%mem,rss,comm")},
                                         15000, 60000),
                              processNames());
    out += coreAudioSection();

    // Covers both the system-wide and the user's own driver folder, since another audio driver may
    // sit in either one.
    out += QStringLiteral("\n[audio plug-ins]\n") +
           folderListing(systemFile(QStringLiteral("/Library/Audio/Plug-Ins/HAL"))) +
           folderListing(QDir::homePath() + QStringLiteral("/Library/Audio/Plug-Ins/HAL")) +
           folderListing(systemFile(QStringLiteral("/Library/Audio/Plug-Ins/Components")));

    out += QStringLiteral("\n[install journal]\n") + fileSection(systemFile(statusPath));
    if (!token.isEmpty())
        out += QStringLiteral("this attempt's token=") + token + QStringLiteral(" events seen=") +
               installerProgressEvents(token).join(QLatin1Char(',')) + QLatin1Char('\n');
    out += QStringLiteral("\n[postinstall trace]\n") + fileSection(systemFile(tracePath));

    // The commands in this block run one after another and their timeouts add up to 190 seconds,
    // with up to two more for each one that has to be killed. The caller's thread is held for that
    // long in the worst case.
    if (full) {
        // Starts thirty seconds before the given time to take in what led up to it. One string
        // serves both the install log filter and the log tool's --start, so both sections cover
        // the same period.
        const QString sinceText = QDateTime::fromSecsSinceEpoch(since - 30)
                                      .toLocalTime()
                                      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        out += QStringLiteral("\n[installer log since ") + sinceText + QStringLiteral("]\n") +
               installerLogSince(systemFile(QStringLiteral("/var/log/install.log")), sinceText);
        out += QStringLiteral("\n[pkgutil]\n") +
               runCommand(QStringLiteral("/usr/sbin/pkgutil"),
                          {QStringLiteral("--pkg-info"), QStringLiteral("com.halvenworks.tavro.remote-mic")},
                          15000, 60000) +
               runCommand(QStringLiteral("/usr/sbin/pkgutil"),
                          {QStringLiteral("--check-signature"), packagePath()}, 15000, 60000);
        // Has the longest timeout and shares the largest cap of the report, because searching the
        // system log is slow and wordy.
        out += QStringLiteral("\n[system log: Core Audio, broker, driver, installer]\n") +
               runCommand(QStringLiteral("/usr/bin/log"),
                          {QStringLiteral("show"), QStringLiteral("--style"), QStringLiteral("compact"),
                           QStringLiteral("--info"), QStringLiteral("--start"), sinceText,
                           QStringLiteral("--predicate"), KLogPredicate},
                          60000, 200000);
        // Asks a separate process for the device list, to be compared with the lists this process
        // printed above.
        out += QStringLiteral("\n[devices as a fresh process sees them]\n") +
               runCommand(QStringLiteral("/usr/sbin/system_profiler"), {QStringLiteral("SPAudioDataType")},
                          45000, 60000);
        // The leading space ties the match to the start of a bundle id column, so the system's own
        // extensions are removed and the others stay.
        out += QStringLiteral("\n[third-party kernel extensions]\n") +
               linesWithout(runCommand(QStringLiteral("/usr/sbin/kextstat"), {}, 15000, 200000),
                            QStringLiteral(" com.apple."));
        out += QStringLiteral("\n[system integrity protection]\n") +
               runCommand(QStringLiteral("/usr/bin/csrutil"), {QStringLiteral("status")}, 15000, 60000);
        // The list is sorted by processor use, highest first, so the head has to be kept: cutting
        // from the front would lose the busiest processes.
        out += QStringLiteral("\n[busiest processes]\n") +
               runCommand(QStringLiteral("/bin/ps"),
                          {QStringLiteral("-Arco"), QStringLiteral("pid,%cpu,%mem,rss,etime,comm")}, 10000,
                          8000, CommandCut::KeepHead);
        out +=
            QStringLiteral("\n[disk]\n") +
            runCommand(QStringLiteral("/bin/df"), {QStringLiteral("-h"), QStringLiteral("/")}, 15000, 60000);
    }
    // Measures the whole report, including the time spent waiting for tools.
    out += QStringLiteral("\n[report took ") + QString::number(clock.elapsed()) + QStringLiteral(" ms]\n");
    return out;
}

}  // namespace Tavro::MacAudioSupport
