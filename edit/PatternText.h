#pragma once
// Pattern blocks as clipboard text in ModPlug Tracker's pattern notation, so blocks travel to and
// from other trackers: the writer behind "copy" and "cut", the reader, and the paste itself
// (Document::pastePatternText, declared with the document).
//
// Text as written: the header line "ModPlug Tracker MOD", then one line per row, each cell 12
// characters ("|C-501...C40"), every line ended by CR LF. Text as read may come from any tracker
// that writes this notation (MOD, XM, S3M, IT, MPT effects, volume columns, note-offs); it is
// untrusted: every read is bounded by the text, and the block grows linearly with it.
// Pure functions; the paste runs on the message thread under the document lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx27 {

struct Song;

// One cell as read. A flag says its column was present in the text; a present column whose value
// is 0 still clears the destination when pasted.
struct ClipCell
{
    bool hasNote = false;
    bool hasSample = false;
    bool hasEffect = false;
    uint16_t period = 0;
    uint8_t sample = 0;
    uint8_t effect = 0;
    uint8_t param = 0;

    bool operator==(const ClipCell&) const = default;
};

struct ClipBlock
{
    std::vector<std::vector<ClipCell>> rows; // the cells of each "|" line in order
    std::string format;                      // "MOD", "XM", "S3M", "IT" or "MPT"
    int32_t folded = 0;    // notes moved into the song's three octaves
    int32_t converted = 0; // effects or volume commands changed into another command
    int32_t dropped = 0;   // cells or columns not taken over
};

// The clipboard text of a rectangle of one pattern: rows row0..row1 and tracks track0..track1,
// each pair taken smaller first and clamped to the pattern. A pattern outside 0..99 gives the
// header line alone.
std::string writePatternText(const Song& song, int pattern, int row0, int row1, int track0,
                             int track1);

// Reads clipboard text into `block` (reset first). False with `error` = "the clipboard holds no
// pattern data" when the text names no known format or holds no "|" row.
bool parsePatternText(std::string_view text, ClipBlock& block, std::string& error);

} // namespace vx27
