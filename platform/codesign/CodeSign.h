#pragma once
// Code-signing identities of running processes and of code on disk: what the
// broker, the package inspection and the diagnostic report ask the system's
// code-signing service.
//
// On Linux a signature names a file by the SHA-256 of its contents. Two
// places record signatures:
//
// - The build's signatures, kept with the code the way a signed bundle keeps
//   its signature: "_CodeSignature/signature.json" in the folder of a program
//   or in the folder above it (a bundle's Contents, for Contents/MacOS/X),
//   listing each file by its path relative to that folder:
//     { "identities": [ { "path": "MacOS/Tavro",
//                         "sha256": "<64 hex digits>",
//                         "identifier": "com.halvenworks.Tavro",
//                         "team": "H4LVENW0RK",     // absent: unsigned build
//                         "anchor": false } ] }     // true: anchored to the
//                                                   // platform vendor
//   The nearest such file decides: code it does not list is unsigned, and
//   code it lists whose contents hash to something else was changed after
//   signing and has no identity. Copying a bundle keeps its signature.
// - The identity manifest, the world file "codesign.json", the same entries
//   without "path": any file whose hash it lists has that identity, wherever
//   it lies. Tests describe identities the build does not make there; it is
//   asked first.
//
// An entry of either may also carry "stamp": the file's stamp (see
// fileStamp) when its SHA-256 was taken. A file whose stamp is exactly that
// one still holds those contents (any change to a file moves its change
// time, which no program can set back), so its digest is taken from the
// entry and the file is not read: the check of a large program costs no
// more than reading its signature. A file with another stamp (changed,
// touched, or a copy: a new inode) is read and hashed as ever, so a file
// changed after signing still has no identity.
//
// A signature file or manifest is trusted only when it is a regular file
// owned by our own uid or by root that no one else can write; one we cannot
// trust is ignored.
//
// A file hashed here has its digest kept by its stamp, for the next check
// of the same file, when its last change had settled (see fileStamp) before
// the first byte was read and its stamp did not move while it was read.
//
// Threads: any. Each call reads the signature files and the manifest afresh;
// file digests are kept by the file's stamp.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform::codesign {

constexpr const char* KManifestFile = "codesign.json";
// The build's signature file, relative to the folder whose code it signs.
constexpr const char* KSignatureFile = "_CodeSignature/signature.json";

struct Identity {
    std::string identifier;
    std::optional<std::string> team;  // none for an unsigned build
    bool anchor = false;              // satisfies the vendor anchor requirement
};

enum class Key { Identifier, TeamIdentifier };

// The identity of the running process pid, after a strict check that its
// executable still hashes to a manifest entry or to its signature; none on
// any failure. Waits up to KSettleMs first when the executable changed just
// now (see CodeCheck).
std::optional<Identity> identityOf(pid_t pid, std::string* error = nullptr);
// The same check in steps, for a caller that serves others meanwhile: the
// code the process pid runs is opened at construction (the file it runs,
// whatever lies at its path later) and its digest taken at once when it is
// known for the file's stamp; otherwise advance() hashes the file a piece
// at a time. A file whose last change has not settled yet (a copy made just
// now) is read only once it has, at most KSettleMs later, so that its
// digest is kept for its stamp: a caller that asks again, then or later,
// finds it without the file being hashed again. Threads: one at a time.
class CodeCheck {
public:
    explicit CodeCheck(pid_t pid);
    ~CodeCheck();
    CodeCheck(const CodeCheck&) = delete;
    CodeCheck& operator=(const CodeCheck&) = delete;

    // Hashes up to bytes more of the code; true once its digest is there or
    // the check has failed (nothing more to do). While the file's last
    // change settles it reads nothing and returns false.
    bool advance(size_t bytes);
    // How long advance() has nothing to do, in milliseconds: until the
    // file's last change has settled; 0 when it can go on at once.
    int waitMs() const;
    // Advances to the end, sleeping while the file's last change settles.
    void finish();
    // Once advance() has returned true: the identity as identityOf gives it.
    std::optional<Identity> identity(std::string* error = nullptr) const;

private:
    struct State;
    std::unique_ptr<State> mState;
};

// One value of that identity: the signing identifier, or the team
// identifier (none for an unsigned build).
std::optional<std::string> signingValue(pid_t pid, Key key);
// Whether pid's code, found again, satisfies the vendor anchor requirement.
bool satisfiesAnchor(pid_t pid);

// Static code statuses, as the code-signing service reports them.
constexpr int KStaticCodeNotFound = -67068;  // no code object for the path
constexpr int KUnsigned = -67062;            // code without a signature
constexpr int KSignatureFailed = -67061;     // code changed after it was signed

// The signature of the code in the file at path as read from disk (a
// bundle's code is its main executable, which the caller names): 0 with
// *identity set when the manifest or the file's signature lists its SHA-256;
// KSignatureFailed when its signature lists the file with another hash
// (*identity then holds what the signature records, as signing information
// reads it, but the code is not valid); KUnsigned when the file can be read
// but nothing signs it; KStaticCodeNotFound when the file cannot be read.
int staticIdentity(const std::string& path, Identity* identity);

// The lower-case hex SHA-256 of a file's contents, or empty on failure.
std::string fileDigest(const std::string& path, std::string* error = nullptr);

// A file's stamp: "device:inode:size:mtime:ctime", decimal, each time as
// seconds, a dot and nine digits of nanoseconds (what `stat -c
// '%d:%i:%s:%.9Y:%.9Z'` prints). Empty when the file cannot be examined or
// was changed within the last KSettleMs: a change in the same tick of the
// file system's clock might not move the change time, so only a stamp whose
// change time has settled vouches for the contents.
std::string fileStamp(const std::string& path);
constexpr int KSettleMs = 100;

}  // namespace platform::codesign
