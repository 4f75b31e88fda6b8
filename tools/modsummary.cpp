// Prints a module file's channel-picker summary JSON (what the picker is shown), one line.
//   modsummary FILE

#include "formats/ImportSummary.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: modsummary FILE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
    {
        std::cerr << "can't read " << argv[1] << "\n";
        return 1;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cout << vx27::inspectModule(bytes.data(), bytes.size()) << "\n";
    return 0;
}
