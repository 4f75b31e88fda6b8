#pragma once
// Writes small AHX and HivelyTracker songs and instrument files for table tests. Header fields
// are written raw so that tests can give the reader values a writer would never produce.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vx27test {

// One instrument as stored in a file: a 22-byte header and the raw entries (4 bytes each for
// AHX, 5 for HivelyTracker).
struct RawIns
{
    std::vector<uint8_t> header = std::vector<uint8_t>(22, 0);
    std::vector<uint8_t> entries;
    std::string name;
    int entryCount = 0;
};

// An AHX instrument (volume 40, wave length 2) or a HivelyTracker one (volume 50).
RawIns ahxIns(std::initializer_list<std::array<uint8_t, 4>> rows, std::string name = {});
RawIns hvlIns(std::initializer_list<std::array<uint8_t, 5>> rows, std::string name = {});

// A song: header, subsong list, position list, tracks, instruments, then the name area.
struct SongDesc
{
    bool hively = false;
    uint8_t version = 1;
    int length = 1;       // L
    int rows = 4;         // R
    int highestTrack = 1; // T
    bool track0Stored = true;
    int subsongs = 0;
    int hvlChannelsByte = 0; // HivelyTracker byte 8
    std::vector<std::vector<uint8_t>> hvlRows; // HivelyTracker: one entry per stored row (1 or 5 bytes)
    std::vector<RawIns> instruments;
    int instrumentCountByte = -1; // -1: the list's size
    std::string title = "song";
    int nameOffsetOverride = -1;
};

std::vector<uint8_t> buildAhxSong(const SongDesc& desc);
std::vector<uint8_t> buildInsFile(bool hively, const RawIns& ins);

} // namespace vx27test
