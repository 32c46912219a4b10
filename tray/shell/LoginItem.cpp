/*
 * Makes the tray start at login, in one of two ways. If the app bundle carries an agent plist,
 * setEnabled() registers it through the platform's service calls; otherwise enableFallback()
 * writes a plist into the user's own LaunchAgents folder and loads it with launchctl. A successful
 * registration stores the app's path, and revalidate() compares that with the present path to
 * notice that the app has moved. agentLabel() feeds the file names, the launchctl target and the
 * plist's Label, which must agree for launchd to find the same job.
 */
#include "tray/shell/LoginItem.h"

#include "platform/shell/Process.h"
#include "platform/shell/Shell.h"
#include "tray/shell/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <iostream>
#include <unistd.h>

namespace LoginItem {
namespace {

constexpr const char* KDefaultIdentifier = "com.halvenworks.Tavro";

QString bundleIdentifier() {
    const std::string id = platform::shell::mainBundle().identifier;
    // A program run outside a bundle has no identifier; the default keeps the label and the file
    // names built from it complete.
    return id.empty() ? QString::fromLatin1(KDefaultIdentifier) : QString::fromStdString(id);
}

QString agentFileName() {
    return agentLabel() + QStringLiteral(".plist");
}

QString bundleAgentPath() {
    return currentAppPath() + QStringLiteral("/Contents/Library/LaunchAgents/") + agentFileName();
}

QString serviceTarget() {
    // For uid 501 and the default identifier this is "gui/501/com.halvenworks.Tavro.LoginAgent":
    // the user's graphical session, then the job in it.
    return QStringLiteral("gui/%1/%2").arg(qulonglong(::getuid())).arg(agentLabel());
}

// launchctl by its absolute path; success is exit code 0 within the wait.
bool runLaunchctl(const QStringList& arguments) {
    QProcess launchctl;
    launchctl.start(QString::fromStdString(platform::shell::launchctlPath()), arguments);
    if (!launchctl.waitForStarted(KLaunchctlWaitMs)) return false;
    if (!launchctl.waitForFinished(KLaunchctlWaitMs)) {
        // A launchctl that overruns is killed and given one more second to end, so that the
        // QProcess is not destroyed while its child still runs.
        launchctl.kill();
        launchctl.waitForFinished(1000);
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    return launchctl.exitStatus() == QProcess::NormalExit && launchctl.exitCode() == 0;
}

// An empty path records that nothing is registered.
void recordPath(const QString& path) {
    Settings& settings = Settings::instance();
    settings.storeString("launch/registeredPath", settings.launchRegisteredPath, path);
}

void reportFailure(const char* operation, const platform::shell::ServiceError& error) {
    std::cerr << "[login] " << operation
              << " failed: " << (error.present ? error.description : std::string("unknown error"))
              << std::endl;
}

bool enableFallback(bool on) {
    if (!on) {
        // The result is ignored, as bootout also fails when the job is not loaded, which is the
        // state wanted here.
        runLaunchctl({QStringLiteral("bootout"), serviceTarget()});
        QFile::remove(fallbackPlistPath());
        recordPath(QString());
        return true;
    }
    const QString executable = QString::fromStdString(platform::shell::mainBundle().executable);
    // Without an executable the plist would start nothing, so this gives up before touching the
    // file or the loaded job.
    if (executable.isEmpty()) return false;
    QDir().mkpath(QFileInfo(fallbackPlistPath()).absolutePath());
    QFile file(fallbackPlistPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    file.write(agentPlist(agentLabel(), executable).toUtf8());
    file.close();
    // launchd refuses to bootstrap a label that is already loaded, so an earlier job is taken out
    // first. On a first registration there is none and the failure does not matter.
    runLaunchctl({QStringLiteral("bootout"), serviceTarget()});
    if (!runLaunchctl({QStringLiteral("bootstrap"), QStringLiteral("gui/%1").arg(qulonglong(::getuid())),
                       fallbackPlistPath()})) {
        std::cerr << "[login] launchctl bootstrap failed" << std::endl;
        return false;
    }
    // Stored only after launchd took the job, so a failed attempt leaves the earlier record as it
    // was.
    recordPath(currentAppPath());
    return true;
}

}  // namespace

QString agentLabel() {
    return bundleIdentifier() + QStringLiteral(".LoginAgent");
}

QString fallbackPlistPath() {
    return QDir::homePath() + QStringLiteral("/Library/LaunchAgents/") + agentFileName();
}

// Both values are escaped, since a path may hold characters such as an ampersand that would break
// the XML. The two-argument arg() fills both places in one pass, so a "%2" within the label is not
// replaced in turn. The "--login" argument is what lets the started tray know that it was launched
// at login.
QString agentPlist(const QString& label, const QString& executable) {
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n"
               "<dict>\n"
               "\t<key>Label</key><string>%1</string>\n"
               "\t<key>ProgramArguments</key>\n"
               "\t<array>\n"
               "\t\t<string>%2</string>\n"
               "\t\t<string>--login</string>\n"
               "\t</array>\n"
               "\t<key>RunAtLoad</key><true/>\n"
               "\t<key>KeepAlive</key><false/>\n"
               "\t<key>LimitLoadToSessionType</key><string>Aqua</string>\n"
               "\t<key>ProcessType</key><string>Interactive</string>\n"
               "</dict>\n"
               "</plist>\n")
        .arg(label.toHtmlEscaped(), executable.toHtmlEscaped());
}

bool supported() {
    // What counts is whether the plist lies in the bundle, so a copy run from outside a bundle
    // takes the fallback.
    return QFileInfo::exists(bundleAgentPath());
}

int status() {
    if (!supported()) {
        std::cerr << "[login] no agent plist in the bundle at " << bundleAgentPath().toStdString()
                  << std::endl;
        return Unsupported;
    }
    switch (platform::shell::serviceStatus(agentFileName().toStdString())) {
        case platform::shell::ServiceStatus::Enabled:
            return Enabled;
        case platform::shell::ServiceStatus::RequiresApproval:
            return RequiresApproval;
        // Every other answer of the service call is reported as not registered, which makes
        // revalidate() try again.
        default:
            return NotRegistered;
    }
}

const char* statusName(int value) {
    switch (value) {
        case Unsupported:
            return "unsupported";
        case NotRegistered:
            return "not-registered";
        case Enabled:
            return "enabled";
        case RequiresApproval:
            return "requires-approval";
        case Failed:
            return "failed";
        default:
            return "unknown";
    }
}

bool setEnabled(bool on) {
    if (!supported()) return enableFallback(on);
    const std::string name = agentFileName().toStdString();
    platform::shell::ServiceError error;
    if (on) {
        // A registration that fails without an error object is still a
        // failure: nothing was registered.
        if (!platform::shell::registerService(name, &error)) {
            reportFailure("register", error);
            return false;
        }
        recordPath(currentAppPath());
        return true;
    }
    if (!platform::shell::unregisterService(name, &error)) {
        // There was nothing to unregister, so the login item is already off and the call counts as
        // a success.
        if (error.present && error.code == platform::shell::KServiceErrorNotFound) return true;
        reportFailure("unregister", error);
        return false;
    }
    recordPath(QString());
    return true;
}

QString currentAppPath() {
    return QString::fromStdString(platform::shell::mainBundle().path);
}

void revalidate() {
    Settings& settings = Settings::instance();
    if (!settings.launchAtLogin) return;
    const QString path = currentAppPath();
    const int now = status();
    // If the app was registered at one path and now runs from another, the status can still be
    // Enabled while the stored path differs, and registering again records the new one.
    // NotRegistered is repaired whatever the path; RequiresApproval and Unsupported are left
    // alone.
    if ((now == Enabled && settings.launchRegisteredPath != path) || now == NotRegistered) {
        std::cout << "[login] re-registering login item for " << path.toStdString() << std::endl;
        setEnabled(true);
    }
}

void openSystemSettings() {
    platform::shell::openLoginItemsSettings();
}

int runCommand(const QString& command) {
    Settings& settings = Settings::instance();
    if (command == QLatin1String("on") || command == QLatin1String("off")) {
        const bool on = command == QLatin1String("on");
        // The wish is stored before the system is asked. If the system refuses, the command
        // returns 1 but the setting stays changed.
        settings.setLaunchAtLogin(on);
        if (!setEnabled(on)) {
            std::cerr << "[login] the system refused to turn the login item " << command.toStdString()
                      << std::endl;
            return 1;
        }
    } else if (command != QLatin1String("status")) {
        std::cerr << "[login] unknown --login-item command: " << command.toStdString() << std::endl;
        return 2;
    }
    // The status is asked afresh after the change, so it may differ from the intent: "on" can
    // print status=requires-approval with intent=on and still return 0. An unknown command has
    // already returned 2.
    std::cout << "LOGIN_ITEM status=" << statusName(status())
              << " intent=" << (settings.launchAtLogin ? "on" : "off")
              << " path=" << currentAppPath().toStdString() << std::endl;
    return 0;
}

}  // namespace LoginItem
