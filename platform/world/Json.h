#pragma once
// A JSON value for the simulated world's files: null, boolean, number
// (integers kept exactly as 64-bit, other numbers as double), string
// (UTF-8), array, and object (members in the order they were set).
//
// Reading never throws: a missing member or element reads as null, and each
// to...() accessor answers its fallback when the value has another type.
//
// Threads: a value is not guarded; share it read-only or copy it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::world {

class Json {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };
    using Members = std::vector<std::pair<std::string, Json>>;
    using Items = std::vector<Json>;

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool value) : mValue(value) {}
    Json(int value) : mValue(int64_t(value)) {}
    Json(long value) : mValue(int64_t(value)) {}
    Json(long long value) : mValue(int64_t(value)) {}
    Json(unsigned value) : mValue(int64_t(value)) {}
    Json(unsigned long value) : mValue(int64_t(value > uint64_t(INT64_MAX) ? INT64_MAX : value)) {}
    Json(unsigned long long value) : mValue(int64_t(value > uint64_t(INT64_MAX) ? INT64_MAX : value)) {}
    Json(double value) : mValue(value) {}
    Json(const char* value) : mValue(std::string(value)) {}
    Json(std::string value) : mValue(std::move(value)) {}
    Json(std::string_view value) : mValue(std::string(value)) {}
    static Json array(Items items = {});
    static Json object(Members members = {});

    Type type() const;
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isNumber() const { return type() == Type::Number; }
    bool isString() const { return type() == Type::String; }
    bool isArray() const { return type() == Type::Array; }
    bool isObject() const { return type() == Type::Object; }

    bool toBool(bool fallback = false) const;
    double toDouble(double fallback = 0.0) const;
    // Integers as they are; other numbers truncated toward zero (saturated).
    int64_t toInt(int64_t fallback = 0) const;
    std::string toString(std::string fallback = {}) const;

    // Array elements (none for other types).
    size_t size() const;
    const Json& operator[](size_t index) const;
    const Items& items() const;
    // Appends; a non-array becomes an empty array first.
    void push(Json value);

    // Object members (none for other types).
    const Json& operator[](std::string_view key) const;
    bool contains(std::string_view key) const;
    const Members& members() const;
    // Replaces the member or appends it; a non-object becomes an empty
    // object first. Returns the stored value.
    Json& set(std::string_view key, Json value);
    void remove(std::string_view key);

    // Parses the whole of text (surrounding white space allowed). On failure
    // *out is unchanged and *error (when given) names the offset.
    static bool parse(std::string_view text, Json* out, std::string* error = nullptr);
    // Text ending in a newline: containers that hold only scalars on one
    // line ({"id": 1, "kind": "x"}), others one member per line, indented
    // by two spaces per level.
    std::string dump() const;

    friend bool operator==(const Json& a, const Json& b);

private:
    std::variant<std::nullptr_t, bool, int64_t, double, std::string, Items, Members> mValue;
};

}  // namespace platform::world
