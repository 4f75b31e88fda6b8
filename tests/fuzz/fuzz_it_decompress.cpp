// Decodes arbitrary bytes as IT-compressed sample data (both widths, with and without the
// IT 2.15 delta) and as 4-bit ADPCM. The first byte picks the form, the next three the count
// (up to 2^20 values); the rest is the data.

#include "formats/ItReader.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const bool is16 = (data[0] & 1) != 0;
    const bool delta = (data[0] & 2) != 0;
    const uint64_t count = (data[1] | data[2] << 8 | static_cast<uint32_t>(data[3]) << 16) % ((1u << 20) + 1);
    const vx27::ByteView in{data + 4, size - 4};

    std::vector<int16_t> out(count, 0);
    uint64_t pos = 0;
    vx27::ImportChecks checks;
    const bool ok = vx27::decompressItSample(in, pos, count, is16, delta, out, &checks);
    if (pos > in.size || (ok && checks.failedBlocks != 0))
        std::abort();
    if (!is16)
        for (int16_t v : out)
            if (v < -128 || v > 127)
                std::abort();

    std::vector<int16_t> adpcm;
    vx27::decodeAdpcm4(in, data[0] >> 2, count, adpcm);
    if (adpcm.size() > count || adpcm.size() != vx27::adpcm4Values(in, data[0] >> 2, count))
        std::abort();
    return 0;
}
