// Reads an XM, S3M or IT module and prints one JSON line: format, tracker, channels, counts,
// decoded frames, the CRC-32 of all sample data and the readers' self-checks. Exits non-zero
// when the file can't be read or a self-check fails.
//   moddump FILE

#include "tools/support/ModuleDump.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: moddump FILE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
    {
        std::cerr << "moddump: can't open " << argv[1] << "\n";
        return 1;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const vx27tools::ModuleDump d = vx27tools::dumpModule(bytes.data(), bytes.size());
    std::cout << d.json << "\n";
    if (!d.failure.empty())
    {
        std::cerr << "moddump: " << argv[1] << ": " << d.failure << "\n";
        return 1;
    }
    return 0;
}
