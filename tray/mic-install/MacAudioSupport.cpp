/*
 * Works out whether the virtual microphone's package is installed and usable, and words the result
 * for the person. inspect gathers the evidence into one Snapshot: files under the system root, the
 * package receipt, versions and signing teams, then the ALSA definition, the broker's answer and
 * the device list. Later probes depend on earlier ones, so a flag that is still false may mean
 * that its probe was not run. The state then comes from the first failing check in a fixed order,
 * and message turns it into a sentence.
 */
#include "tray/mic-install/MacAudioSupport.h"

#include "audio-device/package/alsa-definition/AlsaDefinition.h"
#include "audio-device/ring-client/VyAudioClient.h"
#include "audio-device/ring-client/VyAudioRingName.h"
#include "platform/audio/Hal.h"
#include "platform/codesign/CodeSign.h"
#include "platform/sys/SystemRoot.h"
#include "tray/mic-install/MacAudioDetail.h"
#include "tray/mic-install/PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QVersionNumber>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace Tavro::MacAudioSupport {
namespace {

const QString KPackageTail = QStringLiteral("/../Resources/Orvane Mirror Audio Support.pkg");

// Takes the macOS path and maps it here. Code that opens a file itself, such as readReceipt, has
// to call systemFile first.
bool exists(const QString& absolute) {
    return QFileInfo::exists(systemFile(absolute));
}

// Whole seconds since the epoch of a file time; 0 when the system keeps none.
qint64 secondsOf(const QDateTime& time) {
    return time.isValid() ? time.toSecsSinceEpoch() : 0;
}

}  // namespace

QString systemFile(const QString& absolute) {
    return QString::fromStdString(platform::sys::systemPath(absolute.toStdString()));
}

QString packagePath() {
    return detail::executableFolder() + KPackageTail;
}

bool packaged() {
    return QFileInfo::exists(packagePath());
}

Receipt readReceipt() {
    Receipt receipt;
    const QVariantMap dict = PropertyList::readDictionary(systemFile(receiptPath));
    receipt.version = PropertyList::stringValue(dict, QStringLiteral("PackageVersion"));
    const QVariant date = dict.value(QStringLiteral("InstallDate"));
    const QVariant seconds = dict.value(QStringLiteral("install-time"));
    // The type is checked before converting. An InstallDate that is no date is passed over in
    // favour of install-time, a fractional number of seconds is cut to whole ones, and with
    // neither usable installTime stays 0.
    if (date.typeId() == QMetaType::QDateTime)
        receipt.installTime = date.toDateTime().toSecsSinceEpoch();
    else if (seconds.typeId() == QMetaType::LongLong)
        receipt.installTime = seconds.toLongLong();
    else if (seconds.typeId() == QMetaType::Double)
        receipt.installTime = qint64(seconds.toDouble());
    return receipt;
}

bool deviceListed() {
    std::vector<platform::audio::ObjectId> ids;
    // A failed listing counts as "not listed", so in inspect it ends in RestartRequired or
    // DidNotLoad, not in an error of its own.
    if (platform::audio::devices(&ids) != platform::audio::KNoError) return false;
    const std::string wanted = KDeviceUid.toStdString();
    for (const platform::audio::ObjectId id : ids) {
        std::string uid;
        // A device whose UID cannot be read is passed over and the search goes on.
        if (platform::audio::deviceUid(id, &uid) == platform::audio::KNoError && uid == wanted) return true;
    }
    return false;
}

bool signingTeam(const QString& path, QString& team) {
    team.clear();
    const QString code = detail::codeFile(systemFile(path));
    platform::codesign::Identity identity;
    const int status = platform::codesign::staticIdentity(code.toStdString(), &identity);
    // Only this status gives false. Other failures return true with an empty team, so inspect
    // still compares the two teams then.
    if (status == platform::codesign::KStaticCodeNotFound) return false;
    // Signing information is read without validating the code: a program
    // changed after signing still names its team (the ping then fails).
    if ((status == 0 || status == platform::codesign::KSignatureFailed) && identity.team)
        team = QString::fromStdString(*identity.team);
    return true;
}

bool versionAtLeast(const QString& version, const QString& minimum) {
    if (version.isEmpty()) return false;
    // Segments compare as numbers, not as text: 26.11.9 is below 26.11.17, and 26.11.17 is below
    // 26.11.17.2.
    return QVersionNumber::compare(QVersionNumber::fromString(version),
                                   QVersionNumber::fromString(minimum)) >= 0;
}

QString alsaRepairMessage() {
    return QStringLiteral(
        "Apps cannot record from Orvane Microphone: its ALSA device \"orvane\" is not "
        "defined. Repair it.");
}

// Expects a real uid: the -1 that Snapshot::ringHolder uses for "none" has to be filtered out
// before the call.
QString ringHeldMessage(qint64 uid) {
    return QStringLiteral(
               "The Orvane Microphone service cannot start: the name of its audio ring is held by another "
               "account, %1. Repair it once that account has let it go.")
        .arg(QString::fromStdString(Tavro::vyAudioAccountText(uid_t(uid))));
}

QString message(State value) {
    // Without a default case, a compiler that warns about unhandled enum values points out a State
    // added later that has no sentence.
    switch (value) {
        case State::Ready:
            return QStringLiteral("Orvane Microphone is ready.");
        case State::Install:
            return QStringLiteral("Install Orvane Microphone.");
        case State::Repair:
            return QStringLiteral("The Orvane Microphone service is missing or not running. Repair it.");
        case State::RestartRequired:
            return QStringLiteral("Orvane Microphone is installed. Restart your Mac to finish loading it.");
        case State::Update:
            return QStringLiteral("A newer Orvane Microphone version is available.");
        case State::NotPackaged:
            return QStringLiteral("This build does not include Orvane Microphone support.");
        case State::DidNotLoad:
            return QStringLiteral("Orvane Microphone did not load. Repair it.");
    }
    return {};
}

Snapshot inspect() {
    Snapshot s;
    s.packaged = packaged();
    s.driverPresent = exists(driverPath);
    // The broker and its launchd job count only together; if either is missing, an installed
    // driver ends in Repair.
    s.brokerFilesPresent = exists(brokerPath) && exists(daemonPlistPath);
    const Receipt receipt = readReceipt();
    s.receiptVersion = receipt.version;
    s.receiptInstallTime = receipt.installTime;

    if (s.driverPresent) {
        const QVariantMap info =
            PropertyList::readDictionary(systemFile(driverPath + QStringLiteral("/Contents/Info.plist")));
        const QString shortVersion =
            PropertyList::stringValue(info, QStringLiteral("CFBundleShortVersionString"));
        const QString bundleVersion = PropertyList::stringValue(info, QStringLiteral("CFBundleVersion"));
        // The teams only disagree when both signatures can be read.
        bool teamsMatch = true;
        QString brokerTeam;
        QString driverTeam;
        if (signingTeam(brokerPath, brokerTeam) && signingTeam(driverPath, driverTeam))
            teamsMatch = brokerTeam == driverTeam;
        // A missing receipt does not count against the installation, but a receipt with an old
        // version does, even when the bundle itself is new enough. A version key missing from
        // Info.plist fails its check.
        s.current = versionAtLeast(shortVersion, KMinimumShortVersion) &&
                    versionAtLeast(bundleVersion, KMinimumBundleVersion) &&
                    (receipt.version.isEmpty() || versionAtLeast(receipt.version, KMinimumShortVersion)) &&
                    teamsMatch;
    }

    if (s.driverPresent) {
        Tavro::alsa::Target target;
        std::string why;
        // The order matters: target is only worth passing to definedFor once thisInstallation has
        // succeeded.
        s.alsaDefined = Tavro::alsa::thisInstallation(&target, &why) && Tavro::alsa::definedFor(target, &why);
    }

    // The ping can block, so it is spared when the files or versions already lead to Repair or
    // Update.
    if (s.brokerFilesPresent && s.current) {
        char reason[256] = {};
        s.brokerReachable = vyAudioBrokerAvailable(reason, sizeof(reason));
        if (s.brokerReachable) s.devicePresent = deviceListed();
        // A broker that does not answer may be one that could not start
        // because another account holds its ring's name.
        if (!s.brokerReachable)
            if (const std::optional<uid_t> holder = Tavro::vyAudioRingHolder())
                s.ringHolder = qint64(*holder);
    }

    if (s.driverPresent) {
        const qint64 boot = detail::bootTime();
        // With an unknown boot time installedThisBoot stays false, so an unlisted device gives
        // DidNotLoad and not RestartRequired.
        if (boot > 0) {
            const QFileInfo bundle(systemFile(driverPath));
            // The newest of the three times counts, so a missing receipt does not hide a fresh
            // install. With boot at 1000, a receipt time of 900 and a metadata change at 1200,
            // latest is 1200 and the package was installed this boot.
            const qint64 latest =
                std::max({s.receiptInstallTime, secondsOf(bundle.fileTime(QFileDevice::FileBirthTime)),
                          secondsOf(bundle.fileTime(QFileDevice::FileMetadataChangeTime))});
            s.installedThisBoot = latest >= boot;
        }
    }

    const State missing = s.packaged ? State::Install : State::NotPackaged;
    // Install, Repair and Update all need the package from this bundle, so without it they become
    // NotPackaged. The last three states do not depend on it.
    const auto orNotPackaged = [&](State wanted) { return s.packaged ? wanted : State::NotPackaged; };
    // The order decides the answer. An outdated installation also has brokerReachable false,
    // because the broker was not asked, so current must be tested first or it would be reported as
    // Repair.
    if (!s.driverPresent)
        s.state = missing;
    else if (!s.brokerFilesPresent)
        s.state = orNotPackaged(State::Repair);
    else if (!s.current)
        s.state = orNotPackaged(State::Update);
    else if (!s.brokerReachable)
        s.state = orNotPackaged(State::Repair);
    else if (!s.alsaDefined)
        s.state = orNotPackaged(State::Repair);
    else if (s.devicePresent)
        s.state = State::Ready;
    else if (s.installedThisBoot)
        s.state = State::RestartRequired;
    else
        s.state = State::DidNotLoad;
    return s;
}

State state() {
    return inspect().state;
}

}  // namespace Tavro::MacAudioSupport
