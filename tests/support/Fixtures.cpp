#include "support/Fixtures.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vx27test {

std::filesystem::path fixtureDir()
{
    return std::filesystem::path(VX27_FIXTURE_DIR);
}

std::vector<std::filesystem::path> fixtureFiles(const std::string& sub, std::initializer_list<const char*> extensions)
{
    std::vector<std::filesystem::path> files;
    const auto dir = fixtureDir() / sub;
    if (!std::filesystem::is_directory(dir))
        return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
    {
        if (!entry.is_regular_file())
            continue;
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const char* want : extensions)
            if (ext == want)
                files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::filesystem::path> fixtureFiles(const std::string& sub)
{
    std::vector<std::filesystem::path> files;
    const auto dir = fixtureDir() / sub;
    if (!std::filesystem::is_directory(dir))
        return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> readFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("can't read " + path.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> fixtureBytes(const std::filesystem::path& relative)
{
    return readFileBytes(fixtureDir() / relative);
}

} // namespace vx27test
