#pragma once
// Files of the microphone package laid out under the simulated system root
// of the test's own world, as the package would install them.

#include "audio-device/package/alsa-definition/AlsaDefinition.h"
#include "platform/audio/AudioSim.h"
#include "platform/sys/SystemRoot.h"
#include "platform/world/World.h"
#include "tray/mic-install/MacAudioSupport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>

namespace Tavro::testing {

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// path under the simulated root.
inline QString rootFile(const QString& absolute) {
    return MacAudioSupport::systemFile(absolute);
}

inline QByteArray plist(const QByteArray& dictBody) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dictBody + "</dict>\n</plist>\n";
}

inline QByteArray keyString(const char* key, const QByteArray& value) {
    return QByteArray("<key>") + key + "</key><string>" + value + "</string>\n";
}

// The plug-in bundle with its Info.plist and the code file
// Contents/MacOS/TavroRemoteMic holding code.
inline void writeDriver(const QByteArray& shortVersion, const QByteArray& bundleVersion,
                        const QByteArray& code) {
    const QString driver = rootFile(MacAudioSupport::driverPath);
    writeFile(driver + "/Contents/Info.plist",
              plist(keyString("CFBundleIdentifier", "com.halvenworks.tavro.remote-mic.driver") +
                    keyString("CFBundleExecutable", "TavroRemoteMic") +
                    keyString("CFBundleShortVersionString", shortVersion) +
                    keyString("CFBundleVersion", bundleVersion)));
    writeFile(driver + "/Contents/MacOS/TavroRemoteMic", code);
}

inline void writeDaemonPlist() {
    writeFile(rootFile(MacAudioSupport::daemonPlistPath),
              plist(keyString("Label", "com.halvenworks.tavro.audio") +
                    keyString("Program", "/Library/Application Support/Orvane Mirror/VyAudioBroker")));
}

// dateOrTime: the whole <key>…</key><value> text for the install time.
inline void writeReceipt(const QByteArray& version, const QByteArray& installTime) {
    writeFile(rootFile(MacAudioSupport::receiptPath),
              plist(keyString("PackageIdentifier", "com.halvenworks.tavro.remote-mic") +
                    keyString("PackageVersion", version) + installTime));
}

// The audio system lists the virtual microphone's device (as the plug-in
// host would while it runs).
inline void listDevice() {
    platform::audio::sim::update([](platform::world::Json& world) {
        platform::world::Json device = platform::world::Json::object();
        device.set("id", 50);
        device.set("uid", "com.halvenworks.tavro.remote-mic");
        device.set("name", "Orvane Microphone");
        device.set("transport", "virtual");
        device.set("inputChannels", 1);
        platform::world::Json list = platform::world::Json::array();
        list.push(device);
        world.set("devices", list);
    });
}

// The person's ALSA ($HOME and $XDG_CONFIG_HOME, which must be the test's
// own) knows "orvane" as the installation in the test's world defines it;
// with server given, naming that audio server (another world's) instead.
inline bool defineAlsa(const std::string& server = {}) {
    alsa::Target target;
    std::string error;
    if (!alsa::thisInstallation(&target, &error)) return false;
    if (!server.empty())
        target.block = alsa::definitionBlock("/elsewhere/libasound_module_pcm_orvane.so", server);
    return alsa::defineForUser(target.home, target.xdgConfig, target.block, &error) != alsa::Outcome::Failed;
}

// The audio server stand-in hosts the installed plug-in's device.
inline bool deviceHosted() {
    platform::world::Json audio;
    platform::world::read("audio.json", &audio);
    for (const platform::world::Json& device : audio["plugInDevices"].items())
        if (device["uid"].toString() == "com.halvenworks.tavro.remote-mic")
            for (const platform::world::Json& pid : device["hosts"].items())
                if (pid.toInt() > 0 && ::kill(pid_t(pid.toInt()), 0) == 0) return true;
    return false;
}

// The launchctl stand-in's exit status (-1 when it did not finish in time),
// its output in *output.
inline int launchctl(const QStringList& arguments, QString* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromStdString(platform::sys::toolPath("/bin/launchctl")), arguments);
    if (!process.waitForFinished(15000)) return -1;
    if (output) *output = QString::fromUtf8(process.readAll());
    return process.exitCode();
}

}  // namespace Tavro::testing
