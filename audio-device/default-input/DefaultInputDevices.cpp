/*
 * Looks up audio devices through the platform layer and reads the default-input journal, keeping
 * no state between calls. Device ID 0 stands for no device, and a failed query collapses to 0,
 * false or an empty value, so callers get no separate error code. Both the lookup by UID and the
 * choice of a substitute go through uid(), so they see the same, possibly shortened, text.
 */
#include "audio-device/default-input/DefaultInputDevices.h"

#include "platform/audio/Hal.h"

#include <QDir>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace Tavro {
namespace {

namespace pa = platform::audio;

constexpr size_t KMaxUidBytes = 511;

}  // namespace

uint32_t findUID(const std::string& wanted) {
    if (wanted.empty()) return 0;
    std::vector<pa::ObjectId> all;
    if (pa::devices(&all) != pa::KNoError) return 0;
    for (pa::ObjectId id : all)
        if (uid(id) == wanted) return id;
    return 0;
}

bool hasInput(uint32_t device) {
    std::vector<uint32_t> channels;
    if (pa::streamConfiguration(device, pa::Scope::Input, &channels) != pa::KNoError) return false;
    return std::any_of(channels.begin(), channels.end(), [](uint32_t c) { return c > 0; });
}

std::string uid(uint32_t device) {
    std::string out;
    if (device == 0 || pa::deviceUid(device, &out) != pa::KNoError) return {};
    // A longer UID is cut rather than refused. findUID compares against this cut form, so a UID
    // saved from here still finds its device, while a wanted text over 511 bytes matches nothing.
    if (out.size() > KMaxUidBytes) out.resize(KMaxUidBytes);
    return out;
}

uint32_t fallbackInput(uint32_t excluded) {
    std::vector<pa::ObjectId> all;
    if (pa::devices(&all) != pa::KNoError) return 0;
    std::vector<std::pair<std::string, uint32_t>> inputs;
    for (pa::ObjectId id : all)
        if (id != excluded && hasInput(id)) inputs.emplace_back(uid(id), id);
    // Sorting makes the choice independent of device-list order. With inputs "a" (USB) and "b"
    // (built-in) the loop returns "b"; without a built-in one, "a" is taken as the front.
    std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, id] : inputs) {
        uint32_t transport = 0;
        if (pa::transportType(id, &transport) == pa::KNoError && transport == pa::KTransportBuiltIn)
            return id;
    }
    return inputs.empty() ? 0 : inputs.front().second;
}

uint32_t currentDefaultInput() {
    pa::ObjectId device = 0;
    return pa::defaultInputDevice(&device) == pa::KNoError ? device : 0;
}

bool setDefault(uint32_t device) {
    return pa::setDefaultInputDevice(device) == pa::KNoError;
}

std::string journalPath() {
    return QDir::homePath().toStdString() +
           "/Library/Application Support/Orvane Mirror/remote-mic-default.json";
}

platform::world::Json journalObject() {
    std::ifstream in(journalPath(), std::ios::binary);
    platform::world::Json value;
    // A missing file and malformed text both fall through to the empty object, which callers
    // recognise by its having no members.
    if (in) {
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (platform::world::Json::parse(text, &value) && value.isObject()) return value;
    }
    return platform::world::Json::object();
}

MacDictationInput::Selection dictationSelection(const platform::world::Json& value) {
    MacDictationInput::Selection s;
    if (!value.isObject()) return s;
    s.valid = value["valid"].toBool();
    s.identifierPresent = value["identifierPresent"].toBool();
    s.identifier = value["identifier"].toString();
    s.namePresent = value["namePresent"].toBool();
    s.name = value["name"].toString();
    return s;
}

}  // namespace Tavro
