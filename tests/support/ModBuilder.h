#pragma once
// Writes MOD images from a few lines of description, for table tests.
//
//   ModBuilder mod;
//   mod.sample(1, {.lengthWords = 500, .volume = 64})
//      .row(0, 0, "C-2 01 A0F | --- 00 000 | E-2 01 C20 | ---")
//      .row(0, 1, "D-2 01 000");
//   std::vector<uint8_t> bytes = mod.build();
//
// Header fields are written raw (word counts, volume byte, length byte) so that tests can
// give the reader values a writer would never produce.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx27test {

struct SampleDesc
{
    std::string name;
    uint16_t lengthWords = 0;
    uint8_t finetune = 0;      // whole byte as stored
    uint8_t volume = 64;
    uint16_t loopStartWords = 0;
    uint16_t loopLengthWords = 1;
    // Data; when empty the builder writes a square wave of the header's length
    // (+100 / -100, 16-byte cycle).
    std::vector<int8_t> data;
};

// The builder's square wave at full volume, looped whole: a note on it sounds until stopped.
SampleDesc loopedSquare(uint16_t lengthWords);

class ModBuilder
{
public:
    ModBuilder();

    ModBuilder& name(std::string_view title);
    ModBuilder& id(std::string_view fourChars);
    ModBuilder& songLengthByte(uint8_t length);
    ModBuilder& order(int position, uint8_t pattern);
    ModBuilder& orders(std::initializer_list<uint8_t> patterns); // positions 0.. and length
    ModBuilder& sample(int slotNumber, SampleDesc header);          // slot 1..31
    // One row of up to four cells separated by '|': "C-2 01 A0F", "--- 00 000", "---",
    // "P428 01 000" for a raw period. Sample numbers are hex, as trackers show them.
    ModBuilder& row(int pattern, int row, std::string_view cells);
    // Patterns stored in the image; by default the highest order entry plus one.
    ModBuilder& patternsStored(int count);
    // Bytes to drop from the end, or to append (0 bytes), after the sample data.
    ModBuilder& truncateBy(std::size_t bytes);
    ModBuilder& appendJunk(std::size_t bytes);

    std::vector<uint8_t> build() const;

private:
    std::string title_;
    std::string id_ = "M.K.";
    uint8_t lengthByte_ = 1;
    uint8_t orders_[128] = {};
    SampleDesc samples_[31];
    std::vector<std::vector<uint8_t>> patterns_; // 1024 bytes each, grown on demand
    int patternsStored_ = -1;
    std::size_t truncate_ = 0;
    std::size_t junk_ = 0;
};

// Period of a note name such as "C-2" at finetune 0; 0 for "---". Throws on a bad name.
uint16_t notePeriod(std::string_view note);

} // namespace vx27test
