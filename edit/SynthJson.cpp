#include "edit/SynthJson.h"

#include "edit/Json.h"
#include "song/SynthIns.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vx27 {

namespace {

int clampInt(double number, int low, int high) noexcept
{
    return std::clamp(jsonToInt(number), low, high);
}

// A number member, clamped; absent or another kind leaves `field` alone.
template <typename T>
void readNumber(const JsonValue& object, const char* key, int low, int high, T& field)
{
    const JsonValue* v = object.find(key);
    if (v != nullptr && v->kind == JsonValue::kNumber)
        field = static_cast<T>(clampInt(v->number, low, high));
}

// The items of a fixed-length array as numbers (a non-number item reads as 0), or nullptr when
// the member is absent, not an array, or of another length.
const std::vector<JsonValue>* fixedArray(const JsonValue& object, const char* key, std::size_t n)
{
    const JsonValue* v = object.find(key);
    if (v == nullptr || v->kind != JsonValue::kArray || v->items.size() != n)
        return nullptr;
    return &v->items;
}

// Item i of a fixed array: a non-number holds 0.0, so no kind check is needed.
int item(const std::vector<JsonValue>& items, std::size_t i, int low, int high) noexcept
{
    return clampInt(items[i].number, low, high);
}

template <std::size_t N>
void readTriple(const JsonValue& object, const char* key, const int (&high)[N], uint8_t (&field)[N])
{
    if (const auto* items = fixedArray(object, key, N))
        for (std::size_t i = 0; i < N; ++i)
            field[i] = static_cast<uint8_t>(item(*items, i, 0, high[i]));
}

bool readPlist(const JsonValue& list, SynthIns& ins, std::string& error)
{
    if (list.items.size() > std::size_t(kPlistRows))
    {
        error = "255 performance-list steps at most";
        return false;
    }
    for (std::size_t r = 0; r < list.items.size(); ++r)
    {
        const JsonValue& step = list.items[r];
        if (step.kind != JsonValue::kArray || step.items.size() != 7)
        {
            error = "a plist step is [note, fixed, waveform, fx1, param1, fx2, param2]";
            return false;
        }
        for (const JsonValue& v : step.items)
            if (v.kind != JsonValue::kNumber)
            {
                error = "plist values must be numbers";
                return false;
            }
        const auto& s = step.items;
        PlistEntry& p = ins.plist[r];
        p.note = static_cast<uint8_t>(item(s, 0, 0, 60));
        p.fixed = jsonToInt(s[1].number) > 0 ? 1 : 0;
        p.waveform = static_cast<uint8_t>(item(s, 2, 0, 5));
        p.fx1 = static_cast<uint8_t>(item(s, 3, 0, 15));
        p.param1 = static_cast<uint8_t>(item(s, 4, 0, 255));
        p.fx2 = static_cast<uint8_t>(item(s, 5, 0, 15));
        p.param2 = static_cast<uint8_t>(item(s, 6, 0, 255));
    }
    ins.plistLength = static_cast<uint8_t>(list.items.size());
    return true;
}

void readExt(const JsonValue& object, SynthExt& e)
{
    readNumber(object, "clock", 0, 4, e.clock);
    readNumber(object, "reso", 0, 63, e.reso);
    readNumber(object, "envFilter", -63, 63, e.envFilter);
    readNumber(object, "velFilter", -63, 63, e.velFilter);
    if (const auto* w = fixedArray(object, "wheel", 2))
    {
        e.wheelTarget = static_cast<uint8_t>(item(*w, 0, 0, 3));
        e.wheelAmount = static_cast<int8_t>(item(*w, 1, -63, 63));
    }
    if (const auto* l = fixedArray(object, "lfo", 5))
    {
        e.lfoShape = static_cast<uint8_t>(item(*l, 0, 0, 4));
        e.lfoRate = static_cast<uint8_t>(item(*l, 1, 0, 255));
        e.lfoFilter = static_cast<int8_t>(item(*l, 2, -63, 63));
        e.lfoPulse = static_cast<int8_t>(item(*l, 3, -63, 63));
        e.lfoWave = static_cast<int8_t>(item(*l, 4, -63, 63));
    }
    if (const auto* w = fixedArray(object, "wave", 4))
    {
        e.waveSource = static_cast<uint8_t>(item(*w, 0, 0, 31));
        e.waveCycles = static_cast<uint16_t>(item(*w, 1, 1, 256));
        e.waveFirst = static_cast<uint8_t>(item(*w, 2, 0, 255));
        e.waveScan = static_cast<int8_t>(item(*w, 3, -63, 63));
    }
}

} // namespace

bool readSynthInsJson(const JsonValue& value, SynthIns& ins, std::string& error)
{
    if (value.kind != JsonValue::kObject)
    {
        error = "ins must be an object";
        return false;
    }
    ins = SynthIns{};
    ins.on = 1;

    readNumber(value, "volume", 0, 64, ins.volume);
    readNumber(value, "waveLength", 0, 5, ins.waveLength);
    readNumber(value, "plSpeed", 0, 255, ins.plSpeed);
    readTriple(value, "filter", {63, 63, 63}, ins.filter);
    readTriple(value, "square", {255, 255, 255}, ins.square);
    readTriple(value, "vibrato", {255, 255, 15}, ins.vibrato);
    if (const auto* h = fixedArray(value, "hardCut", 2))
    {
        ins.hardCut[1] = static_cast<uint8_t>(item(*h, 0, 0, 7)); // written frames first
        ins.hardCut[0] = jsonToInt((*h)[1].number) > 0 ? 1 : 0;
    }
    readTriple(value, "env", {255, 64, 255, 64, 255, 255, 64}, ins.env);
    if (const JsonValue* list = value.find("plist"); list != nullptr && list->kind == JsonValue::kArray)
        if (!readPlist(*list, ins, error))
            return false;
    if (const JsonValue* ext = value.find("ext"); ext != nullptr && ext->kind == JsonValue::kObject)
        readExt(*ext, ins.ext);

    ins.sanitize();
    return true;
}

} // namespace vx27
