/*
 * Parses JSON text into a value tree, reads and edits that tree, and writes it back as indented
 * text. Json::parse runs a recursive descent that hands over its result once the whole text has
 * been accepted. Each Json holds one alternative of a variant; the read accessors answer a
 * mismatch with a fallback, an empty list or a shared null, while push and set turn a value of
 * another kind into a container. dump walks the tree recursively and picks one line or many per
 * container.
 */
#include "platform/world/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace platform::world {
namespace {

// Lookups return references, so a miss needs an object that outlives the call; this one null
// serves them all.
const Json& nullValue() {
    static const Json value;
    return value;
}

const Json::Items& noItems() {
    static const Json::Items items;
    return items;
}

const Json::Members& noMembers() {
    static const Json::Members members;
    return members;
}

// Nesting deeper than this is refused, so hostile files cannot exhaust the stack.
constexpr int KMaxDepth = 64;

// One pass over the text: mAt is the offset of the next unread character, and a method that fails
// leaves its reason in mProblem. Failures travel up as false, and document turns them into one
// message. The text is viewed, not copied.
class Parser {
public:
    explicit Parser(std::string_view text) : mText(text) {}

    bool document(Json* out, std::string* error) {
        // Built in a local, so the caller's value stays untouched when parsing fails.
        Json value;
        skipBlanks();
        if (!parseValue(&value, 0)) return fail(error);
        skipBlanks();
        if (mAt != mText.size()) {
            mProblem = "text after the value";
            return fail(error);
        }
        *out = std::move(value);
        return true;
    }

private:
    bool fail(std::string* error) const {
        if (error) *error = "JSON parse: " + mProblem + " at offset " + std::to_string(mAt);
        return false;
    }

    void skipBlanks() {
        while (mAt < mText.size() &&
               (mText[mAt] == ' ' || mText[mAt] == '\n' || mText[mAt] == '\r' || mText[mAt] == '\t'))
            ++mAt;
    }

    bool literal(std::string_view word) {
        // Compares just the word's length; in nullx the x is left over and refused by whoever
        // reads on.
        if (mText.substr(mAt, word.size()) != word) {
            mProblem = "unknown word";
            return false;
        }
        mAt += word.size();
        return true;
    }

    bool parseValue(Json* out, int depth) {
        // The outermost value has depth 0, so depth 64 is accepted and 65 refused, scalars
        // included.
        if (depth > KMaxDepth) {
            mProblem = "nesting too deep";
            return false;
        }
        if (mAt >= mText.size()) {
            mProblem = "missing value";
            return false;
        }
        switch (mText[mAt]) {
            case 'n':
                *out = Json();
                return literal("null");
            case 't':
                *out = Json(true);
                return literal("true");
            case 'f':
                *out = Json(false);
                return literal("false");
            case '"': {
                std::string text;
                if (!parseString(&text)) return false;
                *out = Json(std::move(text));
                return true;
            }
            case '[':
                return parseArray(out, depth);
            case '{':
                return parseObject(out, depth);
            default:
                // Any unexpected character ends up here too and is reported as a bad number.
                return parseNumber(out);
        }
    }

    bool parseArray(Json* out, int depth) {
        ++mAt;  // '['
        Json::Items items;
        skipBlanks();
        // The empty array is settled before the loop, which demands a value after each comma; [1,]
        // therefore fails at the bracket.
        if (mAt < mText.size() && mText[mAt] == ']') {
            ++mAt;
            *out = Json::array(std::move(items));
            return true;
        }
        for (;;) {
            Json item;
            skipBlanks();
            if (!parseValue(&item, depth + 1)) return false;
            items.push_back(std::move(item));
            skipBlanks();
            if (mAt < mText.size() && mText[mAt] == ',') {
                ++mAt;
                continue;
            }
            if (mAt < mText.size() && mText[mAt] == ']') {
                ++mAt;
                *out = Json::array(std::move(items));
                return true;
            }
            mProblem = "expected ',' or ']'";
            return false;
        }
    }

    bool parseObject(Json* out, int depth) {
        ++mAt;  // '{'
        Json object = Json::object();
        skipBlanks();
        if (mAt < mText.size() && mText[mAt] == '}') {
            ++mAt;
            *out = std::move(object);
            return true;
        }
        for (;;) {
            skipBlanks();
            std::string key;
            if (mAt >= mText.size() || mText[mAt] != '"') {
                mProblem = "expected a member name";
                return false;
            }
            if (!parseString(&key)) return false;
            skipBlanks();
            if (mAt >= mText.size() || mText[mAt] != ':') {
                mProblem = "expected ':'";
                return false;
            }
            ++mAt;
            skipBlanks();
            Json value;
            if (!parseValue(&value, depth + 1)) return false;
            // set replaces the value of a repeated name in place: {"a":1,"b":2,"a":3} gives a = 3,
            // then b = 2.
            object.set(key, std::move(value));
            skipBlanks();
            if (mAt < mText.size() && mText[mAt] == ',') {
                ++mAt;
                continue;
            }
            if (mAt < mText.size() && mText[mAt] == '}') {
                ++mAt;
                *out = std::move(object);
                return true;
            }
            mProblem = "expected ',' or '}'";
            return false;
        }
    }

    bool hex4(unsigned* out) {
        if (mAt + 4 > mText.size()) return false;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = mText[mAt++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= unsigned(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= unsigned(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= unsigned(c - 'A' + 10);
            } else {
                return false;
            }
        }
        *out = value;
        return true;
    }

    // Writes one code point as one to four UTF-8 bytes, six low bits per continuation byte. U+00E9
    // takes two: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. parseString has already refused lone
    // surrogates, and a pair reaches at most U+10FFFF.
    static void appendUtf8(std::string* out, unsigned cp) {
        if (cp < 0x80) {
            *out += char(cp);
        } else if (cp < 0x800) {
            *out += char(0xC0 | (cp >> 6));
            *out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out += char(0xE0 | (cp >> 12));
            *out += char(0x80 | ((cp >> 6) & 0x3F));
            *out += char(0x80 | (cp & 0x3F));
        } else {
            *out += char(0xF0 | (cp >> 18));
            *out += char(0x80 | ((cp >> 12) & 0x3F));
            *out += char(0x80 | ((cp >> 6) & 0x3F));
            *out += char(0x80 | (cp & 0x3F));
        }
    }

    // Entered at the opening quote and left just after the closing one. Unescaped bytes are copied
    // as they are, so UTF-8 text passes through unchanged. On failure out may hold a partial
    // string.
    bool parseString(std::string* out) {
        ++mAt;  // opening quote
        while (mAt < mText.size()) {
            const char c = mText[mAt++];
            if (c == '"') return true;
            // The cast matters where char is signed: bytes of 0x80 and up would be negative and
            // look like control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                mProblem = "control character in a string";
                return false;
            }
            if (c != '\\') {
                *out += c;
                continue;
            }
            // A backslash as the last character leaves the loop and reports an unterminated
            // string.
            if (mAt >= mText.size()) break;
            const char e = mText[mAt++];
            switch (e) {
                case '"':
                    *out += '"';
                    break;
                case '\\':
                    *out += '\\';
                    break;
                case '/':
                    *out += '/';
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(&cp)) {
                        mProblem = "bad \\u escape";
                        return false;
                    }
                    // A high surrogate must be followed by an escaped low one.
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        unsigned low = 0;
                        if (mText.substr(mAt, 2) != "\\u" || (mAt += 2, !hex4(&low)) || low < 0xDC00 ||
                            low > 0xDFFF) {
                            mProblem = "unpaired surrogate";
                            return false;
                        }
                        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        mProblem = "unpaired surrogate";
                        return false;
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    mProblem = "bad escape";
                    return false;
            }
        }
        mProblem = "unterminated string";
        return false;
    }

    // Checks the JSON grammar by hand first, because from_chars accepts forms JSON forbids, such
    // as 01, then converts the accepted span. Plain integers are kept as int64; a fraction or an
    // exponent makes a double, so 1e3 is stored as 1000.0.
    bool parseNumber(Json* out) {
        const size_t start = mAt;
        if (mAt < mText.size() && mText[mAt] == '-') ++mAt;
        const size_t digits = mAt;
        while (mAt < mText.size() && mText[mAt] >= '0' && mText[mAt] <= '9')
            ++mAt;
        if (mAt == digits || (mText[digits] == '0' && mAt - digits > 1)) {
            mProblem = "bad number";
            return false;
        }
        bool integral = true;
        if (mAt < mText.size() && mText[mAt] == '.') {
            integral = false;
            const size_t fraction = ++mAt;
            while (mAt < mText.size() && mText[mAt] >= '0' && mText[mAt] <= '9')
                ++mAt;
            if (mAt == fraction) {
                mProblem = "bad number";
                return false;
            }
        }
        if (mAt < mText.size() && (mText[mAt] == 'e' || mText[mAt] == 'E')) {
            integral = false;
            ++mAt;
            if (mAt < mText.size() && (mText[mAt] == '+' || mText[mAt] == '-')) ++mAt;
            const size_t exponent = mAt;
            while (mAt < mText.size() && mText[mAt] >= '0' && mText[mAt] <= '9')
                ++mAt;
            if (mAt == exponent) {
                mProblem = "bad number";
                return false;
            }
        }
        const char* first = mText.data() + start;
        const char* last = mText.data() + mAt;
        if (integral) {
            int64_t value = 0;
            // An integer too large for int64 falls through to double: 9223372036854775808 is kept
            // as 2^63.
            if (std::from_chars(first, last, value).ec == std::errc()) {
                *out = Json(static_cast<long long>(value));
                return true;
            }
        }
        double value = 0;
        if (std::from_chars(first, last, value).ec != std::errc()) {
            mProblem = "number out of range";
            return false;
        }
        *out = Json(value);
        return true;
    }

    std::string_view mText;
    size_t mAt = 0;
    std::string mProblem;
};

// Writes text as a JSON string that parseString reads back to the same bytes. Quotes, backslashes
// and control characters are escaped; the rest, bytes of 0x80 and up included, goes out as is.
void quote(const std::string& text, std::string* out) {
    *out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof(escape), "\\u%04x", unsigned(static_cast<unsigned char>(c)));
                    *out += escape;
                } else {
                    *out += c;
                }
        }
    }
    *out += '"';
}

bool isScalar(const Json& value) {
    return !value.isArray() && !value.isObject();
}

// Containers of scalars only go on one line: {"id": 1, "kind": "x"}, [1, 2].
bool flat(const Json& value) {
    // Scalars yield two empty lists and count as flat, as do empty containers, which come out as
    // [] and {}.
    for (const Json& item : value.items())
        if (!isScalar(item)) return false;
    for (const auto& member : value.members())
        if (!isScalar(member.second)) return false;
    return true;
}

// Appends value, whose first line the caller has already indented. indent is the column of that
// line: children go two further in, and the closing bracket returns to indent. With {"a": [[1, 2],
// 3]} the outer object and the array a are spread over lines, because each holds a container,
// while [1, 2] stays on one.
void dumpValue(const Json& value, int indent, std::string* out) {
    const std::string pad(size_t(indent + 2), ' ');
    const bool oneLine = flat(value);
    switch (value.type()) {
        case Json::Type::Null:
            *out += "null";
            break;
        case Json::Type::Bool:
            *out += value.toBool() ? "true" : "false";
            break;
        case Json::Type::Number: {
            const double d = value.toDouble();
            // Whole numbers print without a fraction, so 3.0 becomes 3. The bound keeps out 2^63,
            // which toInt clamps to the largest int64; as a double that compares equal, yet it
            // would print as one less.
            if (d == double(value.toInt()) && std::fabs(d) < 9.2e18) {
                *out += std::to_string(value.toInt());
            } else if (!std::isfinite(d)) {
                *out += "null";  // JSON has no infinities
            } else {
                char text[32];
                // Gives the shortest text that reads back to the same double, at most 24
                // characters, with no terminating null; hence the append up to done.ptr.
                const auto done = std::to_chars(text, text + sizeof(text), d);
                out->append(text, done.ptr);
            }
            break;
        }
        case Json::Type::String:
            quote(value.toString(), out);
            break;
        case Json::Type::Array: {
            *out += oneLine ? "[" : "[\n";
            for (size_t i = 0; i < value.size(); ++i) {
                if (!oneLine) *out += pad;
                dumpValue(value[i], indent + 2, out);
                if (i + 1 < value.size()) *out += oneLine ? ", " : ",\n";
            }
            *out += oneLine ? "]" : "\n" + std::string(size_t(indent), ' ') + "]";
            break;
        }
        case Json::Type::Object: {
            const Json::Members& members = value.members();
            *out += oneLine ? "{" : "{\n";
            for (size_t i = 0; i < members.size(); ++i) {
                if (!oneLine) *out += pad;
                quote(members[i].first, out);
                *out += ": ";
                dumpValue(members[i].second, indent + 2, out);
                if (i + 1 < members.size()) *out += oneLine ? ", " : ",\n";
            }
            *out += oneLine ? "}" : "\n" + std::string(size_t(indent), ' ') + "}";
            break;
        }
    }
}

}  // namespace

Json Json::array(Items items) {
    Json value;
    value.mValue = std::move(items);
    return value;
}

Json Json::object(Members members) {
    Json value;
    value.mValue = std::move(members);
    return value;
}

Json::Type Json::type() const {
    // The cases follow the order of the variant's alternatives; int64 (2) and double (3) both
    // appear as Number. Reordering them means changing this switch and operator==, which tests for
    // index 2.
    switch (mValue.index()) {
        case 0:
            return Type::Null;
        case 1:
            return Type::Bool;
        case 2:
        case 3:
            return Type::Number;
        case 4:
            return Type::String;
        case 5:
            return Type::Array;
        default:
            return Type::Object;
    }
}

// No conversion between kinds: a number or string gives the fallback.
bool Json::toBool(bool fallback) const {
    const bool* value = std::get_if<bool>(&mValue);
    return value ? *value : fallback;
}

double Json::toDouble(double fallback) const {
    if (const int64_t* i = std::get_if<int64_t>(&mValue)) return double(*i);
    if (const double* d = std::get_if<double>(&mValue)) return *d;
    return fallback;
}

// Doubles lose their fraction toward zero, -2.7 giving -2. NaN gives the fallback, and values
// outside int64 are clamped first, since casting them would be undefined behaviour.
int64_t Json::toInt(int64_t fallback) const {
    if (const int64_t* i = std::get_if<int64_t>(&mValue)) return *i;
    if (const double* d = std::get_if<double>(&mValue)) {
        if (std::isnan(*d)) return fallback;
        if (*d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (*d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return int64_t(*d);
    }
    return fallback;
}

std::string Json::toString(std::string fallback) const {
    const std::string* value = std::get_if<std::string>(&mValue);
    return value ? *value : fallback;
}

// Counts array elements; for an object this is 0, as items is empty there.
size_t Json::size() const {
    return items().size();
}

// A bad index or a value that is no array gives the shared null, so lookups can be chained without
// checks.
const Json& Json::operator[](size_t index) const {
    const Items& list = items();
    return index < list.size() ? list[index] : nullValue();
}

const Json::Items& Json::items() const {
    const Items* list = std::get_if<Items>(&mValue);
    return list ? *list : noItems();
}

void Json::push(Json value) {
    // An earlier value of another kind is discarded, which also makes std::get below certain to
    // succeed.
    if (!isArray()) mValue = Items();
    std::get<Items>(mValue).push_back(std::move(value));
}

// A missing name and a member holding null look alike here; contains tells them apart.
const Json& Json::operator[](std::string_view key) const {
    for (const auto& [name, value] : members())
        if (name == key) return value;
    return nullValue();
}

bool Json::contains(std::string_view key) const {
    for (const auto& member : members())
        if (member.first == key) return true;
    return false;
}

const Json::Members& Json::members() const {
    const Members* list = std::get_if<Members>(&mValue);
    return list ? *list : noMembers();
}

// Replaces the value of an existing name, keeping its position, or appends a new member. A value
// that is not an object becomes one and loses what it held.
Json& Json::set(std::string_view key, Json value) {
    if (!isObject()) mValue = Members();
    Members& list = std::get<Members>(mValue);
    for (auto& member : list) {
        if (member.first == key) {
            member.second = std::move(value);
            return member.second;
        }
    }
    list.emplace_back(std::string(key), std::move(value));
    return list.back().second;
}

void Json::remove(std::string_view key) {
    Members* list = std::get_if<Members>(&mValue);
    if (!list) return;
    for (auto it = list->begin(); it != list->end(); ++it) {
        if (it->first == key) {
            list->erase(it);
            // Leaves at once, because erase invalidates the iterator; only the first match goes.
            return;
        }
    }
}

bool Json::parse(std::string_view text, Json* out, std::string* error) {
    return Parser(text).document(out, error);
}

std::string Json::dump() const {
    std::string out;
    dumpValue(*this, 0, &out);
    return out + "\n";
}

bool operator==(const Json& a, const Json& b) {
    if (a.isNumber() && b.isNumber()) {
        // Two integers compare exactly, since 2^53 and 2^53 + 1 would be equal as doubles. Mixed
        // storage compares as double, so 1 equals 1.0.
        const bool bothInts = a.mValue.index() == 2 && b.mValue.index() == 2;
        return bothInts ? a.toInt() == b.toInt() : a.toDouble() == b.toDouble();
    }
    return a.mValue == b.mValue;
}

}  // namespace platform::world
