#pragma once
// Code-signing identities of running processes: what the broker asks the
// system's code-signing service.
//
// On Linux a process's signature is its executable (/proc/<pid>/exe) hashed
// with SHA-256 and looked up in an identity manifest, the world file
// "codesign.json":
//   { "identities": [ { "sha256": "<64 hex digits>",
//                       "identifier": "TavroServer",
//                       "team": "H4LVENW0RK",        // absent: unsigned build
//                       "anchor": false } ] }        // true: anchored to the
//                                                    // platform vendor
// A binary whose hash the manifest does not list (a modified one, say) has no
// identity. The manifest is trusted only when it is a regular file owned by
// our own uid or by root that no one else can write; otherwise every process
// has no identity.
//
// Threads: any. Each call reads the manifest afresh.

#include <optional>
#include <string>
#include <sys/types.h>

namespace platform::codesign {

constexpr const char* KManifestFile = "codesign.json";

struct Identity {
    std::string identifier;
    std::optional<std::string> team;  // none for an unsigned build
    bool anchor = false;              // satisfies the vendor anchor requirement
};

enum class Key { Identifier, TeamIdentifier };

// The identity of the running process pid, after a strict check that its
// executable still hashes to a manifest entry; none on any failure.
std::optional<Identity> identityOf(pid_t pid, std::string* error = nullptr);
// One value of that identity: the signing identifier, or the team
// identifier (none for an unsigned build).
std::optional<std::string> signingValue(pid_t pid, Key key);
// Whether pid's code, found again, satisfies the vendor anchor requirement.
bool satisfiesAnchor(pid_t pid);

// Static code statuses, as the code-signing service reports them.
constexpr int KStaticCodeNotFound = -67068;  // no code object for the path
constexpr int KUnsigned = -67062;            // code without a signature

// The signature of the code in the file at path as read from disk (a
// bundle's code is its main executable, which the caller names): 0 with
// *identity set when the manifest lists the file's SHA-256; KUnsigned when
// the file can be read but the manifest does not list it (or cannot be
// trusted); KStaticCodeNotFound when the file cannot be read.
int staticIdentity(const std::string& path, Identity* identity);

// The lower-case hex SHA-256 of a file's contents, or empty on failure.
std::string fileDigest(const std::string& path, std::string* error = nullptr);

}  // namespace platform::codesign
