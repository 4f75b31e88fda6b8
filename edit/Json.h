#pragma once
// The JSON reader for the panel's commands and the preset files: a whole text becomes a tree of
// JsonValue, or the first fault as a short English message. Standard library only.
//
// The text is untrusted. Nesting is limited to 64 levels below the top value, so the parse
// recursion and the tree's destruction stay shallow; every other allocation is proportional to
// the input's length. Numbers are read with std::from_chars, so the process locale never
// changes how "1.5" reads. Nothing throws except on exhausted memory.
// Any thread; each parse and each tree is independent. Callers run on the message thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx27 {

struct JsonMember;

// One parsed value. Only the fields of its kind are meaningful; the others stay false, 0, empty.
struct JsonValue
{
    static constexpr int32_t kNull = 0;
    static constexpr int32_t kBool = 1;
    static constexpr int32_t kNumber = 2;
    static constexpr int32_t kString = 3;
    static constexpr int32_t kArray = 4;
    static constexpr int32_t kObject = 5;

    int32_t kind = kNull;
    bool boolValue = false;
    double number = 0.0;             // always finite
    std::string text;                // a string's bytes (UTF-8, not validated)
    std::vector<JsonValue> items;    // an array's elements, in order
    std::vector<JsonMember> members; // an object's members in document order, duplicates kept

    JsonValue();
    ~JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;

    // The value of the first member whose key has exactly the bytes of `key` (same length,
    // case counts); nullptr when there is none, `key` is null or this is not an object.
    const JsonValue* find(const char* key) const noexcept;
    // True when find() finds a member, whatever its kind.
    bool has(const char* key) const noexcept;
    // The member through jsonToInt when it is a number; `fallback` otherwise (no booleans,
    // no numeric strings).
    int getInt(const char* key, int fallback) const noexcept;
    // The member when it is a boolean; `fallback` otherwise (a number 1 does not count).
    bool getBool(const char* key, bool fallback) const noexcept;
    // A copy of the member's text when it is a string; a copy of `fallback` otherwise.
    std::string getString(const char* key, std::string_view fallback) const;
};

struct JsonMember
{
    std::string key; // the decoded key
    JsonValue value;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::~JsonValue() = default;
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

// Deepest nesting below the top value (which has depth 0); a value at depth 65 is refused.
inline constexpr int kJsonMaxDepth = 64;

// The state of one parse over the input bytes [pos, end). `error` stays empty until the first
// fault, which ends the parse; an inner message is never replaced by an outer one.
struct JsonParser
{
    const char* pos = nullptr;
    const char* end = nullptr;
    std::string error;

    // Moves pos past spaces, tabs, line feeds and carriage returns.
    void skipSpace() noexcept;
    // Parses one value at `depth` into `out`; false with `error` set on a fault (`out` then
    // holds what was built).
    bool parseValue(JsonValue& out, int depth);
    // Parses a string; pos is on its opening quotation mark. Appends the decoded bytes to `out`.
    bool parseString(std::string& out);
    // Parses a number run starting at pos into `out`.
    bool parseNumber(double& out);

private:
    bool fail(const char* message);
};

// Parses the whole of `text` into `result` (reset to null first). True on success; on failure
// false, and `*error` (when given) gets the message; `result` holds what was built.
bool parseJson(std::string_view text, JsonValue& result, std::string* error = nullptr);

// Nearest int, halves away from zero; saturates at the int32 range (checked before rounding).
// NaN gives 0.
int jsonToInt(double value) noexcept;

} // namespace vx27
