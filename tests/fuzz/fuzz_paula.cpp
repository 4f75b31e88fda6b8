// Drives the Paula voices and an output filter with arbitrary register writes, rates, clocks and
// render lengths: nothing may crash, stall or produce a non-finite sample.

#include "engine/paula/AmigaFilter.h"
#include "engine/paula/Paula.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct Reader
{
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    template <typename T>
    T get()
    {
        T v{};
        const size_t n = std::min(sizeof(T), size - pos);
        std::memcpy(&v, data + pos, n);
        pos += n;
        return v;
    }
    bool done() const { return pos >= size; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static vx27::ChipMemory* chip = [] {
        auto* c = new vx27::ChipMemory();
        for (size_t i = 0; i < 65536; ++i)
        {
            c->high[i] = static_cast<int8_t>(i * 29);
            c->low[i] = static_cast<uint8_t>(i * 13);
        }
        return c;
    }();
    static float out[4096];
    static float right[4096];

    auto paula = std::make_unique<vx27::Paula>();
    paula->chip = chip;
    vx27::AmigaFilter filter;
    filter.configure(48000, 0, 0);
    Reader in{data, size};
    for (int ops = 0; ops < 64 && !in.done(); ++ops)
    {
        const uint8_t op = in.get<uint8_t>();
        const int v = op >> 5 & 3;
        vx27::PaulaVoice& voice = paula->voices[v];
        switch (op & 15)
        {
        case 0: voice.start = in.get<uint32_t>(); break;
        case 1: voice.length = in.get<uint16_t>(); break;
        case 2: voice.period = in.get<int32_t>(); break;
        case 3: voice.volume = in.get<uint16_t>(); break;
        case 4: paula->restartDma(in.get<uint8_t>()); break;
        case 5: voice.dmaOn = in.get<uint8_t>(); break;
        case 6: paula->rate = in.get<int32_t>(); break;
        case 7: paula->clock = in.get<int64_t>(); break;
        case 8: paula->fourteenBit = in.get<uint8_t>(); break;
        case 9: paula->stepVoice(v, static_cast<double>(in.get<uint8_t>()) / 256.0, in.get<uint8_t>() & 1); break;
        case 10: paula->skipVoice(v, in.get<int64_t>()); break;
        case 11: paula->settle(); break;
        case 12:
            filter.configure(in.get<int32_t>(), in.get<uint8_t>() % 3, in.get<uint8_t>() & 1);
            break;
        case 13: filter.setLed(in.get<uint8_t>() & 1); break;
        default:
        {
            const int n = 1 + in.get<uint16_t>() % 4096;
            paula->renderVoice(v, out, n);
            for (int i = 0; i < n; ++i)
            {
                if (!std::isfinite(out[i]))
                    std::abort();
                right[i] = out[i];
            }
            filter.process(out, right, n);
            break;
        }
        }
    }
    return 0;
}
