#include "platform/codesign/CodeSign.h"

#include "platform/world/Json.h"
#include "platform/world/World.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform::codesign {
namespace {

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// SHA-256 fed a piece at a time.
class Sha256 {
public:
    Sha256() : mCtx(EVP_MD_CTX_new()) {
        if (mCtx && EVP_DigestInit_ex(mCtx, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(mCtx);
            mCtx = nullptr;
        }
    }
    ~Sha256() { EVP_MD_CTX_free(mCtx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool ok() const { return mCtx != nullptr; }
    void add(const void* data, size_t size) { EVP_DigestUpdate(mCtx, data, size); }
    // The lower-case hex digest of everything added.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(mCtx, md, &length);
        static const char KHex[] = "0123456789abcdef";
        std::string out;
        out.reserve(length * 2);
        for (unsigned i = 0; i < length; ++i) {
            out.push_back(KHex[md[i] >> 4]);
            out.push_back(KHex[md[i] & 15]);
        }
        return out;
    }

private:
    EVP_MD_CTX* mCtx;
};

constexpr size_t KReadBytes = size_t(1) << 16;

// Reads up to limit more bytes of fd into sha: 1 at its end, 0 with more to
// read, -1 on a read error (*error says why).
int hashMore(int fd, Sha256& sha, size_t limit, std::string* error) {
    unsigned char buffer[KReadBytes];
    size_t done = 0;
    while (done < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), limit - done));
        if (n == 0) return 1;
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, std::string("read: ") + std::strerror(errno));
            return -1;
        }
        sha.add(buffer, size_t(n));
        done += size_t(n);
    }
    return 0;
}

std::string digestOfDescriptor(int fd, std::string* error) {
    Sha256 sha;
    if (!sha.ok()) {
        setError(error, "sha256: cannot start");
        return {};
    }
    int status = 0;
    while ((status = hashMore(fd, sha, SIZE_MAX, error)) == 0) {
    }
    return status == 1 ? sha.hex() : std::string();
}

// Reads a manifest or signature file when we may trust it: a regular file,
// not a link, owned by us or root and writable by no one else. *absent tells
// a missing file from one that failed.
bool readTrusted(const std::string& path, world::Json* out, bool* absent, std::string* error) {
    *absent = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *absent = errno == ENOENT || errno == ENOTDIR;
        setError(error, "open " + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                   (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 0022) == 0;
    if (!trusted) {
        ::close(fd);
        setError(error, path + ": not owned by us or root, or writable by others");
        return false;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, "read " + path + ": " + std::strerror(errno));
            ::close(fd);
            return false;
        }
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    std::string parseError;
    if (!world::Json::parse(text, out, &parseError)) {
        setError(error, path + ": " + parseError);
        return false;
    }
    return true;
}

void fillIdentity(const world::Json& entry, Identity* identity) {
    if (!identity) return;
    identity->identifier = entry["identifier"].toString();
    identity->team.reset();
    if (entry["team"].isString() && !entry["team"].toString().empty())
        identity->team = entry["team"].toString();
    identity->anchor = entry["anchor"].toBool(false);
}

// The manifest's identity for code of that digest: true when it lists it.
bool manifestIdentity(const std::string& digest, Identity* identity, std::string* error) {
    world::Json manifest;
    bool absent = false;
    if (!readTrusted(world::path(KManifestFile), &manifest, &absent, error)) return false;
    for (const world::Json& entry : manifest["identities"].items()) {
        if (entry["sha256"].toString() != digest || entry["identifier"].toString().empty()) continue;
        fillIdentity(entry, identity);
        return true;
    }
    setError(error, "the manifest does not list the code");
    return false;
}

// How far above its file a signature may lie: beside a program, or in a
// bundle's Contents for Contents/MacOS/<program>.
constexpr int KSignatureLevels = 2;

// The entry of the nearest signature of the code file at path (absolute,
// links resolved) that lists it: 0 with *entry set, else KUnsigned.
int signatureEntry(const std::string& path, world::Json* entry, std::string* error) {
    const std::filesystem::path file(path);
    std::filesystem::path folder = file.parent_path();
    for (int level = 0; level < KSignatureLevels; ++level, folder = folder.parent_path()) {
        const std::string signaturePath = (folder / KSignatureFile).string();
        world::Json signature;
        bool absent = false;
        if (!readTrusted(signaturePath, &signature, &absent, error)) {
            if (absent) continue;
            return KUnsigned;
        }
        // The nearest signature decides.
        const std::string relative = file.lexically_relative(folder).string();
        for (const world::Json& listed : signature["identities"].items()) {
            if (listed["path"].toString() != relative || listed["identifier"].toString().empty()) continue;
            *entry = listed;
            return 0;
        }
        setError(error, signaturePath + " does not list " + relative);
        return KUnsigned;
    }
    setError(error, path + ": not signed");
    return KUnsigned;
}

// The build's signature of the code file at path (absolute, links resolved)
// whose contents hash to digest: 0, KSignatureFailed or KUnsigned, as for
// staticIdentity.
int signedIdentity(const std::string& path, const std::string& digest, Identity* identity,
                   std::string* error) {
    world::Json entry;
    if (const int status = signatureEntry(path, &entry, error)) return status;
    fillIdentity(entry, identity);
    if (entry["sha256"].toString() == digest) return 0;
    setError(error, path + ": changed after it was signed");
    return KSignatureFailed;
}

// The identity of code of that digest at path: the manifest's, else its
// signature's.
int codeIdentity(const std::string& path, const std::string& digest, Identity* identity, std::string* error) {
    std::string manifestError;
    if (manifestIdentity(digest, identity, &manifestError)) return 0;
    std::string signatureError;
    const int status = signedIdentity(path, digest, identity, &signatureError);
    if (status != 0) setError(error, "code has no identity: " + manifestError + "; " + signatureError);
    return status;
}

int64_t realNowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string stampOf(const struct stat& st) {
    char text[160];
    std::snprintf(text, sizeof(text), "%llu:%llu:%lld:%lld.%09ld:%lld.%09ld",
                  static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  long(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                  long(st.st_ctim.tv_nsec));
    return text;
}

int64_t steadyNowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr int64_t KSettleNs = int64_t(KSettleMs) * 1000000;

// How long until the file's last change lies KSettleMs in the past: 0 or
// less once it does; more than KSettleMs when the change time lies in the
// future (a clock set back), which proves nothing and never settles.
int64_t settleLeftNs(const struct stat& st) {
    const int64_t changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return KSettleNs - (realNowNs() - changed);
}

// Whether the file's last change lies at least KSettleMs in the past.
bool settled(const struct stat& st) {
    return settleLeftNs(st) <= 0;
}

bool wellFormedDigest(const std::string& digest) {
    if (digest.size() != 64) return false;
    for (const char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The digest a trusted entry records for a file of exactly this stamp: the
// manifest's, else that of the nearest signature's entry for path. Empty
// when none does.
std::string recordedDigest(const std::string& path, const std::string& stamp) {
    world::Json manifest;
    bool absent = false;
    if (readTrusted(world::path(KManifestFile), &manifest, &absent, nullptr)) {
        for (const world::Json& entry : manifest["identities"].items()) {
            const std::string digest = entry["sha256"].toString();
            if (entry["stamp"].toString() == stamp && wellFormedDigest(digest)) return digest;
        }
    }
    world::Json entry;
    if (signatureEntry(path, &entry, nullptr) == 0) {
        const std::string digest = entry["sha256"].toString();
        if (entry["stamp"].toString() == stamp && wellFormedDigest(digest)) return digest;
    }
    return {};
}

// Digests of code already known, by the file's stamp: a file rewritten in
// place gets a new stamp and is hashed again. Bounded; cleared when full.
std::mutex gDigestCacheMutex;  // guards gDigestCache
std::map<std::string, std::string> gDigestCache;
constexpr size_t KDigestCacheLimit = 64;

void remember(const std::string& stamp, const std::string& digest) {
    std::lock_guard<std::mutex> lock(gDigestCacheMutex);
    if (gDigestCache.size() >= KDigestCacheLimit) gDigestCache.clear();
    gDigestCache.emplace(stamp, digest);
}

// The digest kept for a file of that stamp, or empty.
std::string keptDigest(const std::string& stamp) {
    std::lock_guard<std::mutex> lock(gDigestCacheMutex);
    const auto it = gDigestCache.find(stamp);
    return it == gDigestCache.end() ? std::string() : it->second;
}

// The digest of code whose file has the stamp of st and lies at path (for
// its signature) when it is known without reading the file: kept, or
// recorded for that stamp. Empty otherwise.
std::string knownDigest(const struct stat& st, const std::string& path) {
    if (!settled(st)) return {};
    const std::string stamp = stampOf(st);
    if (std::string kept = keptDigest(stamp); !kept.empty()) return kept;
    std::string recorded = recordedDigest(path, stamp);
    if (!recorded.empty()) remember(stamp, recorded);
    return recorded;
}

// Keeps the digest of code whose file had the settled stamp when its
// hashing began (empty: it had not settled, and a change in the same tick
// as the last one could have followed a read unseen), when nothing changed
// the file meanwhile.
void rememberHashed(int fd, const std::string& stamp, const std::string& digest) {
    struct stat after {};
    if (!digest.empty() && !stamp.empty() && ::fstat(fd, &after) == 0 && stampOf(after) == stamp)
        remember(stamp, digest);
}

// The digest of the code file open as fd, which lies at path (for its
// signature): known already, recorded for its stamp, else read and hashed.
std::string codeDigest(int fd, const std::string& path, std::string* error) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        setError(error, std::string("fstat: ") + std::strerror(errno));
        return {};
    }
    std::string digest = knownDigest(before, path);
    if (!digest.empty()) return digest;
    const std::string stamp = settled(before) ? stampOf(before) : std::string();
    digest = digestOfDescriptor(fd, error);
    rememberHashed(fd, stamp, digest);
    return digest;
}

}  // namespace

std::string fileDigest(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, "open " + path + ": " + std::strerror(errno));
        return {};
    }
    std::string digest = digestOfDescriptor(fd, error);
    ::close(fd);
    return digest;
}

std::string fileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !settled(st)) return {};
    return stampOf(st);
}

int staticIdentity(const std::string& path, Identity* identity) {
    // Non-blocking, so that a pipe or device under the name cannot stall the
    // caller; only a regular file holds code.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return KStaticCodeNotFound;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return KStaticCodeNotFound;
    }
    std::error_code code;
    const std::filesystem::path resolved = std::filesystem::canonical(path, code);
    const std::string where = code ? path : resolved.string();
    const std::string digest = codeDigest(fd, where, nullptr);
    ::close(fd);
    if (digest.empty()) return KStaticCodeNotFound;
    Identity found;
    const int status = codeIdentity(where, digest, &found, nullptr);
    if (identity && (status == 0 || status == KSignatureFailed)) *identity = found;
    return status;
}

struct CodeCheck::State {
    int fd = -1;
    std::string path;  // where the executable lies, for its signature
    struct stat before {};
    std::string stamp;            // of before, when it vouches for the contents
    int64_t settleByNs = 0;       // steady clock: when before's change has settled; 0: not waiting
    std::unique_ptr<Sha256> sha;  // while hashing
    std::string digest;
    std::string error;
    bool done = false;
};

CodeCheck::CodeCheck(pid_t pid) : mState(std::make_unique<State>()) {
    State& s = *mState;
    s.done = true;
    if (pid <= 0) {
        s.error = "no such process";
        return;
    }
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    s.fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0) {
        s.error = "open " + exe + ": " + std::strerror(errno);
        return;
    }
    // Where the executable lies, for its signature; the code itself is the
    // file opened above, whatever lies at that path now.
    std::error_code code;
    s.path = std::filesystem::read_symlink(exe, code).string();
    constexpr std::string_view KDeleted = " (deleted)";
    if (s.path.size() > KDeleted.size() &&
        s.path.compare(s.path.size() - KDeleted.size(), KDeleted.size(), KDeleted) == 0)
        s.path.resize(s.path.size() - KDeleted.size());
    if (::fstat(s.fd, &s.before) != 0) {
        s.error = std::string("fstat: ") + std::strerror(errno);
        return;
    }
    s.digest = knownDigest(s.before, s.path);
    if (!s.digest.empty()) return;
    s.sha = std::make_unique<Sha256>();
    if (!s.sha->ok()) {
        s.error = "sha256: cannot start";
        return;
    }
    s.done = false;
    // A file changed within the last KSettleMs is read only once that change
    // has settled, so that its stamp vouches for every byte read and the
    // digest is kept for it. A change time in the future never settles: such
    // a file is hashed at once and its digest kept for nothing.
    const int64_t left = settleLeftNs(s.before);
    if (left <= 0) {
        s.stamp = stampOf(s.before);
    } else if (left <= KSettleNs) {
        // A millisecond more, so that the real-time clock agrees by then.
        s.settleByNs = steadyNowNs() + left + 1000000;
    }
}

CodeCheck::~CodeCheck() {
    if (mState->fd >= 0) ::close(mState->fd);
}

bool CodeCheck::advance(size_t bytes) {
    State& s = *mState;
    if (s.done) return true;
    if (s.settleByNs != 0) {
        if (steadyNowNs() < s.settleByNs) return false;
        // Looked at again: unchanged, its stamp vouches for what is read
        // from here on, and another check of it may have kept its digest
        // meanwhile. Changed (or the clock moved), it is hashed at once and
        // its digest kept for no stamp.
        s.settleByNs = 0;
        struct stat now {};
        if (::fstat(s.fd, &now) == 0 && stampOf(now) == stampOf(s.before) && settled(now)) {
            s.before = now;
            s.digest = knownDigest(now, s.path);
            if (s.digest.empty()) s.stamp = stampOf(now);
        }
    }
    // Another check of the same file may have finished meanwhile (a caller
    // that asks again while its code is hashed): its digest ends this one.
    if (!s.stamp.empty()) s.digest = keptDigest(s.stamp);
    const int status = s.digest.empty() ? hashMore(s.fd, *s.sha, bytes, &s.error) : 1;
    if (status == 0) return false;
    s.done = true;
    if (status == 1 && s.digest.empty()) {
        s.digest = s.sha->hex();
        rememberHashed(s.fd, s.stamp, s.digest);
    }
    s.sha.reset();
    return true;
}

int CodeCheck::waitMs() const {
    const State& s = *mState;
    if (s.done || s.settleByNs == 0) return 0;
    const int64_t left = s.settleByNs - steadyNowNs();
    return left <= 0 ? 0 : int((left + 999999) / 1000000);
}

void CodeCheck::finish() {
    while (!advance(SIZE_MAX))
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs()));
}

std::optional<Identity> CodeCheck::identity(std::string* error) const {
    const State& s = *mState;
    if (!s.done || s.digest.empty()) {
        setError(error, s.done ? s.error : std::string("the code is not checked yet"));
        return std::nullopt;
    }
    Identity identity;
    if (codeIdentity(s.path, s.digest, &identity, error) != 0) return std::nullopt;
    return identity;
}

std::optional<Identity> identityOf(pid_t pid, std::string* error) {
    CodeCheck check(pid);
    check.finish();
    return check.identity(error);
}

std::optional<std::string> signingValue(pid_t pid, Key key) {
    std::optional<Identity> identity = identityOf(pid);
    if (!identity) return std::nullopt;
    if (key == Key::Identifier) return identity->identifier;
    return identity->team;
}

bool satisfiesAnchor(pid_t pid) {
    std::optional<Identity> identity = identityOf(pid);
    return identity && identity->anchor;
}

}  // namespace platform::codesign
