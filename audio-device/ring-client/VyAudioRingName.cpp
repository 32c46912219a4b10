/*
 * Derives the ring's name from a uid and finds who holds it by reading the owner of its entry in
 * the shared-memory folder, without opening the object, so its mode doesn't matter.
 */
#include "audio-device/ring-client/VyAudioRingName.h"

#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/ipc/Ipc.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

// Where Linux keeps the objects of shm_open.
constexpr char KObjectFolder[] = "/dev/shm";

}  // namespace

std::string vyAudioRingName(uid_t owner) {
    return platform::ipc::sharedMemoryName(std::string(KVyAudioSharedName) + "." + std::to_string(owner));
}

std::string vyAudioRingName() {
    return vyAudioRingName(::geteuid());
}

std::optional<uid_t> vyAudioNameHolder(const std::string& name) {
    struct stat st {};
    // The name must bring its own leading slash. An empty one would examine the folder itself and
    // report that folder's owner.
    if (name.empty() || ::lstat((KObjectFolder + name).c_str(), &st) != 0 || st.st_uid == ::geteuid())
        return std::nullopt;
    return st.st_uid;
}

std::optional<uid_t> vyAudioRingHolder() {
    return vyAudioNameHolder(vyAudioRingName());
}

std::string vyAudioAccountText(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown uid also returns 0, but with found null; then only "uid N" remains.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        text += std::string(" (") + found->pw_name + ")";
    return text;
}

}  // namespace Tavro
