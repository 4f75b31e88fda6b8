// The synth op and the installing of an instrument into a slot: render it, give the slot the
// rendering as its sample, record both for undo. Message thread, under the document lock.

#include "document/Document.h"
#include "edit/Json.h"
#include "edit/SynthJson.h"
#include "edit/SynthPresets.h"
#include "song/JsonText.h"
#include "song/Song.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace vx27 {

namespace {

constexpr std::size_t kSampleNameChars = 22;

// The instrument of "new": a square with a slow pulse sweep and a short decay.
SynthIns newSynthIns()
{
    SynthIns ins;
    ins.on = 1;
    ins.volume = 64;
    ins.waveLength = 3;
    ins.filter[0] = 1;
    ins.filter[1] = 63;
    ins.filter[2] = 4;
    ins.square[0] = 32;
    ins.square[1] = 63;
    ins.square[2] = 1;
    const uint8_t env[7] = {1, 64, 20, 48, 0, 30, 0};
    std::copy(std::begin(env), std::end(env), ins.env);
    ins.plSpeed = 1;
    ins.plistLength = 1;
    PlistEntry& step = ins.plist[0]; // note 1 on a square, pulse sweep on (command 4, 15)
    step.note = 1;
    step.waveform = 3;
    step.fx1 = 4;
    step.param1 = 15;
    return ins;
}

} // namespace

void Document::installSynthIns(Transaction& tx, int slot, const SynthIns& instrument,
                               std::string_view name, const int8_t* wave, int32_t waveBytes)
{
    if (slot < 0 || slot >= kSlotCount)
        return;
    SynthIns ins = instrument;
    ins.on = 1;
    ins.sanitize();

    // Without a given wave the instrument reads its source slot, never its own slot.
    if (wave == nullptr || waveBytes <= 0)
    {
        wave = nullptr;
        waveBytes = 0;
        const int source = ins.ext.waveSource;
        if (source >= 1 && source <= kSlotCount && source - 1 != slot)
        {
            const int32_t length = std::clamp<int32_t>(song.headers[source - 1].length, 0,
                                                       kSlotBytes);
            if (length > 0)
            {
                wave = song.highPlane.data() + std::size_t(source - 1) * kSlotBytes;
                waveBytes = length;
            }
        }
    }

    std::vector<int8_t> high;
    SampleHeader header;
    ins.render(high, header.loopStart, header.loopLength, wave, waveBytes);
    header.name = asciiName(name, kSampleNameChars);
    header.length = static_cast<int32_t>(high.size());
    if (header.loopLength < 2)
        header.loopLength = 2;
    header.finetune = 0;
    header.volume = ins.volume;

    std::vector<uint8_t> low;
    replaceSampleData(tx, slot, high, header, low);
    recordSynthInsUndo(tx, slot, ins);
}

std::string Document::applySynthEdit(const JsonValue& op, std::string* delta)
{
    int slotNumber = cursor.sample;
    if (const JsonValue* v = op.find("slot"); v != nullptr && v->kind == JsonValue::kNumber)
        slotNumber = jsonToInt(v->number);
    if (slotNumber < 1 || slotNumber > kSlotCount)
        return "bad slot";
    const int slot = slotNumber - 1;
    const std::string action = op.getString("action", {});

    Transaction tx;
    if (action == "new")
    {
        const std::string& current = song.headers[slot].name;
        installSynthIns(tx, slot, newSynthIns(), current.empty() ? "synth" : current);
    }
    else if (action == "set")
    {
        const JsonValue* insValue = op.find("ins");
        if (insValue == nullptr)
            return "synth set needs ins";
        SynthIns ins;
        std::string error;
        if (!readSynthInsJson(*insValue, ins, error))
            return error;
        installSynthIns(tx, slot, ins, song.headers[slot].name);
    }
    else if (action == "preset")
    {
        const int index = op.getInt("preset", -1);
        if (index < 0 || index >= kSynthPresetCount)
            return "no such preset";
        SynthIns ins;
        std::string error;
        if (!loadSynthPreset(index, ins, error))
            return error;
        installSynthIns(tx, slot, ins, builtinSynthPresets[index].name);
    }
    else if (action == "render")
    {
        if (song.synths[slot].on == 0)
            return "not a synth slot";
        recordSynthInsUndo(tx, slot, SynthIns{}); // the rendering stays as a plain sample
    }
    else
    {
        return "unknown synth action '" + action + "'";
    }
    commit(std::move(tx), delta, {});
    return {};
}

} // namespace vx27
