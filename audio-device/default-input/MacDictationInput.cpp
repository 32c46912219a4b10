/*
 * Reads and writes Dictation's microphone choice as two string preferences in one domain. Reading
 * gathers both keys into a Selection that is valid only when neither key holds a non-string;
 * writing sets or removes each key, synchronises the domain and then reads everything back, so
 * success means the stored state equals the request. An object holds nothing but the domain name,
 * so a Selection is a snapshot that later changes do not update.
 */
#include "audio-device/default-input/MacDictationInput.h"

#include "audio-device/default-input/DefaultInputDevices.h"
#include "platform/sys/Preferences.h"

#include <cstdint>
#include <utility>

namespace Tavro {
namespace {

using platform::world::Json;

constexpr const char* KDefaultDomain = "com.apple.speech.recognition.AppleSpeechRecognition.prefs";

// Whether text is well-formed UTF-8: only such text becomes a preferences
// string (a domain or a value).
bool isUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A two-byte lead as the last byte of a 5-byte text gives 4 + 1 >= 5, so the loop below
        // never reads past the end.
        if (i + extra >= text.size()) return false;  // cut short
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by the number of continuation bytes, this rejects overlong forms: C0 AF decodes
        // to 0x2F, below the 0x80 minimum for two bytes. Surrogates and values above 0x10FFFF fail
        // too.
        static constexpr uint32_t KMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < KMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Sets key to value when present (skipped when value is no valid string),
// else removes it.
void writeKey(const char* key, bool present, const std::string& value, const std::string& domain) {
    if (!present)
        platform::sys::setPreference(key, Json(), domain);
    else if (isUtf8(value))
        platform::sys::setPreference(key, Json(value), domain);
}

}  // namespace

MacDictationInput::MacDictationInput(std::string domain)
    : mDomain(domain.empty() ? defaultDomain() : std::move(domain)) {}

std::string MacDictationInput::defaultDomain() {
    return KDefaultDomain;
}

MacDictationInput::Selection MacDictationInput::automatic() {
    Selection s;
    s.valid = true;
    return s;
}

MacDictationInput::Selection MacDictationInput::orvane() {
    Selection s;
    s.valid = true;
    s.identifierPresent = true;
    s.identifier = KVirtualMicUid;
    s.namePresent = true;
    s.name = "Orvane Microphone";
    return s;
}

bool MacDictationInput::readString(const std::string& key, const std::string& domain, bool* present,
                                   std::string* value) {
    const Json v = platform::sys::copyPreference(key, domain);
    if (v.isNull()) {
        *present = false;
        value->clear();
        return true;
    }
    *present = true;
    if (!v.isString()) return false;
    *value = v.toString();
    return true;
}

MacDictationInput::Selection MacDictationInput::selection() const {
    Selection s;
    if (!isUtf8(mDomain)) return s;
    // Returning here leaves valid false, so a half-read choice never compares equal to a valid
    // one.
    if (!readString(KIdentifierKey, mDomain, &s.identifierPresent, &s.identifier)) return s;
    s.valid = readString(KNameKey, mDomain, &s.namePresent, &s.name);
    return s;
}

bool MacDictationInput::apply(const Selection& s) const {
    if (!s.valid || !isUtf8(mDomain)) return false;
    writeKey(KIdentifierKey, s.identifierPresent, s.identifier, mDomain);
    writeKey(KNameKey, s.namePresent, s.name, mDomain);
    if (!platform::sys::synchronizePreferences(mDomain)) return false;
    // Posted after synchronising, so a listener that rereads the preferences finds the new values.
    if (mDomain == KDefaultDomain)
        platform::sys::postDistributedNotification(KChangedNotification, "", false);
    // Catches a value that writeKey skipped, because the key then still holds its old contents. An
    // absent field in s must carry empty text, since that is how it reads back.
    return selection() == s;
}

bool MacDictationInput::selectOrvane() const {
    return apply(orvane());
}

// Both keys must match: the right identifier with another name, or with none, counts as not
// selected.
bool MacDictationInput::orvaneSelected() const {
    return selection() == orvane();
}

}  // namespace Tavro
