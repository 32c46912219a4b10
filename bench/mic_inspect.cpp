// The microphone package inspection and the diagnostic report, timed in a
// world of the bench's own with a complete installation under its system
// root and the real audio broker: inspect() with the broker answering,
// refusing (the bench unknown to the identity manifest) and absent; then the
// short and the full report (the tools answer through the stand-in folder,
// or show as could-not-start when it is empty).
//
// Prints microseconds per call (median, 90th percentile, max) per case.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/sys/SystemRoot.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/tray/mic-install/MicRoot.h"
#include "tray/mic-install/MacAudioSupport.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Tavro;

constexpr const char* KBroker = VY_AUDIO_BROKER_PATH;

struct Figures {
    double median = 0;
    double p90 = 0;
    double max = 0;
};

template <typename Call>
Figures timeCalls(int count, Call&& call) {
    std::vector<double> us;
    us.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        QElapsedTimer clock;
        clock.start();
        call();
        us.push_back(double(clock.nsecsElapsed()) / 1000.0);
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 9 / 10)], us.back()};
}

void print(const char* name, int count, const Figures& f, const std::string& note) {
    std::printf("%-28s %5d calls  median %10.1f us  p90 %10.1f us  max %10.1f us  %s\n", name, count,
                f.median, f.p90, f.max, note.c_str());
}

std::string stateNote(int state, int expected) {
    return "state " + std::to_string(state) + (state == expected ? "" : " (UNEXPECTED)");
}

void layOutInstallation() {
    testing::writeDriver("26.11.17", "26.11.17.2", "plug-in code");
    const QString broker = testing::rootFile(MacAudioSupport::brokerPath);
    QDir().mkpath(QFileInfo(broker).absolutePath());
    QFile::copy(KBroker, broker);
    testing::writeDaemonPlist();
    testing::writeReceipt("26.11.17", "<key>InstallDate</key><date>2026-01-02T03:04:05Z</date>\n");
    testing::listDevice();
}

}  // namespace

int main() {
    testing::BrokerWorld world("bench-mic-inspect");
    layOutInstallation();
    const std::string team = testing::KTeam;
    const std::vector<testing::ManifestEntry> admitted{
        {KBroker, "com.halvenworks.tavro.audio-broker", team},
        {"/proc/self/exe", "com.halvenworks.Tavro.bench", team},
        {testing::rootFile(MacAudioSupport::driverPath + "/Contents/MacOS/TavroRemoteMic").toStdString(),
         "com.halvenworks.tavro.remote-mic.driver", team},
    };
    world.writeManifest(admitted);
    auto broker = std::make_unique<testing::ChildProgram>(std::vector<std::string>{KBroker});
    if (!testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5))) {
        std::fprintf(stderr, "the broker did not start\n");
        return 1;
    }
    const auto stateOf = [] { return int(MacAudioSupport::inspect().state); };
    // The bench carries no package beside it: a broker that does not answer
    // reads as NotPackaged (5) rather than Repair.
    std::printf("inspect() over a complete installation\n");
    int state = stateOf();
    print("inspect, broker answering", 300, timeCalls(300, stateOf), stateNote(state, 0));

    world.writeManifest({admitted[0], admitted[2]});
    state = stateOf();
    print("inspect, broker refusing", 300, timeCalls(300, stateOf), stateNote(state, 5));

    broker.reset();
    state = stateOf();
    print("inspect, broker absent", 300, timeCalls(300, stateOf), stateNote(state, 5));

    world.writeManifest(admitted);
    broker = std::make_unique<testing::ChildProgram>(std::vector<std::string>{KBroker});
    testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5));
    const qint64 since = QDateTime::currentSecsSinceEpoch();
    const QString token = QStringLiteral("0b6c1f1e-7d55-4d8e-9a43-2f1e6d0c9b11");
    std::printf("diagnosticReport (stand-in tools from %s)\n", platform::sys::toolFolder().c_str());
    qsizetype size = 0;
    print("report, short form", 20,
          timeCalls(20, [&] { size = MacAudioSupport::diagnosticReport(token, since, false).size(); }), "");
    std::printf("%-28s %lld characters\n", "", (long long)size);
    print("report, full form", 5,
          timeCalls(5, [&] { size = MacAudioSupport::diagnosticReport(token, since, true).size(); }), "");
    std::printf("%-28s %lld characters\n", "", (long long)size);
    return 0;
}
