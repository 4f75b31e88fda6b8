#pragma once
// MOD-family files: recognising their layout by the ID at offset 1080 and rebuilding any of
// them as a plain four-channel 31-sample MOD image from four channel picks.
// Message thread; standard library only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx27 {

struct ModLayout
{
    std::string error;       // empty when accepted
    std::string id;          // the four ID bytes as they stand
    std::string tracker;     // the tracker that writes this ID
    int32_t channels = 0;    // 1..32 when accepted
    int64_t dataOffset = 1084; // first pattern: 1084, or 1088 for Digital Tracker files
    bool pairedBlocks = false; // StarTrekker 8 channels: each pattern is two 4-channel blocks
    int32_t patternSlots = 0;  // pattern blocks stored in the file
    int32_t patternCount = 0;  // patterns
};

// One track's choice of source channels.
struct ChannelPick
{
    int32_t main = -1; // channel that plays on the track; -1 leaves it empty
    int32_t fold = -1; // channel whose cells fill the track's empty cells; -1 none
};

// Identifies a MOD-family file. Never fails other than through the layout's error.
ModLayout scanModLayout(const uint8_t* bytes, std::size_t size);

// True when a file tagged with a four-channel ID is really an eight-channel one: its size is
// exactly that of eight-channel patterns plus its sample data, and no four-channel reading of
// it fits the size. The caller has checked the ID.
bool fourChannelIdHoldsEight(const uint8_t* bytes, std::size_t size) noexcept;

// True when the file is a MOD-family file whose layout accounts for every byte: a known ID,
// the pattern blocks its orders call for and the sample data its headers announce, nothing
// more (an odd last byte allowed). Such a file is a MOD whatever its first bytes say.
bool modLayoutFillsFile(const uint8_t* bytes, std::size_t size);

// True when all four picks fit a file of `channels` channels.
bool channelPicksValid(const ChannelPick picks[4], int channels) noexcept;

// Rebuilds the file as a four-channel MOD image (assigned to `image`). Answers "" or the
// error text; `conflicts`, when given, receives the number of rows where a folded channel
// had to give way to the main channel.
std::string buildFourChannelMod(const uint8_t* bytes, std::size_t size, const ChannelPick picks[4],
                                std::vector<uint8_t>& image, int* conflicts = nullptr);

} // namespace vx27
