#pragma once
// A simulated Mac for the default-input tests: a world folder of the test's
// own with a built-in and a USB microphone, speakers and (unless asked not
// to) the virtual microphone; the USB microphone is the default input and
// the person's Dictation microphone. HOME is the test process's own, so the
// journal lands there; it is removed with the world.

#include "audio-device/default-input/DefaultInputDevices.h"
#include "audio-device/default-input/MacDictationInput.h"
#include "platform/audio/AudioSim.h"
#include "platform/audio/Hal.h"
#include "platform/sys/Preferences.h"
#include "platform/world/Json.h"
#include "tests/platform/OwnWorld.h"
#include "tests/support/ProcessHome.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {

using platform::world::Json;

constexpr uint32_t KSpeakers = 40;
constexpr uint32_t KBuiltInMic = 41;
constexpr uint32_t KUsbMic = 42;
constexpr uint32_t KVirtualMic = 50;
constexpr const char* KUsbMicUid = "USBMic";

struct Device {
    uint32_t id;
    std::string uid;
    std::string transport;
    int inputChannels;
};

inline Json deviceJson(const Device& d) {
    Json j = Json::object();
    j.set("id", long(d.id));
    j.set("uid", d.uid);
    j.set("name", d.uid);
    j.set("transport", d.transport);
    j.set("inputChannels", d.inputChannels);
    return j;
}

inline std::vector<Device> standardDevices(bool withVirtualMic = true) {
    std::vector<Device> all = {{KSpeakers, "BuiltInSpeakerDevice", "builtin", 0},
                               {KBuiltInMic, "BuiltInMicrophoneDevice", "builtin", 1},
                               {KUsbMic, KUsbMicUid, "usb", 1}};
    if (withVirtualMic) all.push_back({KVirtualMic, KVirtualMicUid, "virtual", 1});
    return all;
}

// The person's Dictation microphone before any claim.
inline MacDictationInput::Selection usbDictation() {
    MacDictationInput::Selection s;
    s.valid = s.identifierPresent = s.namePresent = true;
    s.identifier = KUsbMicUid;
    s.name = "USB Mic";
    return s;
}

class DefaultInputWorld {
public:
    DefaultInputWorld() : mWorld("tavro-dfin-world") {
        processHome("tavro-dfin-home");
        setDevices(standardDevices(), KUsbMic);
        MacDictationInput().apply(usbDictation());
    }
    ~DefaultInputWorld() { std::remove(journalPath().c_str()); }

    bool ok() const { return mWorld.ok(); }
    const std::string& folder() const { return mWorld.path(); }

    static void setDevices(const std::vector<Device>& devices, uint32_t defaultInput) {
        Json world = Json::object();
        Json list = Json::array();
        for (const Device& d : devices)
            list.push(deviceJson(d));
        world.set("devices", list);
        world.set("defaultOutput", long(KSpeakers));
        world.set("defaultInput", long(defaultInput));
        platform::audio::sim::write(world);
    }
    // Injects a status for the default input's "read" or "set".
    static void failDefaultInput(const char* call, int32_t status) {
        platform::audio::sim::update([&](Json& w) {
            Json fail = w["defaultInputFail"];
            fail.set(call, status);
            w.set("defaultInputFail", fail);
        });
    }
    static uint32_t defaultInput() {
        platform::audio::ObjectId id = 0;
        platform::audio::defaultInputDevice(&id);
        return id;
    }
    static MacDictationInput::Selection dictation() { return MacDictationInput().selection(); }

    static bool journalExists() { return ::access(journalPath().c_str(), F_OK) == 0; }
    static std::string journalText() {
        std::ifstream in(journalPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Writes a journal as another process would have left it.
    static void writeJournal(const Json& journal) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(journalPath()).parent_path(), ignored);
        std::ofstream(journalPath(), std::ios::binary | std::ios::trunc) << journal.dump();
    }
    // A version 2 journal of an unfinished claim by pid.
    static Json claimJournal(int64_t pid, const std::string& previousUID) {
        const MacDictationInput::Selection d = usbDictation();
        Json previous = Json::object();
        previous.set("identifier", d.identifier);
        previous.set("identifierPresent", true);
        previous.set("name", d.name);
        previous.set("namePresent", true);
        previous.set("valid", true);
        Json j = Json::object();
        j.set("claimed", true);
        j.set("deviceUID", KVirtualMicUid);
        j.set("dictationClaimed", true);
        j.set("pid", long(pid));
        j.set("policy", 0);
        j.set("previousDictation", previous);
        j.set("previousUID", previousUID);
        j.set("version", 2);
        return j;
    }
    // The id of a process that has ended (reaped, so no longer alive).
    static pid_t deadPid() {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        int status = 0;
        ::waitpid(child, &status, 0);
        return child;
    }

private:
    tavro_test::OwnWorld mWorld;
};

}  // namespace Tavro::testing
