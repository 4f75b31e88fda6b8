// Fuzzes the song-edit dispatcher: each input is a list of op texts, one per line (at most 64),
// applied in order to a document holding a song with samples, a synth slot, slices and notes,
// and a clipboard (a string) that starts each input with a block of pattern text.
// Checks, beyond not crashing: the revision rises by one exactly when a delta is produced; a
// failed op produces no delta; every delta parses as JSON and carries the revision; undoing
// every step of the input restores the song byte for byte.

#include "edit/Json.h"
#include "document/Document.h"
#include "engine/EngineMsg.h"
#include "song/PeriodTables.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr int kMaxOpsPerInput = 64;

void fill(vx27::Song& song, int slot, int length, bool fourteenBit)
{
    const std::size_t base = static_cast<std::size_t>(slot) * vx27::kSlotBytes;
    for (int i = 0; i < length; ++i)
    {
        song.highPlane[base + i] = static_cast<int8_t>((i * 37 + slot * 11) & 0xFF);
        if (fourteenBit)
            song.lowPlane[base + i] = static_cast<uint8_t>((i * 4) & 0xFC);
    }
    song.headers[slot].length = length;
    song.headers[slot].volume = 40;
}

void buildSong(vx27::Song& song)
{
    using namespace vx27;
    song.name = "FUZZ";
    fill(song, 0, 1000, false);
    song.headers[0].loopStart = 100;
    song.headers[0].loopLength = 200;
    song.slices[0].markerCount = 2;
    song.slices[0].startCount = 2;
    song.slices[0].markers[1] = song.slices[0].starts[1] = 500;
    song.sliceKeys = 0;
    fill(song, 1, 600, true);
    song.headers[1].loopLength = 600;
    fill(song, 2, 256, false);
    song.headers[2].loopLength = 256;
    song.synths[2].on = 1;
    for (int r = 0; r < kRowsPerPattern; r += 3)
        *song.cellAt(r % 2, r, r % 4) = Cell{kPeriodTable[r % 36], static_cast<uint8_t>(1 + r % 3),
                                             static_cast<uint8_t>(r % 16), static_cast<uint8_t>(r), 0};
    song.songLength = 3;
    song.orders[1] = 1;
    song.patternCount = 2;
}

struct State
{
    vx27::Document doc;
    vx27::Song pristine;
    std::string clipboard; // the system clipboard, as a string
    State()
    {
        buildSong(doc.song);
        pristine = doc.song;
        doc.readClipboard = [this] { return clipboard; };
        doc.writeClipboard = [this](const std::string& text) { clipboard = text; };
    }
};

State& state()
{
    static State* s = new State; // lives for the whole run
    return *s;
}

void dropPosted(vx27::Document& doc)
{
    for (vx27::EngineMsg& m : doc.overflow)
        vx27::freeMessageBuffers(m);
    doc.overflow.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    State& s = state();
    vx27::Document& doc = s.doc;
    doc.cursor = vx27::Cursor{};
    s.clipboard = "ModPlug Tracker  IT\r\n|C-501v64A06|D#7..d03...\r\n|===.....T7D|^^^..a05S62\r\n";

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const uint64_t startRevision = doc.revision;
    std::size_t at = 0;
    for (int n = 0; n < kMaxOpsPerInput && at <= input.size(); ++n)
    {
        std::size_t end = input.find('\n', at);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view op = input.substr(at, end - at);
        at = end + 1;

        const uint64_t revision = doc.revision;
        std::string delta = "stale";
        const std::string result = doc.applySongEdit(op, &delta);
        if (doc.revision != revision + (delta.empty() ? 0 : 1))
            std::abort();
        if (!result.empty() && !delta.empty())
            std::abort();
        if (!delta.empty())
        {
            vx27::JsonValue parsed;
            if (!vx27::parseJson(delta, parsed) || parsed.kind != vx27::JsonValue::kObject)
                std::abort();
            const vx27::JsonValue* rev = parsed.find("rev");
            if (rev == nullptr || rev->number != static_cast<double>(doc.revision))
                std::abort();
        }
        dropPosted(doc);
    }

    // Back to the start for the next input. The steps of one input are small (no op here grows
    // a sample), so the history holds all of them.
    if (doc.revision != startRevision)
    {
        while (!doc.undoHistory.empty())
            doc.undo(nullptr);
        doc.redoHistory.clear();
        dropPosted(doc);
        if (!(doc.song == s.pristine))
            std::abort();
    }
    return 0;
}
