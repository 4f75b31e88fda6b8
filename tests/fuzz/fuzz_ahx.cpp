// Reads arbitrary bytes as an AHX or HivelyTracker song or instrument file: every answer must
// be one of the reader's messages, with one name per instrument and every instrument legal.

#include "formats/AhxReader.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<vx27::SynthIns> instruments;
    std::vector<std::string> names;
    int ringMod = -1;
    const std::string error = vx27::readAhx(data, size, instruments, names, &ringMod);
    if (!(error.empty() || error == "not an AHX or HivelyTracker file" || error == "damaged song file"
          || error == "damaged instrument file" || error == "the song has no instruments"))
        std::abort();
    if (names.size() != instruments.size() || instruments.size() > 64 || ringMod < 0
        || ringMod > static_cast<int>(instruments.size()))
        std::abort();
    for (std::size_t i = 0; i < instruments.size(); ++i)
    {
        vx27::SynthIns copy = instruments[i];
        copy.sanitize();
        if (!(copy == instruments[i]) || instruments[i].on != 1 || names[i].size() > 127)
            std::abort();
    }
    return 0;
}
