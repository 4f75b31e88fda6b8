// Fuzzes the synth instrument reader and renderer, and LOAD WAV's wave cutting.
// Input starting with '{': instrument JSON from the panel; a read instrument must write back to
// the same instrument, and render within the sample limits (even length of at most 65,534
// bytes, a loop inside it, a silent head without a loop). Anything else: after the first byte,
// mono float frames (any bit patterns, NaN included); the wave must have the layout's size.

#include "document/Delta.h"
#include "edit/Json.h"
#include "edit/SynthJson.h"
#include "edit/SynthWave.h"
#include "song/SynthIns.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void fuzzInstrument(const uint8_t* data, std::size_t size)
{
    vx27::JsonValue value;
    if (!vx27::parseJson(std::string_view(reinterpret_cast<const char*>(data), size), value))
        return;
    vx27::SynthIns ins;
    std::string error;
    if (!vx27::readSynthInsJson(value, ins, error))
    {
        check(!error.empty());
        return;
    }
    vx27::JsonValue again;
    check(vx27::parseJson(vx27::synthJson(ins), again));
    vx27::SynthIns back;
    check(vx27::readSynthInsJson(again, back, error));
    check(back == ins);

    // The JSON text doubles as a source wave.
    std::vector<int8_t> out;
    int32_t loopStart = -1, loopLength = -1;
    ins.render(out, loopStart, loopLength, reinterpret_cast<const int8_t*>(data), int32_t(size));
    check(out.size() <= 65534 && out.size() % 2 == 0);
    check(loopStart >= 0 && loopLength >= 2);
    if (int64_t(loopStart) + loopLength > 2)
        check(int64_t(loopStart) + loopLength <= int64_t(out.size()));
    else if (out.size() >= 2)
        check(out[0] == 0 && out[1] == 0);
}

void fuzzWave(const uint8_t* data, std::size_t size)
{
    const std::size_t count = size / sizeof(float);
    std::vector<float> frames(count);
    if (count > 0)
        std::memcpy(frames.data(), data, count * sizeof(float));
    const std::vector<int8_t> wave = vx27::buildSynthWave(frames.data(), int64_t(count));
    const vx27::SynthWaveLayout layout = vx27::synthWaveLayout(int64_t(count));
    check(wave.size() == std::size_t(layout.cycles) * std::size_t(layout.cycleBytes));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] == '{')
        fuzzInstrument(data, size);
    else
        fuzzWave(data + 1, size - 1);
    return 0;
}
