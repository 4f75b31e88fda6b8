// Pattern clipboard text: writer, reader and paste.

#include "edit/PatternText.h"

#include "document/Document.h"
#include "formats/EffectTranslate.h"
#include "song/JsonText.h"
#include "song/PeriodTables.h"
#include "song/Song.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace vx27 {

namespace {

// Sixteen bytes, which is why the header search in parsePatternText needs at least 16 bytes of
// text.
constexpr std::string_view kHeaderPrefix = "ModPlug Tracker ";
constexpr std::string_view kNoPatternData = "the clipboard holds no pattern data";
constexpr char kHex[] = "0123456789ABCDEF";

bool isLineEnd(char c) noexcept { return c == '\r' || c == '\n'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Saturates at the largest int32, so counters never wrap on very large pastes.
void bump(int32_t& counter) noexcept
{
    if (counter < std::numeric_limits<int32_t>::max())
        ++counter;
}

// Any byte that is not a hex digit reads as 0, so "C1Z" gives a param of 0x10.
int hexValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// Writes the low eight bits of `value` as two upper-case hex digits.
void appendHexByte(std::string& out, unsigned value)
{
    out.push_back(kHex[(value >> 4) & 15]);
    out.push_back(kHex[value & 15]);
}

// Every cell is exactly 12 bytes: "|", 3 note, 2 sample, 3 volume and 3 effect. writePatternText's
// reserve and readRow's 12-byte step rely on this.
void appendCell(std::string& out, const Cell& cell)
{
    out.push_back('|');
    // The text's octave digit starts at '4' for note index 0, so index 13 is written as
    // kNoteNames[1] followed by '5'. readCell subtracts '4' to invert this.
    const int index = periodToNoteIndex(cell.period);
    if (index < 0)
    {
        out += "...";
    }
    else
    {
        out += kNoteNames[static_cast<std::size_t>(index % 12)];
        out.push_back(static_cast<char>('4' + index / 12));
    }

    // Sample 0 and numbers above 99 are written as "..", which reads back as a present but empty
    // sample.
    if (cell.sample >= 1 && cell.sample <= 99)
    {
        out.push_back(static_cast<char>('0' + cell.sample / 10));
        out.push_back(static_cast<char>('0' + cell.sample % 10));
    }
    else
    {
        out += "..";
    }

    // Volume column, always empty when written.
    out += "...";

    if (cell.effect == 0 && cell.param == 0)
    {
        out += "...";
        return;
    }
    // The song keeps a break's row as two decimal digits; the text writes the row itself.
    const unsigned p = cell.effect == 13 ? 10u * (cell.param >> 4) + (cell.param & 15u) : cell.param;
    out.push_back(kHex[cell.effect & 15]);
    // An effect with param 0 is written as its digit and "..", which reads back as param 0 because
    // '.' is not a hex digit.
    if (p == 0)
        out += "..";
    else
        appendHexByte(out, p);
}

// Reads one cell whose "|" is at line[0]; bytes past the line's end read as spaces.
ClipCell readCell(std::string_view line, const std::string& format, ClipBlock& block)
{
    char col[12];
    for (std::size_t i = 1; i < 12; ++i)
        col[i] = i < line.size() ? line[i] : ' ';

    ClipCell cell;
    // A cell starting with 'P' is dropped whole: it has no field flags and counts once as dropped.
    if (col[1] == 'P')
    {
        bump(block.dropped);
        return cell;
    }

    bool noteOff = false;
    if (col[1] != ' ')
    {
        cell.hasNote = true;
        if (col[1] == '.')
        {
        }
        else if (col[1] == '=' || col[1] == '^')
        {
            noteOff = true;
        }
        else if (col[1] == '~')
        {
            bump(block.dropped);
        }
        else
        {
            // The loop does not stop at a match, so the last kNoteNames entry whose two bytes
            // match wins.
            int semitone = -1;
            for (int n = 0; n < 12; ++n)
                if (col[1] == kNoteNames[n][0] && col[2] == kNoteNames[n][1])
                    semitone = n;
            if (semitone >= 0 && isDigit(col[3]))
            {
                // Notes beyond the table are folded rather than dropped. A note below the first
                // octave keeps its semitone in the lowest octave (5 - 12 = -7 gives 5). A note
                // above keeps its overshoot modulo 12 on top of index 24 (kNoteCount + 14 gives
                // 26).
                int index = semitone + 12 * (col[3] - '4');
                if (index < 0 || index >= kNoteCount)
                {
                    index = index < 0 ? semitone : 24 + (index - kNoteCount) % 12;
                    bump(block.folded);
                }
                cell.period = kPeriodTable[static_cast<std::size_t>(index)];
            }
            else
            {
                bump(block.dropped);
            }
        }
    }

    // The sample field is present if either byte is not a space. "00" sets sample 0, and a number
    // above kSlotCount keeps the flag with sample 0, so it still clears the destination.
    if (col[4] != ' ' || col[5] != ' ')
    {
        cell.hasSample = true;
        if (isDigit(col[4]) && isDigit(col[5]))
        {
            const int sample = 10 * (col[4] - '0') + (col[5] - '0');
            if (sample > kSlotCount)
                bump(block.dropped);
            else
                cell.sample = static_cast<uint8_t>(sample);
        }
        else if (col[4] != '.')
        {
            bump(block.dropped);
        }
    }

    if (col[9] == '.')
    {
        cell.hasEffect = true;
    }
    else if (col[9] != ' ')
    {
        cell.hasEffect = true;
        // The column letter and value pass through translateEffect for the source format. An
        // untranslatable effect leaves 0/0 with hasEffect set, so it clears the destination's
        // effect.
        int value = 16 * hexValue(col[10]) + hexValue(col[11]);
        // S3M text keeps a break's row as two decimal digits, as S3M modules do.
        if (format == "S3M" && col[9] == 'C')
            value = 10 * (value >> 4) + (value & 15);
        uint8_t effect = 0, param = 0;
        bool converted = false;
        if (translateEffect(format, col[9], static_cast<uint8_t>(value), effect, param, converted))
        {
            cell.effect = effect;
            cell.param = param;
            if (converted)
                bump(block.converted);
        }
        else
        {
            bump(block.dropped);
        }
    }

    if (noteOff)
    {
        // col[9] not being a space means hasEffect is set, so the substituted E C0 is pasted. A
        // note-off with no effect column, or with a real effect, is counted as dropped.
        if (cell.effect == 0 && cell.param == 0 && col[9] != ' ')
        {
            cell.effect = 14;
            cell.param = 0xC0; // note cut at tick 0
            bump(block.converted);
        }
        else
        {
            bump(block.dropped);
        }
    }

    // A volume command is kept only when the effect column is present and yields no effect; it
    // then becomes an effect. For example "c07" gives A with param 0x70, "d07" gives A 07, and
    // "v48" gives C with param 48.
    if (col[6] != ' ' && col[6] != '.')
    {
        // Only the decimal digits count, and n is capped at 15 for the nibble forms; "v" instead
        // caps the full value at 64.
        const int value = (isDigit(col[7]) ? 10 * (col[7] - '0') : 0) + (isDigit(col[8]) ? col[8] - '0' : 0);
        const int n = std::min(value, 15);
        if (cell.effect != 0 || cell.param != 0 || col[9] == ' ')
        {
            bump(block.dropped);
        }
        else
        {
            bool taken = true;
            switch (col[6])
            {
            case 'a': cell.effect = 14; cell.param = static_cast<uint8_t>(0xA0 + n); break;
            case 'b': cell.effect = 14; cell.param = static_cast<uint8_t>(0xB0 + n); break;
            case 'c': cell.effect = 10; cell.param = static_cast<uint8_t>(n * 16); break;
            case 'd': cell.effect = 10; cell.param = static_cast<uint8_t>(n); break;
            case 'v': cell.effect = 12; cell.param = static_cast<uint8_t>(std::min(value, 64)); break;
            default: taken = false; break;
            }
            bump(taken ? block.converted : block.dropped);
        }
    }
    return cell;
}

// Reads the "|" cells of one row line (line[0] is "|").
void readRow(std::string_view line, ClipBlock& block)
{
    std::vector<ClipCell>& row = block.rows.emplace_back();
    std::size_t at = 0;
    while (at < line.size())
    {
        row.push_back(readCell(line.substr(at), block.format, block));
        if (line.size() - at <= 12)
            break;
        const std::size_t next = line.find('|', at + 12);
        if (next == std::string_view::npos)
            break;
        at = next;
    }
}

} // namespace

// The header always names MOD, and the pattern is read through cellAt as it is committed. An
// invalid pattern, or a row or track range lying wholly outside the pattern, yields the header
// alone.
std::string writePatternText(const Song& song, int pattern, int row0, int row1, int track0,
                             int track1)
{
    std::string text = "ModPlug Tracker MOD\r\n";
    if (pattern < 0 || pattern >= kPatternCapacity)
        return text;
    const int firstRow = std::max(std::min(row0, row1), 0);
    const int lastRow = std::min(std::max(row0, row1), kRowsPerPattern - 1);
    const int firstTrack = std::max(std::min(track0, track1), 0);
    const int lastTrack = std::min(std::max(track0, track1), kTrackCount - 1);
    // Reserves exactly 12 bytes per cell plus CR LF per row, matching appendCell.
    if (firstRow <= lastRow && firstTrack <= lastTrack)
        text.reserve(text.size()
                     + static_cast<std::size_t>(lastRow - firstRow + 1)
                           * static_cast<std::size_t>(12 * (lastTrack - firstTrack + 1) + 2));
    for (int r = firstRow; r <= lastRow; ++r)
    {
        for (int t = firstTrack; t <= lastTrack; ++t)
            appendCell(text, *song.cellAt(pattern, r, t));
        text += "\r\n";
    }
    return text;
}

bool parsePatternText(std::string_view text, ClipBlock& block, std::string& error)
{
    block = ClipBlock{};

    std::string_view candidate;
    std::size_t scan = text.size();
    // With a header the format is the three bytes after the prefix, trimmed at the line's end, and
    // rows are read from the end of that line.
    const std::size_t header = text.size() >= 16 ? text.find(kHeaderPrefix) : std::string_view::npos;
    if (header != std::string_view::npos)
    {
        const std::size_t start = header + kHeaderPrefix.size();
        candidate = text.substr(start, 3);
        // Other trackers end a two-letter format with the line ("XM" CR LF): the candidate stops
        // at the line's end, and the rows start there.
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end != std::string_view::npos)
        {
            scan = end;
            candidate = candidate.substr(0, std::min(candidate.size(), end - start));
        }
    }
    else
    {
        // Without a header the format is the last three bytes of the first line after trailing
        // spaces are removed: "Foo XM  " gives " XM". A first line that is itself a row means
        // there is no format, so the text is rejected.
        const std::size_t end = text.find_first_of("\r\n");
        std::string_view first = text.substr(0, end);
        while (!first.empty() && first.back() == ' ')
            first.remove_suffix(1);
        if (first.size() < 3 || first.front() == '|')
        {
            error = kNoPatternData;
            return false;
        }
        candidate = first.substr(first.size() - 3);
        if (end != std::string_view::npos)
            scan = end;
    }

    // Spaces are skipped and letters are upper-cased, so " xm" becomes "XM".
    for (char c : candidate)
    {
        if (c == ' ')
            continue;
        block.format.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    const std::string& f = block.format;
    if (f != "MOD" && f != "XM" && f != "S3M" && f != "IT" && f != "MPT")
    {
        block.format.clear();
        error = kNoPatternData;
        return false;
    }

    // Only lines starting with "|" become rows; blank lines and other text between them are
    // skipped without adding a row.
    std::size_t at = scan;
    while (at < text.size())
    {
        if (isLineEnd(text[at]))
        {
            ++at;
            continue;
        }
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos)
            end = text.size();
        if (text[at] == '|')
            readRow(text.substr(at, end - at), block);
        at = end;
    }

    if (block.rows.empty())
    {
        error = kNoPatternData;
        return false;
    }
    return true;
}

// Fields a clipboard cell marks as present overwrite the destination; absent fields leave it
// untouched. The reply lists the format, the block size and the counters.
std::string Document::pastePatternText(std::string_view text, int pattern, int row, int track,
                                       bool mix, std::string* delta)
{
    if (pattern < 0 || pattern >= kPatternCapacity || row < 0 || row >= kRowsPerPattern
        || track < 0 || track >= kTrackCount)
        return "bad cell address";

    ClipBlock block;
    std::string error;
    if (!parsePatternText(text, block, error))
        return error;

    Transaction tx;
    int64_t outside = 0;
    std::size_t tracks = 0;
    for (std::size_t i = 0; i < block.rows.size(); ++i)
    {
        const std::vector<ClipCell>& cells = block.rows[i];
        // "tracks" reports the widest row of the block, including cells that fall outside the
        // pattern.
        tracks = std::max(tracks, cells.size());
        for (std::size_t j = 0; j < cells.size(); ++j)
        {
            const ClipCell& in = cells[j];
            // 64-bit: a block may have more rows or cells than an int holds.
            const uint64_t r = static_cast<uint64_t>(row) + i;
            const uint64_t t = static_cast<uint64_t>(track) + j;
            // Only cells with at least one present field count as outside. Fully blank cells
            // falling off the pattern are not counted.
            if (r >= kRowsPerPattern || t >= kTrackCount)
            {
                if (in.hasNote || in.hasSample || in.hasEffect)
                    ++outside;
                continue;
            }
            const int destRow = static_cast<int>(r);
            const int destTrack = static_cast<int>(t);
            Cell cell = pendingCell(tx, pattern, destRow, destTrack);
            // With mix, a non-empty destination field is kept even when the clipboard has a value,
            // whereas applyBlockOp's mix keeps the old field only where the incoming one is empty.
            if (in.hasNote && !(mix && cell.period != 0))
                cell.period = in.period;
            if (in.hasSample && !(mix && cell.sample != 0))
                cell.sample = in.sample;
            if (in.hasEffect && !(mix && (cell.effect != 0 || cell.param != 0)))
            {
                cell.effect = in.effect;
                cell.param = in.param;
            }
            setCell(tx, pattern, destRow, destTrack, cell);
        }
    }

    std::string reply = "{\"op\":\"paste\",\"format\":";
    reply += jsonQuote(block.format);
    reply += ",\"rows\":";
    appendUInt(reply, block.rows.size());
    reply += ",\"tracks\":";
    appendUInt(reply, tracks);
    reply += ",\"folded\":";
    appendInt(reply, block.folded);
    reply += ",\"converted\":";
    appendInt(reply, block.converted);
    reply += ",\"dropped\":";
    appendInt(reply, block.dropped);
    reply += ",\"outside\":";
    appendInt(reply, outside);
    reply += '}';
    // The summary is passed as the commit's reply, while the function itself returns "" as
    // success.
    commit(std::move(tx), delta, reply);
    return {};
}

} // namespace vx27
