#include "document/Document.h"
#include "formats/AhxReader.h"
#include "song/JsonText.h"

#include <string>
#include <vector>

namespace vx27 {

std::string Document::importSynthFile(int slotNumber, const uint8_t* bytes, std::size_t size, int index,
                                      std::string* reply)
{
    if (reply != nullptr)
        reply->clear();
    reclaimBuffers();
    if (slotNumber < 1 || slotNumber > kSlotCount)
        return "bad slot";

    std::vector<SynthIns> instruments;
    std::vector<std::string> names;
    if (std::string error = readAhx(bytes, size, instruments, names); !error.empty())
        return error;

    if (index >= 1)
    {
        if (instruments.size() < static_cast<std::size_t>(index))
        {
            std::string error = "the file has ";
            appendInt(error, static_cast<int64_t>(instruments.size()));
            return error + " instruments";
        }
        const std::size_t k = static_cast<std::size_t>(index) - 1;
        instruments = {instruments[k]};
        names = {names[k]};
    }

    const int chosen = slotNumber - 1;
    const std::size_t wanted = instruments.size();
    std::vector<int> targets = {chosen};
    for (int s = 0; s < kSlotCount && targets.size() < wanted; ++s)
        if (s != chosen && song.headers[s].length == 0 && song.synths[s].on == 0)
            targets.push_back(s);

    // A song of more instruments than the song has slots can only ever go in part: it fills
    // what is free and says how many stayed out. Smaller files go whole or not at all.
    const bool overfull = wanted > static_cast<std::size_t>(kSlotCount);
    if (targets.size() < wanted && !overfull)
    {
        std::string error = "needs ";
        appendInt(error, static_cast<int64_t>(wanted));
        error += " sample slots (";
        appendInt(error, static_cast<int64_t>(targets.size()));
        error += " free from slot ";
        appendInt(error, slotNumber);
        return error + ")";
    }

    Transaction tx;
    std::vector<int32_t> filled;
    int ringMod = 0;
    for (std::size_t k = 0; k < targets.size(); ++k)
    {
        std::string name = names[k];
        if (name.empty())
        {
            name = "synth ";
            appendInt(name, static_cast<int64_t>(k) + 1);
        }
        installSynthIns(tx, targets[k], instruments[k], name);
        filled.push_back(targets[k] + 1);
        if (usesRingModulation(instruments[k]))
            ++ringMod;
    }

    std::string info = "{\"op\":\"importSynth\",\"slots\":";
    info += intListJson(filled);
    info += ",\"ringMod\":";
    appendInt(info, ringMod);
    if (overfull)
    {
        info += ",\"leftOut\":";
        appendInt(info, static_cast<int64_t>(wanted - targets.size()));
    }
    info += '}';
    commit(std::move(tx), reply, info);
    return {};
}

} // namespace vx27
