#pragma once
// User preferences as the preferences services keep them (current user, any
// host), and distributed notifications.
//
// On Linux each preferences domain is one JSON object in the simulated
// world, <sim dir>/preferences/<domain>.json, whose members are the keys
// with their typed values (a string, number, boolean, array or object as
// written, so a number stored where a string is expected stays reachable).
// A value set in this process is seen by this process at once and written
// to the file by synchronizePreferences; a failed synchronise drops this
// process's unwritten changes of that domain, as the preferences daemon
// refusing them would. The failure is injected through
// <sim dir>/preferences.json: {"failSynchronize": true} for every domain,
// or a list of domain names.
//
// Posted distributed notifications are appended, one JSON object a line,
// to <sim dir>/notifications.log ({"deliverImmediately": false, "name": ...,
// "object": null, "pid": ..., "userInfo": null}), which tests read.
//
// A domain must be a plain file name: not empty, no '/', not "." or "..";
// any other domain reads as empty and cannot be written.
//
// Threads: any.

#include "platform/world/Json.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::sys {

// The key's value in domain; null when the key is absent.
world::Json copyPreference(std::string_view key, std::string_view domain);
// Sets the key's value for this process (null removes the key); false for a
// domain that cannot be used.
bool setPreference(std::string_view key, const world::Json& value, std::string_view domain);
// Writes this process's changes of domain and reads it afresh; false when
// that fails (the changes are then dropped).
bool synchronizePreferences(std::string_view domain);

// Posts a distributed notification with no user information. object may be
// empty for none.
void postDistributedNotification(std::string_view name, std::string_view object, bool deliverImmediately);

namespace sim {

constexpr const char* KPreferencesFolder = "preferences";
constexpr const char* KPreferencesControlFile = "preferences.json";
constexpr const char* KNotificationLog = "notifications.log";

// The domain's file in the world ("" for a domain that cannot be used).
std::string preferencesPath(std::string_view domain);
// Makes every synchronise fail (or succeed again).
bool setSynchronizeFails(bool fails);
// The notifications posted so far, oldest first (every process's).
std::vector<world::Json> postedNotifications();

}  // namespace sim
}  // namespace platform::sys
