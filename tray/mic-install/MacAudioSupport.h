#pragma once
// The virtual microphone's package as installed on this computer: what is
// there and in which state, the privileged installation and its status file,
// and the diagnostic report. A namespace of free functions that keep no state
// of their own; every call looks at the system afresh.

#include <QString>
#include <QStringList>
#include <QtGlobal>

class QObject;
class QProcess;

namespace Tavro::MacAudioSupport {

// ---------------------------------------------------------------------------
// Inspection
//
// The package's pieces are named by their macOS paths; on this build every
// such path lies under the simulated system root (systemFile maps it), and
// the report names the files where it looked for them.

inline const QString driverPath = QStringLiteral("/Library/Audio/Plug-Ins/HAL/TavroRemoteMic.driver");
inline const QString brokerPath = QStringLiteral("/Library/Application Support/Orvane Mirror/VyAudioBroker");
inline const QString daemonPlistPath =
    QStringLiteral("/Library/LaunchDaemons/com.halvenworks.tavro.audio.plist");
inline const QString receiptPath = QStringLiteral("/var/db/receipts/com.halvenworks.tavro.remote-mic.plist");
inline const QString statusPath =
    QStringLiteral("/private/var/run/com.halvenworks.tavro.audio-install.status");
inline const QString tracePath = QStringLiteral("/private/var/run/com.halvenworks.tavro.audio-install.trace");

// The minimum versions of a current installation and the device's UID.
inline const QString KMinimumShortVersion = QStringLiteral("26.11.17");
inline const QString KMinimumBundleVersion = QStringLiteral("26.11.17.2");
inline const QString KDeviceUid = QStringLiteral("com.halvenworks.tavro.remote-mic");

// Where a system path lies on this computer: under the simulated system
// root for an absolute path, other paths unchanged.
QString systemFile(const QString& absolute);

// The values are stored by the tray as ints.
enum class State : int {
    Ready = 0,
    Install = 1,
    Repair = 2,
    RestartRequired = 3,
    Update = 4,
    NotPackaged = 5,
    DidNotLoad = 6,
};

// What inspect found. A fresh value (every flag false, DidNotLoad) means
// "not probed yet".
struct Snapshot {
    State state = State::DidNotLoad;
    bool packaged = false;
    bool driverPresent = false;
    bool brokerFilesPresent = false;
    bool current = false;            // only computed when driverPresent
    bool brokerReachable = false;    // only asked when brokerFilesPresent and current
    bool devicePresent = false;      // only asked when brokerReachable
    bool installedThisBoot = false;  // only computed when driverPresent
    QString receiptVersion;
    qint64 receiptInstallTime = 0;  // seconds since the epoch
    // Linux: the person's ALSA knows "orvane" as this installation defines
    // it (alsa-definition/AlsaDefinition.h), so programs can record the
    // device; only computed when driverPresent. Without it an installation
    // that is otherwise whole needs a repair.
    bool alsaDefined = false;
    // Linux: the uid of another account whose object holds the name of this
    // person's audio ring, so that the broker cannot start
    // (audio-device/ring-client/VyAudioRingName.h); -1 when none does. Only
    // looked at when the broker does not answer.
    qint64 ringHolder = -1;
};

struct Receipt {
    QString version;
    qint64 installTime = 0;  // seconds since the epoch
};

// The package in this application bundle: the executable's folder +
// "/../Resources/Orvane Mirror Audio Support.pkg" (the ".." is kept).
QString packagePath();
bool packaged();
// Looks at everything afresh and decides the state. Blocks for at most the
// broker ping (about 150 ms each way). Any thread.
Snapshot inspect();
State state();
// The sentence for the person; empty for a value outside the enum.
QString message(State value);
// The sentence of a repair that only the ALSA definition needs (Linux).
QString alsaRepairMessage();
// The sentence of a repair needed because another account (uid) holds the
// name of the audio ring, so that the broker cannot start (Linux).
QString ringHeldMessage(qint64 uid);
// The package receipt; empty values when it is missing or unreadable.
Receipt readReceipt();
// Whether the audio system lists the virtual microphone's device.
bool deviceListed();
// Sets team to the code-signing team of the program or bundle at path
// (empty when it carries none); false when no signing information could be
// read at all.
bool signingTeam(const QString& path, QString& team);
// False for an empty version; else whether version, read as a dotted
// version number, is not below minimum (a missing segment is smaller).
bool versionAtLeast(const QString& version, const QString& minimum);

// ---------------------------------------------------------------------------
// Privileged installation and the install status file
//
// The tray has no administrator rights: osascript asks for them in the
// system's own prompt and runs the system installer on the package as root.
// Progress comes back only through the install status file at statusPath:
// the attempt's install token on the first line, then one event word a line
// ("authorized", the package's words, "package-complete" last).

// A new, not started process owned by parent that runs osascript with the
// installer script, the package path and installToken as the script's run
// arguments (never spliced into the script text), standard output and error
// merged; null when the bundle carries no package. Main thread.
QProcess* createInstallerProcess(QObject* parent, const QString& installToken);
// The status file's events, trimmed and non-empty, in file order; empty when
// the token is empty, the file is unreadable or its first line is not
// exactly installToken. A last line without its newline is still being
// written and is not returned yet. Any thread.
QStringList installerProgressEvents(const QString& installToken);

// The word the package writes into the status file when the ALSA device
// could not be defined (Linux), before it fails the installation.
inline const QString KAlsaDefinitionFailed = QStringLiteral("alsa-definition-failed");
// The sentence for an installation that failed at its ALSA step, from the
// attempt's events and the installer's output (whose "define-alsa-pcm: "
// line says why, the home folder shown as "~"); empty when the events do
// not say so.
QString alsaDefinitionFailure(const QStringList& events, const QString& installerOutput);

// The word the package writes into the status file when the audio broker
// did not start or did not answer, before it fails the installation.
inline const QString KAudioServiceFailed = QStringLiteral("audio-service-failed");
// The sentence for an installation that failed because the audio broker did
// not start: who holds its ring's name when another account does, else the
// broker's own line from the installer's output ("VyAudioBroker: ..."), else
// that it did not start; empty when the events do not say so.
QString audioServiceFailure(const QStringList& events, const QString& installerOutput);

// ---------------------------------------------------------------------------
// Diagnostic report

// One plain text on everything bearing on the virtual microphone: token is
// the installation attempt's (empty for none), since its start in seconds
// since the epoch, full adds the installer log, receipts, system log, audio
// hardware report, kernel extensions, integrity protection, busiest
// processes and disk. Never fails: each failure becomes text in its place.
// Blocks for as long as its commands take (the short form runs two, the full
// form ten): call it on a worker thread, which it may be; it touches no
// object of another thread.
QString diagnosticReport(const QString& token, qint64 since, bool full);

}  // namespace Tavro::MacAudioSupport
