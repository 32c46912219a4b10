/*
 * Reads strings out of XML property lists by searching the text for literal tags, not by building
 * a document tree. Each lookup loads the whole file, finds a key, then cuts out the text between
 * the tags that follow it and decodes its entities. An unreadable file arrives as empty text, so
 * the searches find nothing and the results are empty. A missing end tag stops a scan early,
 * keeping what was collected so far.
 */
#include "platform/sys/PropertyList.h"

#include "platform/sys/RegularFile.h"

#include <cctype>
#include <utility>

namespace platform::sys {
namespace {

// The whole text of a regular file; empty for anything else.
std::string readRegularFile(const std::string& path) {
    std::string text;
    // The qualified name reaches the two-argument reader, which the function being defined here
    // would otherwise hide. Its result can be ignored because it leaves the text empty on failure.
    platform::sys::readRegularFile(path, &text);
    return text;
}

std::string unescape(std::string_view text) {
    static const std::pair<std::string_view, char> KEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // One pass, and decoded characters are not looked at again: "&amp;lt;" becomes "&lt;", not
    // "<".
    for (size_t i = 0; i < text.size();) {
        bool matched = false;
        if (text[i] == '&')
            for (const auto& [entity, c] : KEntities)
                if (text.substr(i, entity.size()) == entity) {
                    out += c;
                    i += entity.size();
                    matched = true;
                    break;
                }
        // An ampersand that starts none of the five entities is copied as it stands.
        if (!matched) out += text[i++];
    }
    return out;
}

// The text of the element that follows "<key>key</key>" at the top level
// of the dict, with its tag name, or false when there is none.
bool valueAfterKey(const std::string& text, std::string_view key, std::string* tag, std::string* body) {
    // The file's text is searched undecoded, so the key must be escaped first: "A&B" is looked for
    // as "A&amp;B".
    const std::string marker = "<key>" + xmlEscape(key) + "</key>";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    const size_t open = text.find('<', at + marker.size());
    if (open == std::string::npos) return false;
    const size_t close = text.find('>', open);
    if (close == std::string::npos) return false;
    *tag = text.substr(open + 1, close - open - 1);
    // A self-closing element such as <array/> has no end tag to search for; it yields the tag
    // "array" and an empty body.
    if (!tag->empty() && tag->back() == '/') {
        tag->pop_back();
        body->clear();
        return true;
    }
    const std::string end = "</" + *tag + ">";
    const size_t endAt = text.find(end, close);
    if (endAt == std::string::npos) return false;
    *body = text.substr(close + 1, endAt - close - 1);
    return true;
}

}  // namespace

std::map<std::string, std::string> plistStrings(const std::string& path) {
    std::map<std::string, std::string> values;
    const std::string text = readRegularFile(path);
    size_t at = 0;
    while ((at = text.find("<key>", at)) != std::string::npos) {
        const size_t keyEnd = text.find("</key>", at);
        if (keyEnd == std::string::npos) break;
        const std::string key = unescape(std::string_view(text).substr(at + 5, keyEnd - at - 5));
        size_t next = keyEnd + 6;
        while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next])))
            ++next;
        // next is at most text.size(), so compare cannot throw even when the key ends the file.
        if (text.compare(next, 8, "<string>") == 0) {
            const size_t end = text.find("</string>", next);
            if (end == std::string::npos) break;
            // emplace keeps the first value when a key occurs again.
            values.emplace(key, unescape(std::string_view(text).substr(next + 8, end - next - 8)));
        }
        at = next;
    }
    return values;
}

std::vector<std::string> plistStringArray(const std::string& path, std::string_view key) {
    std::vector<std::string> items;
    std::string tag, body;
    if (!valueAfterKey(readRegularFile(path), key, &tag, &body) || tag != "array") return items;
    size_t at = 0;
    while ((at = body.find("<string>", at)) != std::string::npos) {
        const size_t end = body.find("</string>", at);
        if (end == std::string::npos) break;
        items.push_back(unescape(std::string_view(body).substr(at + 8, end - at - 8)));
        at = end;
    }
    return items;
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    // Each input character is handled once, so the ampersands added here are not escaped again.
    // Apostrophes pass through unchanged.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace platform::sys
