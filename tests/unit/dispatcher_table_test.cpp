// Every op of the song-edit dispatcher in one table: a success case each, every message each op
// can answer, and the quiet cases that change nothing. A failing op must leave the song, the
// revision, the histories, the posted messages and the delta as they were; a committing op
// raises the revision by one, files one undo step and writes a delta that parses, and undoing
// it restores the song.

#include "dispatcher_fixture.h"

#include "edit/Dispatcher.h"
#include "edit/Json.h"
#include "document/Document.h"
#include "song/PeriodTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vx27;
using vx27test::opType;

// The five ways an op can end; each selects which invariants the table loop checks after the op.
enum class Outcome
{
    // Song, revision, histories, undo cost and delta stay as they were, and nothing is posted.
    error,   // answers `error`; nothing changes
    // Redo history emptied, messages posted ending in a commit message, and undo must restore the
    // song.
    commit,  // one undo step, a delta, revision + 1
    // Same checks as error, but the result must be empty.
    quiet,   // answers ""; nothing changes, no delta (no message posted unless `posts`)
    posts,   // answers ""; no step, no delta; messages posted
    history, // undo or redo: the histories move, a delta, revision + 1
};

// One table row: label names the row in failure traces, setup runs on the fresh rich song before
// the op, check runs after the generic checks for the outcome.
struct Case
{
    const char* label;
    std::string op;
    Outcome outcome;
    // Compared with the result only when the outcome is error.
    std::string error = {};
    std::function<void(Document&)> setup = {};
    // Looks at the document after the op; `before` is the song before it, `posted` the messages.
    std::function<void(const Song& before, const Document& doc, const std::string& delta,
                       const std::vector<EngineMsg>& posted)>
        check = {};
};

// Commits one cell change through the document directly, not through the dispatcher, so an undo or
// redo case starts with exactly one step in the history.
void commitCell(Document& doc, int pattern, int row, int track, uint16_t period)
{
    Transaction tx;
    // Copies the current cell so only the period changes and the other fields keep their values.
    Cell c = *doc.song.cellAt(pattern, row, track);
    c.period = period;
    doc.setCell(tx, pattern, row, track, c);
    // No delta is wanted from this setup commit.
    doc.commit(std::move(tx), nullptr);
}

void makeFullSong(Document& doc)
{
    // 128 is the largest accepted length (129 answers "bad length"), so insertOrder finds no room.
    doc.song.songLength = 128;
}

// Callbacks that read an empty text and drop whatever is written; without them copy, cut and paste
// answer "no clipboard".
void setClipboards(Document& doc)
{
    doc.readClipboard = [] { return std::string(); };
    doc.writeClipboard = [](const std::string&) {};
}

const Cell& cellOf(const Document& doc, int p, int r, int t) { return *doc.song.cellAt(p, r, t); }

std::vector<Case> cases()
{
    // Filled in order; each row later runs on its own fresh document.
    std::vector<Case> v;
    // Shorthand for error rows: label, op text, expected message and optional setup.
    const auto err = [&](const char* label, std::string op, std::string error,
                         std::function<void(Document&)> setup = {}) {
        v.push_back({label, std::move(op), Outcome::error, std::move(error), std::move(setup)});
    };

    // --- parse and dispatch ---
    err("empty text", "", "bad JSON: unexpected end");
    // Parse errors carry the JSON parser's message after "bad JSON: ".
    err("broken object", "{\"type\":\"cell\"", "bad JSON: expected ',' or '}'");
    err("trailing text", "{\"type\":\"undo\"} x", "bad JSON: trailing characters");
    // A type of the wrong kind reads as an empty name, as does a missing type or a top-level
    // array.
    err("type is a number", "{\"type\":5}", "unknown op ''");
    err("top-level array", "[\"undo\"]", "unknown op ''");
    err("no type", "{\"pattern\":1}", "unknown op ''");
    // Op names are matched case by case.
    err("case differs", "{\"type\":\"Undo\"}", "unknown op 'Undo'");
    err("unknown name", opType("fly"), "unknown op 'fly'");
    // With a repeated key the first one is read, so this is op 'nope', not undo.
    err("second type ignored", "{\"type\":\"nope\",\"type\":\"undo\"}", "unknown op 'nope'");

    // --- undo and redo ---
    v.push_back({"undo with nothing to undo", opType("undo"), Outcome::quiet});
    v.push_back({"redo with nothing to redo", opType("redo"), Outcome::quiet});
    // The setup sets period 300 in pattern 5, which the rich song leaves empty, so undo puts
    // period 0 back and the delta writes it as the note "---".
    v.push_back({"undo", opType("undo"), Outcome::history, {},
                 [](Document& d) { commitCell(d, 5, 6, 2, 300); },
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_EQ(cellOf(d, 5, 6, 2).period, 0);
                     EXPECT_TRUE(d.undoHistory.empty());
                     EXPECT_EQ(d.redoHistory.size(), 1u);
                     EXPECT_NE(delta.find("\"cells\":[[5,6,2,\"---\",0,0,0]]"), std::string::npos) << delta;
                     EXPECT_NE(delta.find("\"undo\":false,\"redo\":true"), std::string::npos) << delta;
                 }});
    // Setup commits and undoes, leaving one redo step and no undo step.
    v.push_back({"redo", opType("redo"), Outcome::history, {},
                 [](Document& d) {
                     commitCell(d, 5, 6, 2, 300);
                     d.undo(nullptr);
                 },
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_EQ(cellOf(d, 5, 6, 2).period, 300);
                     EXPECT_EQ(d.undoHistory.size(), 1u);
                     EXPECT_TRUE(d.redoHistory.empty());
                     EXPECT_NE(delta.find("\"undo\":true,\"redo\":false"), std::string::npos) << delta;
                 }});

    // --- cursor, transport, launch, jam ---
    v.push_back({"cursor clamps and keeps non-boolean flags",
                 opType("cursor", "\"sample\":0,\"octave\":7,\"edit\":1,\"record\":true,\"row\":99,"
                                  "\"pos\":-4,\"pattern\":12.6,\"track\":2,\"step\":\"3\""),
                 Outcome::posts, {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto& posted) {
                     const Cursor& c = d.cursor;
                     EXPECT_EQ(c.sample, 1);
                     EXPECT_EQ(c.octave, 3);
                     EXPECT_FALSE(c.edit);
                     EXPECT_TRUE(c.record);
                     EXPECT_EQ(c.row, 63);
                     EXPECT_EQ(c.pos, 0);
                     EXPECT_EQ(c.pattern, 13);
                     EXPECT_EQ(c.track, 2);
                     EXPECT_EQ(c.step, 1);
                     ASSERT_EQ(posted.size(), 2u);
                     EXPECT_EQ(posted[0].type, kMsgRecordTarget);
                     EXPECT_EQ(posted[0].a, 2);
                     EXPECT_EQ(posted[0].b, 1);
                     EXPECT_EQ(posted[0].c, 2);
                     EXPECT_EQ(posted[1].type, kMsgCommit);
                 }});
    // "Song" differs in case from "song", so it is not song mode; pos 300 falls to 127, row -5
    // rises to 0 and pattern 140 falls to 99.
    v.push_back({"transport: mode in other case stops, values clamped",
                 opType("transport", "\"mode\":\"Song\",\"pos\":300,\"row\":-5,\"pattern\":140"),
                 Outcome::posts, {}, {},
                 [](const Song&, const Document&, const std::string&, const auto& posted) {
                     ASSERT_EQ(posted.size(), 2u);
                     EXPECT_EQ(posted[0].type, kMsgTransport);
                     EXPECT_EQ(posted[0].a, 0);
                     EXPECT_EQ(posted[0].b, 127);
                     EXPECT_EQ(posted[0].c, 0);
                     EXPECT_EQ(posted[0].d, 99);
                     EXPECT_EQ(posted[1].type, kMsgCommit);
                 }});
    // Pos and pattern are left out, so the posted message takes 2 and 1 from the cursor; the row
    // comes from the op.
    v.push_back({"transport pattern with cursor defaults", opType("transport", "\"mode\":\"pattern\",\"row\":9"),
                 Outcome::posts,
                 {},
                 [](Document& d) {
                     d.cursor.pos = 2;
                     d.cursor.pattern = 1;
                 },
                 [](const Song&, const Document&, const std::string&, const auto& posted) {
                     ASSERT_EQ(posted.size(), 2u);
                     EXPECT_EQ(posted[0].a, 2);
                     EXPECT_EQ(posted[0].b, 2);
                     EXPECT_EQ(posted[0].c, 9);
                     EXPECT_EQ(posted[0].d, 1);
                 }});
    v.push_back({"launch", opType("launch", "\"pattern\":7"), Outcome::posts, {}, {},
                 [](const Song&, const Document&, const std::string&, const auto& posted) {
                     ASSERT_EQ(posted.size(), 2u);
                     EXPECT_EQ(posted[0].type, kMsgLaunch);
                     EXPECT_EQ(posted[0].a, 7);
                     EXPECT_EQ(posted[1].type, kMsgCommit);
                 }});
    // Missing, past 99 or of the wrong kind: each answers "bad pattern".
    err("launch without pattern", opType("launch"), "bad pattern");
    err("launch pattern 100", opType("launch", "\"pattern\":100"), "bad pattern");
    err("launch pattern as text", opType("launch", "\"pattern\":\"3\""), "bad pattern");

    // Builds a check for a jam message with the six expected fields, followed by a commit message.
    const auto jamPosts = [](int track, int period, int sample, int volume, int e, int f) {
        return [=](const Song&, const Document&, const std::string&, const std::vector<EngineMsg>& posted) {
            ASSERT_EQ(posted.size(), 2u);
            EXPECT_EQ(posted[0].type, kMsgJam);
            EXPECT_EQ(posted[0].a, track);
            EXPECT_EQ(posted[0].b, period);
            EXPECT_EQ(posted[0].c, sample);
            EXPECT_EQ(posted[0].d, volume);
            EXPECT_EQ(posted[0].e, e);
            EXPECT_EQ(posted[0].f, f);
            EXPECT_EQ(posted[1].type, kMsgCommit);
        };
    };
    // C-1 is period 856; track 9 falls to 3 and volume 80 to 64.
    v.push_back({"jam C-1", opType("jam", "\"note\":\"C-1\",\"sample\":2,\"track\":9,\"volume\":80"),
                 Outcome::posts, {}, {}, jamPosts(3, 856, 2, 64, 0, 0)});
    // Period 900 is held at 856, sample -3 rises to 0, and the absent track and volume are posted
    // as -1.
    v.push_back({"jam period 900", opType("jam", "\"period\":900,\"sample\":-3"), Outcome::posts, {}, {},
                 jamPosts(-1, 856, 0, -1, 0, 0)});
    // A note-off posts period 0 and needs no note.
    v.push_back({"jam off", opType("jam", "\"off\":true,\"track\":1"), Outcome::posts, {}, {},
                 jamPosts(1, 0, 0, -1, 0, 0)});
    // Slice 1 of slot 1 plays at the slice set's period 254 from byte 400 for 300 bytes, up to the
    // next start at 700.
    v.push_back({"jam slice", opType("jam", "\"slice\":1,\"sample\":1,\"volume\":20"), Outcome::posts, {}, {},
                 jamPosts(-1, 254, 1, 20, 400, 300)});
    // Slice 2 is the last, so it runs from 700 to the sample end at 1000: 300 bytes.
    v.push_back({"jam last slice runs to the end", opType("jam", "\"slice\":2"), Outcome::posts, {}, {},
                 jamPosts(-1, 254, 1, -1, 700, 300)});
    // With length 1001 and starts 0 and 1000, slice 1 spans a single byte, yet the posted length
    // is 2.
    v.push_back({"jam short last slice gets 2 bytes", opType("jam", "\"slice\":1,\"sample\":1"), Outcome::posts,
                 {},
                 [](Document& d) {
                     d.song.headers[0].length = 1001;
                     d.song.slices[0].startCount = 2;
                     d.song.slices[0].starts[1] = 1000;
                 },
                 jamPosts(-1, 254, 1, -1, 1000, 2)});
    err("jam without a note", opType("jam"), "jam needs a note");
    err("jam ---", opType("jam", "\"note\":\"---\""), "jam needs a note");
    err("jam octave 4", opType("jam", "\"note\":\"C-4\""), "jam needs a note");
    // A note that is given but unreadable fails even though a usable period is present.
    err("jam note beats period", opType("jam", "\"note\":\"X\",\"period\":300"), "jam needs a note");
    err("jam period 0", opType("jam", "\"period\":0"), "jam needs a note");
    err("jam off false without note", opType("jam", "\"off\":false"), "jam needs a note");
    // Slot 4 has no slice starts; slice 3 of slot 1 is past its three starts (0 to 2); a text
    // slice number also fails.
    err("jam slice of a slot without starts", opType("jam", "\"slice\":0,\"sample\":4"), "no such slice");
    err("jam slice past the count", opType("jam", "\"slice\":3,\"sample\":1"), "no such slice");
    err("jam slice of the wrong kind", opType("jam", "\"slice\":\"0\",\"sample\":1"), "no such slice");

    // --- cells and blocks ---
    v.push_back({"cell", opType("cell", "\"pattern\":2,\"row\":5,\"track\":1,\"note\":\"C-2\",\"sample\":1"),
                 Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     // C-2 is period 428; the delta lists the written cell as pattern, row, track,
                     // note, sample, effect, param.
                     EXPECT_EQ(cellOf(d, 2, 5, 1).period, 428);
                     EXPECT_EQ(cellOf(d, 2, 5, 1).sample, 1);
                     EXPECT_NE(delta.find("\"cells\":[[2,5,1,\"C-2\",1,0,0]]"), std::string::npos) << delta;
                 }});
    // Pattern 3 is never filled by the rich song, so writing "---" leaves the cell as it was and
    // nothing commits.
    v.push_back({"cell with its current values", opType("cell", "\"pattern\":3,\"row\":0,\"track\":0,\"note\":\"---\""),
                 Outcome::quiet});
    // Rows run 0 to 63; a missing address or a track of the wrong kind also fails.
    err("cell row 64", opType("cell", "\"pattern\":0,\"row\":64,\"track\":0,\"note\":\"C-1\""), "bad cell address");
    err("cell without address", opType("cell", "\"note\":\"C-1\""), "bad cell address");
    err("cell track as text", opType("cell", "\"pattern\":0,\"row\":0,\"track\":\"1\""), "bad cell address");
    err("cell bad note", opType("cell", "\"pattern\":0,\"row\":0,\"track\":0,\"note\":\"H-2\",\"sample\":3"),
        "bad note");

    // Cells land from row 62, track 2: the object form fills track 3, while the 7 at track 4 and
    // the rows that fall at 64 and 65 are outside the pattern and are skipped unchecked. The fifth
    // item 0 on E-1 sets period 0 in place of the note's.
    v.push_back({"block", opType("block", "\"pattern\":4,\"row\":62,\"track\":2,\"cells\":"
                                          "[[[\"C-1\",1,0,0],{\"note\":\"D-1\",\"cmd\":12,\"param\":32},7],"
                                          "[[\"E-1\",2,0,0,0]],[5],[\"junk\"]]"),
                 Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_EQ(cellOf(d, 4, 62, 2).period, 856);
                     EXPECT_EQ(cellOf(d, 4, 62, 3).period, 762);
                     EXPECT_EQ(cellOf(d, 4, 62, 3).effect, 12);
                     EXPECT_EQ(cellOf(d, 4, 63, 2).period, 0);
                     EXPECT_EQ(cellOf(d, 4, 63, 2).sample, 2);
                     EXPECT_NE(delta.find("[4,62,2,"), std::string::npos) << delta;
                 }});
    err("block without address", opType("block", "\"cells\":[]"), "bad cell address");
    err("block without cells", opType("block", "\"pattern\":0,\"row\":0,\"track\":0"), "block needs cells");
    // Cells must be an array; an object answers the same message as a missing key.
    err("block cells an object", opType("block", "\"pattern\":0,\"row\":0,\"track\":0,\"cells\":{}"),
        "block needs cells");
    // The third row lands below the pattern yet is still refused for not being an array.
    err("block row not an array, also below the pattern",
        opType("block", "\"pattern\":0,\"row\":62,\"track\":0,\"cells\":[[[\"C-1\",1,0,0]],[],{}]"),
        "block rows must be arrays");
    err("block with a text in the sample place",
        opType("block", "\"pattern\":0,\"row\":0,\"track\":0,\"cells\":[[[\"C-1\",\"1\",0,0]]]"),
        "cell fields must be numbers");
    // The note must be text: a number in its place answers the shape message, as a three-item cell
    // does.
    err("block with a numeric note",
        opType("block", "\"pattern\":0,\"row\":0,\"track\":0,\"cells\":[[[1,1,0,0]]]"),
        "cell must be [note,sample,cmd,param(,period)]");
    err("block with a 3-item cell",
        opType("block", "\"pattern\":0,\"row\":0,\"track\":0,\"cells\":[[[\"C-1\",1,0]]]"),
        "cell must be [note,sample,cmd,param(,period)]");
    // One bad cell fails the whole block, so the good cell before it is not written either.
    err("block with a bad note after good cells",
        opType("block", "\"pattern\":0,\"row\":0,\"track\":0,\"cells\":[[[\"C-1\",1,0,0],[\"c-1\",1,0,0]]]"),
        "bad note");
    // An empty block writes nothing, so nothing commits.
    v.push_back({"block of nothing", opType("block", "\"pattern\":0,\"row\":0,\"track\":0,\"cells\":[]"),
                 Outcome::quiet});

    // --- clear, transpose, rows ---
    v.push_back({"clear fx, rows given backwards",
                 opType("clear", "\"pattern\":0,\"row0\":40,\"row1\":8,\"track0\":3,\"track1\":1,\"what\":\"fx\""),
                 Outcome::commit, {}, {},
                 [](const Song& before, const Document& d, const std::string&, const auto&) {
                     for (int r = 0; r < 64; ++r)
                         for (int t = 0; t < 4; ++t)
                         {
                             const Cell& was = *before.cellAt(0, r, t);
                             const Cell& now = cellOf(d, 0, r, t);
                             const bool inside = r >= 8 && r <= 40 && t >= 1;
                             EXPECT_EQ(now.period, was.period);
                             EXPECT_EQ(now.sample, was.sample);
                             EXPECT_EQ(now.effect, inside ? 0 : was.effect) << r << "," << t;
                             EXPECT_EQ(now.param, inside ? 0 : was.param) << r << "," << t;
                         }
                 }});
    // Pattern 50 is empty and no rect is given, so there is nothing to clear.
    v.push_back({"clear of an empty pattern", opType("clear", "\"pattern\":50"), Outcome::quiet});
    err("clear without pattern", opType("clear"), "bad pattern");
    err("clear bad what", opType("clear", "\"pattern\":0,\"what\":\"notes\""),
        "clear: what must be all, note, sample or fx");
    err("clear what empty", opType("clear", "\"pattern\":0,\"what\":\"\""),
        "clear: what must be all, note, sample or fx");
    // A non-text what means all; with row0 absent and row1 0 only row 0 is cleared, over every
    // track, and row 8 keeps its notes.
    v.push_back({"clear what of the wrong kind means all", opType("clear", "\"pattern\":0,\"what\":1,\"row1\":0"),
                 Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     for (int t = 0; t < 4; ++t)
                         EXPECT_EQ(cellOf(d, 0, 0, t), Cell{});
                     EXPECT_NE(cellOf(d, 0, 8, 0), Cell{});
                 }});
    // 50 semitones up puts every note in pattern 0 at period 113, empty cells stay 0, and the
    // unknown what is ignored rather than refused.
    v.push_back({"transpose", opType("transpose", "\"pattern\":0,\"semitones\":50,\"what\":\"bogus\""),
                 Outcome::commit, {}, {},
                 [](const Song& before, const Document& d, const std::string&, const auto&) {
                     for (int r = 0; r < 64; ++r)
                         for (int t = 0; t < 4; ++t)
                         {
                             const Cell& was = *before.cellAt(0, r, t);
                             const Cell& now = cellOf(d, 0, r, t);
                             EXPECT_EQ(now.period, was.period == 0 ? 0 : 113);
                             EXPECT_EQ(now.effect, was.effect);
                         }
                 }});
    // Semitones left out reads as 0, which changes nothing.
    v.push_back({"transpose by 0", opType("transpose", "\"pattern\":0"), Outcome::quiet});
    err("transpose bad pattern", opType("transpose", "\"pattern\":-1,\"semitones\":1"), "bad pattern");
    // No track means every track: row 0 becomes empty, each row moves down one, and the old row 63
    // is dropped.
    v.push_back({"insertRow", opType("insertRow", "\"pattern\":0,\"row\":0"), Outcome::commit, {}, {},
                 [](const Song& before, const Document& d, const std::string&, const auto&) {
                     for (int t = 0; t < 4; ++t)
                     {
                         EXPECT_EQ(cellOf(d, 0, 0, t), Cell{});
                         EXPECT_EQ(cellOf(d, 0, 1, t), *before.cellAt(0, 0, t));
                         EXPECT_EQ(cellOf(d, 0, 63, t), *before.cellAt(0, 62, t));
                     }
                 }});
    // Only track 2 moves up; track 1 stays and track 2's last row is left empty.
    v.push_back({"deleteRow", opType("deleteRow", "\"pattern\":1,\"row\":0,\"track\":2"), Outcome::commit, {}, {},
                 [](const Song& before, const Document& d, const std::string&, const auto&) {
                     for (int r = 0; r < 63; ++r)
                     {
                         EXPECT_EQ(cellOf(d, 1, r, 2), *before.cellAt(1, r + 1, 2));
                         EXPECT_EQ(cellOf(d, 1, r, 1), *before.cellAt(1, r, 1));
                     }
                     EXPECT_EQ(cellOf(d, 1, 63, 2), Cell{});
                 }});
    // An out-of-range track is quiet here, not an error.
    v.push_back({"deleteRow of track 7", opType("deleteRow", "\"pattern\":1,\"row\":0,\"track\":7"),
                 Outcome::quiet});
    err("insertRow row 64", opType("insertRow", "\"pattern\":0,\"row\":64"), "bad row");
    err("deleteRow without pattern", opType("deleteRow", "\"row\":3"), "bad row");

    // --- order list ---
    v.push_back({"order", opType("order", "\"pos\":5,\"pattern\":7"), Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_EQ(d.song.orders[5], 7);
                     EXPECT_EQ(d.song.patternCount, 8);
                     EXPECT_NE(delta.find("\"numPatterns\":8"), std::string::npos) << delta;
                 }});
    // Position 1 already holds pattern 1.
    v.push_back({"order unchanged", opType("order", "\"pos\":1,\"pattern\":1"), Outcome::quiet});
    err("order pos 128", opType("order", "\"pos\":128,\"pattern\":1"), "bad order");
    err("order pattern 100", opType("order", "\"pos\":0,\"pattern\":100"), "bad order");
    v.push_back({"songLength", opType("songLength", "\"length\":10"), Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_EQ(d.song.songLength, 10);
                     EXPECT_NE(delta.find("\"songLength\":10"), std::string::npos) << delta;
                 }});
    // Lengths run from 1 to 128.
    err("songLength 0", opType("songLength", "\"length\":0"), "bad length");
    err("songLength 129", opType("songLength", "\"length\":129"), "bad length");
    // Orders 0, 1, 0 become 0, 5, 1, 0 and the length rises from 3 to 4.
    v.push_back({"insertOrder", opType("insertOrder", "\"pos\":1,\"pattern\":5"), Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.songLength, 4);
                     EXPECT_EQ(d.song.orders[0], 0);
                     EXPECT_EQ(d.song.orders[1], 5);
                     EXPECT_EQ(d.song.orders[2], 1);
                     EXPECT_EQ(d.song.orders[3], 0);
                 }});
    // With no pattern given, the entry already at pos is inserted again: setup puts 9 at position
    // 3, so positions 3 and 4 both hold 9.
    v.push_back({"insertOrder appends a copy of the entry there", opType("insertOrder", "\"pos\":3"),
                 Outcome::commit,
                 {},
                 [](Document& d) {
                     d.song.orders[3] = 9;
                     d.song.patternCount = 10;
                 },
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.songLength, 4);
                     EXPECT_EQ(d.song.orders[3], 9);
                     EXPECT_EQ(d.song.orders[4], 9);
                 }});
    err("insertOrder without pos", opType("insertOrder"), "bad pos");
    // Pos may equal the length but not exceed it: position 4 of a 3-entry song fails.
    err("insertOrder past the end", opType("insertOrder", "\"pos\":4"), "position outside the song");
    err("insertOrder in a full song", opType("insertOrder", "\"pos\":3"), "song is full", makeFullSong);
    // Orders 0, 1, 0 become 1, 0 and the length falls to 2.
    v.push_back({"deleteOrder", opType("deleteOrder", "\"pos\":0"), Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.songLength, 2);
                     EXPECT_EQ(d.song.orders[0], 1);
                     EXPECT_EQ(d.song.orders[1], 0);
                 }});
    // Every later entry moves up one, so the 6 at position 127 reaches 126, 127 becomes 0, and the
    // pattern count is not lowered.
    v.push_back({"deleteOrder pulls the last entry up and ends with 0", opType("deleteOrder", "\"pos\":2"),
                 Outcome::commit,
                 {},
                 [](Document& d) {
                     d.song.orders[127] = 6;
                     d.song.patternCount = 7;
                 },
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.songLength, 2);
                     EXPECT_EQ(d.song.orders[126], 6);
                     EXPECT_EQ(d.song.orders[127], 0);
                     EXPECT_EQ(d.song.patternCount, 7);
                 }});
    err("deleteOrder pos -1", opType("deleteOrder", "\"pos\":-1"), "bad pos");
    err("deleteOrder at the length", opType("deleteOrder", "\"pos\":3"), "position outside the song");
    // A song of one position cannot lose it.
    err("deleteOrder of the only position", opType("deleteOrder", "\"pos\":0"), "song needs one position",
        [](Document& d) { d.song.songLength = 1; });

    // --- samples and name ---
    v.push_back({"sampleHeader name, volume, finetune, loop",
                 opType("sampleHeader", "\"slot\":1,\"name\":\"Sn\\u00e9re\",\"volume\":99,\"finetune\":-1,"
                                        "\"loopStart\":3,\"loopLength\":101"),
                 Outcome::commit, {}, {},
                 [](const Song& before, const Document& d, const std::string& delta, const auto&) {
                     const SampleHeader& h = d.song.headers[0];
                     EXPECT_EQ(h.name, "Sn?re");
                     EXPECT_EQ(h.volume, 64);
                     EXPECT_EQ(h.finetune, 15);
                     EXPECT_EQ(h.loopStart, 2);
                     EXPECT_EQ(h.loopLength, 100);
                     EXPECT_EQ(d.undoHistory.back().records.size(), 1u);
                     EXPECT_EQ(d.undoHistory.back().records[0].type, kUndoSampleHeader);
                     EXPECT_TRUE(d.song.highPlane == before.highPlane);
                     EXPECT_NE(delta.find("\"samples\":[{\"slot\":1,"), std::string::npos) << delta;
                 }});
    // 17 keeps its low four bits: 1.
    v.push_back({"sampleHeader finetune keeps its low four bits", opType("sampleHeader", "\"slot\":4,\"finetune\":17"),
                 Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.headers[3].finetune, 1);
                 }});
    // A loop length of 0 is stored as 2, and the first two bytes of both planes are zeroed while
    // the rest of the 600 bytes stay; the undo record holds sample data, not only the header.
    v.push_back({"sampleHeader loop off zeroes the loud head",
                 opType("sampleHeader", "\"slot\":2,\"loopStart\":0,\"loopLength\":0"), Outcome::commit, {}, {},
                 [](const Song& before, const Document& d, const std::string&, const auto&) {
                     const std::size_t base = kSlotBytes;
                     EXPECT_EQ(d.song.headers[1].loopLength, 2);
                     EXPECT_EQ(d.song.highPlane[base], 0);
                     EXPECT_EQ(d.song.highPlane[base + 1], 0);
                     EXPECT_EQ(d.song.lowPlane[base], 0);
                     EXPECT_EQ(d.song.lowPlane[base + 1], 0);
                     EXPECT_EQ(d.song.highPlane[base + 2], before.highPlane[base + 2]);
                     EXPECT_EQ(d.song.lowPlane[base + 599], before.lowPlane[base + 599]);
                     EXPECT_EQ(d.undoHistory.back().records[0].type, kUndoSampleData);
                 }});
    // The volume goes into both the header and the synth instrument, so the undo step holds two
    // records.
    v.push_back({"sampleHeader volume of a synth slot", opType("sampleHeader", "\"slot\":3,\"volume\":20"),
                 Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.headers[2].volume, 20);
                     EXPECT_EQ(d.song.synths[2].volume, 20);
                     EXPECT_EQ(d.song.synths[2].on, 1);
                     ASSERT_EQ(d.undoHistory.back().records.size(), 2u);
                 }});
    v.push_back({"sampleHeader with the current values", opType("sampleHeader", "\"slot\":1,\"volume\":48,\"name\":\"KICK\""),
                 Outcome::quiet});
    // A missing slot reads as 0; slots run 1 to 31.
    err("sampleHeader slot 0", opType("sampleHeader", "\"volume\":3"), "bad slot");
    err("sampleHeader slot 32", opType("sampleHeader", "\"slot\":32,\"volume\":3"), "bad slot");
    err("sampleHeader negative loop start", opType("sampleHeader", "\"slot\":1,\"loopStart\":-2"),
        "loop outside the sample");
    err("sampleHeader loop past the end", opType("sampleHeader", "\"slot\":1,\"loopStart\":131071"),
        "loop outside the sample");
    // The loop check fails the whole op, so the name given with it is not written either.
    err("sampleHeader loop past the end, name given too",
        opType("sampleHeader", "\"slot\":1,\"name\":\"X\",\"loopStart\":900,\"loopLength\":102"),
        "loop outside the sample");
    // A synth slot refuses loop and finetune keys even alongside a volume it would accept.
    err("sampleHeader synth slot finetune", opType("sampleHeader", "\"slot\":3,\"finetune\":1"),
        "a synth slot's loop and finetune come from its instrument");
    err("sampleHeader synth slot loop", opType("sampleHeader", "\"slot\":3,\"volume\":10,\"loopLength\":128"),
        "a synth slot's loop and finetune come from its instrument");
    // Slot 1 was the slice-keys slot: its header and slice set are reset and sliceKeys becomes -1,
    // which the delta writes as 0.
    v.push_back({"clearSample", opType("clearSample", "\"slot\":1"), Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_EQ(d.song.headers[0], SampleHeader{});
                     EXPECT_EQ(d.song.slices[0], SliceSet{});
                     EXPECT_EQ(d.song.sliceKeys, -1);
                     EXPECT_EQ(d.song.highPlane[0], 0);
                     EXPECT_NE(delta.find("\"sliceKeys\":0"), std::string::npos) << delta;
                 }});
    // A synth slot loses its instrument as well as its header.
    v.push_back({"clearSample of a synth slot", opType("clearSample", "\"slot\":3"), Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.synths[2], SynthIns{});
                     EXPECT_EQ(d.song.headers[2], SampleHeader{});
                 }});
    // Slot 9 holds nothing, so clearing it changes nothing.
    v.push_back({"clearSample of an empty slot", opType("clearSample", "\"slot\":9"), Outcome::quiet});
    err("clearSample slot 0", opType("clearSample"), "bad slot");
    err("clearSample slot as text", opType("clearSample", "\"slot\":\"1\""), "bad slot");
    // The name keeps 20 characters and the non-ASCII first letter becomes '?'.
    v.push_back({"songName", opType("songName", "\"name\":\"\\u00c4bcdefghijklmnopqrstuvwxyz0123\""),
                 Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_EQ(d.song.name, "?bcdefghijklmnopqrst");
                     EXPECT_NE(delta.find("\"name\":\"?bcdefghijklmnopqrst\""), std::string::npos) << delta;
                 }});
    v.push_back({"songName unchanged", opType("songName", "\"name\":\"RICH SONG\""), Outcome::quiet});

    // --- the pattern clipboard (the text itself: patterntext_test.cpp) ---
    err("copy bad pattern", opType("copy", "\"pattern\":100"), "bad pattern", setClipboards);
    err("copy without clipboard", opType("copy", "\"pattern\":0"), "no clipboard");
    // Copying only writes the clipboard, so the song and history stay as they were.
    v.push_back({"copy", opType("copy", "\"pattern\":0"), Outcome::quiet, {}, setClipboards});
    err("cut bad pattern", opType("cut"), "bad pattern", setClipboards);
    err("cut without clipboard", opType("cut", "\"pattern\":0"), "no clipboard");
    // Rows 8 and 0 are swapped to 0..8, track0 defaults to 0, and those cells are emptied while
    // the rest of pattern 0 stays.
    v.push_back({"cut", opType("cut", "\"pattern\":0,\"row0\":8,\"row1\":0,\"track1\":1"), Outcome::commit, {},
                 setClipboards, [](const Song& before, const Document& d, const std::string&, const auto&) {
                     for (int r = 0; r < kRowsPerPattern; ++r)
                         for (int t = 0; t < kTrackCount; ++t)
                             EXPECT_EQ(cellOf(d, 0, r, t), r <= 8 && t <= 1 ? Cell{} : *before.cellAt(0, r, t));
                 }});
    // Pattern 7 is empty, so nothing is cut.
    v.push_back({"cut of an empty block", opType("cut", "\"pattern\":7"), Outcome::quiet, {}, setClipboards});
    // The clipboard is checked first, then the address, then whether the read text holds pattern
    // data.
    err("paste without clipboard", opType("paste"), "no clipboard");
    err("paste at no cell", opType("paste", "\"pattern\":0,\"row\":0"), "bad cell address", setClipboards);
    err("paste of an empty clipboard", opType("paste", "\"pattern\":0,\"row\":0,\"track\":0"),
        "the clipboard holds no pattern data", setClipboards);
    // One cell from the clipboard text goes to the last row and track; the delta's info reports
    // the format and the counts of rows, tracks and cells.
    v.push_back({"paste", opType("paste", "\"pattern\":1,\"row\":63,\"track\":3,\"mix\":true"), Outcome::commit, {},
                 [](Document& d) {
                     setClipboards(d);
                     d.readClipboard = [] { return std::string("ModPlug Tracker MOD\r\n|C-301...\r\n"); };
                 },
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_EQ(cellOf(d, 1, 63, 3), (Cell{kPeriodTable[0], 1, 0, 0, 0}));
                     EXPECT_NE(delta.find("\"info\":{\"op\":\"paste\",\"format\":\"MOD\",\"rows\":1,\"tracks\":1,"
                                          "\"folded\":1,\"converted\":0,\"dropped\":0,\"outside\":0}"),
                               std::string::npos) << delta;
                 }});
    // Slot 1's bytes start at 0, so after reversing 10..19 byte 10 holds what byte 19 held.
    v.push_back({"sampleEdit reverse", opType("sampleEdit", "\"slot\":1,\"action\":\"reverse\",\"from\":10,\"to\":19"),
                 Outcome::commit, {}, {},
                 [](const Song& before, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_EQ(d.song.highPlane[10], before.highPlane[19]);
                     EXPECT_NE(delta.find("{\"op\":\"sampleEdit\",\"action\":\"reverse\",\"length\":1000}"),
                               std::string::npos) << delta;
                 }});
    // Cropping to the whole sample leaves it as it was.
    v.push_back({"sampleEdit crop of the whole sample", opType("sampleEdit", "\"slot\":1,\"action\":\"crop\""),
                 Outcome::quiet});
    // With no slot the cursor's slot is used; with no action the name is empty.
    err("sampleEdit of the cursor's slot without an action", opType("sampleEdit"), "unknown sample edit ''");
    err("sampleEdit action in another case", opType("sampleEdit", "\"slot\":1,\"action\":\"Reverse\""),
        "unknown sample edit 'Reverse'");
    err("sampleEdit of a synth slot", opType("sampleEdit", "\"slot\":3,\"action\":\"cut\""),
        "a synth slot has no sample to edit");
    err("sampleEdit slot 32", opType("sampleEdit", "\"slot\":32"), "bad slot");
    // Slot 1 was filled directly, not imported, so no source is kept for it.
    err("reimport without a kept source", opType("reimport", "\"slot\":1"),
        "the source audio of this sample is gone: import the file again");

    // --- synth instruments ---
    err("synth slot 0", opType("synth", "\"slot\":0,\"action\":\"new\""), "bad slot");
    err("synth slot 32", opType("synth", "\"slot\":32,\"action\":\"new\""), "bad slot");
    // A slot of the wrong kind falls back to the cursor's slot, which is not a synth slot.
    err("synth slot as text reads the cursor's slot", opType("synth", "\"slot\":\"3\",\"action\":\"render\""),
        "not a synth slot");
    err("synth without action", opType("synth", "\"slot\":3"), "unknown synth action ''");
    err("synth unknown action", opType("synth", "\"slot\":3,\"action\":\"zap\""), "unknown synth action 'zap'");
    err("synth set without ins", opType("synth", "\"slot\":3,\"action\":\"set\""), "synth set needs ins");
    err("synth set ins 5", opType("synth", "\"slot\":3,\"action\":\"set\",\"ins\":5"), "ins must be an object");
    err("synth set ins null", opType("synth", "\"slot\":3,\"action\":\"set\",\"ins\":null"), "ins must be an object");
    {
        // 256 steps, one past the 255 allowed.
        std::string steps;
        for (int i = 0; i < 256; ++i)
            steps += i == 0 ? "[1,0,1,0,0,0,0]" : ",[1,0,1,0,0,0,0]";
        err("synth set 256 steps", opType("synth", "\"slot\":3,\"action\":\"set\",\"ins\":{\"plist\":[" + steps + "]}"),
            "255 performance-list steps at most");
    }
    // A step needs seven numbers; six items, a bare number or a text value each fail.
    err("synth set a step of 6 items",
        opType("synth", "\"slot\":3,\"action\":\"set\",\"ins\":{\"plist\":[[1,0,1,0,0,0,0],[1,0,1,0,0,0]]}"),
        "a plist step is [note, fixed, waveform, fx1, param1, fx2, param2]");
    err("synth set a step that is not a list", opType("synth", "\"slot\":3,\"action\":\"set\",\"ins\":{\"plist\":[5]}"),
        "a plist step is [note, fixed, waveform, fx1, param1, fx2, param2]");
    err("synth set a text in a step",
        opType("synth", "\"slot\":3,\"action\":\"set\",\"ins\":{\"plist\":[[1,0,\"2\",0,0,0,0]]}"),
        "plist values must be numbers");
    // Presets 40 and -1 and a missing preset fail; 38.6 below is taken as 39.
    err("synth preset 40", opType("synth", "\"slot\":3,\"action\":\"preset\",\"preset\":40"), "no such preset");
    err("synth preset -1", opType("synth", "\"slot\":3,\"action\":\"preset\",\"preset\":-1"), "no such preset");
    err("synth preset missing", opType("synth", "\"slot\":3,\"action\":\"preset\""), "no such preset");
    err("synth render of a sample slot", opType("synth", "\"slot\":1,\"action\":\"render\""), "not a synth slot");
    // An empty slot gets the default instrument and a rendered sample, with the first two sample
    // bytes 0.
    v.push_back({"synth new on an empty slot", opType("synth", "\"slot\":9,\"action\":\"new\""), Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     const SampleHeader& h = d.song.headers[8];
                     EXPECT_EQ(h.name, "synth");
                     EXPECT_EQ(h.length, 17238); // 52 frames at 50 Hz, envelope ending at 0
                     EXPECT_EQ(h.loopStart, 0);
                     EXPECT_EQ(h.loopLength, 2);
                     EXPECT_EQ(h.volume, 64);
                     EXPECT_EQ(h.finetune, 0);
                     EXPECT_EQ(d.song.highPlane[8 * kSlotBytes], 0);
                     EXPECT_EQ(d.song.highPlane[8 * kSlotBytes + 1], 0);
                     const SynthIns& s = d.song.synths[8];
                     EXPECT_EQ(s.on, 1);
                     EXPECT_EQ(s.filter[0], 1);
                     EXPECT_EQ(s.filter[1], 63);
                     EXPECT_EQ(s.filter[2], 4);
                     EXPECT_EQ(s.square[0], 32);
                     EXPECT_EQ(s.env[2], 20);
                     EXPECT_EQ(s.env[5], 30);
                     ASSERT_EQ(s.plistLength, 1);
                     EXPECT_EQ(s.plist[0], (PlistEntry{.note = 1, .waveform = 3, .fx1 = 4, .param1 = 15}));
                     EXPECT_EQ(s.ext, SynthExt{});
                     EXPECT_NE(delta.find("\"synth\":{\"volume\":64"), std::string::npos) << delta;
                 }});
    // The slot's name stays, but its sample is replaced, its slices are cleared and it is no
    // longer the slice-keys slot.
    v.push_back({"synth new on a named sample slot", opType("synth", "\"slot\":1,\"action\":\"new\""), Outcome::commit,
                 {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.headers[0].name, "KICK");
                     EXPECT_EQ(d.song.headers[0].length, 17238);
                     EXPECT_EQ(d.song.slices[0], SliceSet{});
                     EXPECT_EQ(d.song.sliceKeys, -1);
                     EXPECT_EQ(d.song.synths[0].on, 1);
                 }});
    // With no slot given the cursor's slot 2 is used; the rendered synth sample is no longer
    // 14-bit.
    v.push_back({"synth new on the cursor's 14-bit slot", opType("synth", "\"action\":\"new\""), Outcome::commit, {},
                 [](Document& d) { d.cursor.sample = 2; },
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.headers[1].name, "PAD");
                     EXPECT_FALSE(d.song.is14Bit(1));
                     EXPECT_EQ(d.song.synths[1].on, 1);
                 }});
    // Volume 100 falls to 64 and waveLength 9 to 5; the six-item env is ignored, leaving the
    // values listed. The header takes the synth's volume but keeps its name.
    v.push_back({"synth set clamps volume and wave length, ignores a short env",
                 opType("synth", "\"slot\":3,\"action\":\"set\",\"ins\":{\"volume\":100,\"waveLength\":9,"
                                 "\"env\":[9,9,9,9,9,9],\"plist\":[[1,0,2,0,0,0,0]]}"),
                 Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     const SynthIns& s = d.song.synths[2];
                     EXPECT_EQ(s.volume, 64);
                     EXPECT_EQ(s.waveLength, 5);
                     const uint8_t env[7] = {1, 64, 1, 64, 1, 1, 64};
                     EXPECT_TRUE(std::equal(env, env + 7, s.env));
                     EXPECT_EQ(d.song.headers[2].name, "SYNTH");
                     EXPECT_EQ(d.song.headers[2].volume, 64);
                     // Sustained at full level: a loop of four 128-sample cycles.
                     EXPECT_EQ(d.song.headers[2].loopLength, 512);
                 }});
    // Slot 4 was a plain sample; the preset sets name, volume, length and the extra parameters.
    v.push_back({"synth preset 0", opType("synth", "\"slot\":4,\"action\":\"preset\",\"preset\":0"), Outcome::commit,
                 {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.headers[3].name, "ACID LINE");
                     EXPECT_EQ(d.song.headers[3].volume, 64);
                     EXPECT_EQ(d.song.headers[3].length, 19226);
                     EXPECT_EQ(d.song.synths[3].ext.reso, 52);
                 }});
    v.push_back({"synth preset 39 as a fraction", opType("synth", "\"slot\":4,\"action\":\"preset\",\"preset\":38.6"),
                 Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.headers[3].name, "NOISE RISER");
                     EXPECT_EQ(d.song.headers[3].loopStart, 64640);
                 }});
    // Rendering turns the slot into a plain sample: the instrument is reset, the header and bytes
    // stay as rendered, and the delta carries no synth.
    v.push_back({"synth render", opType("synth", "\"slot\":3,\"action\":\"render\""), Outcome::commit, {}, {},
                 [](const Song& before, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_EQ(d.song.synths[2], SynthIns{});
                     EXPECT_EQ(d.song.headers[2], before.headers[2]);
                     EXPECT_TRUE(std::equal(d.song.highPlane.begin() + 2 * kSlotBytes,
                                            d.song.highPlane.begin() + 3 * kSlotBytes,
                                            before.highPlane.begin() + 2 * kSlotBytes));
                     EXPECT_EQ(delta.find("\"synth\":"), std::string::npos) << delta;
                 }});
    // The slot comes from the op or, when absent, from the cursor.
    err("slice of a synth slot", opType("slice", "\"slot\":3"), "a synth slot has no sample to slice");
    err("slice of the cursor's synth slot", opType("slice"), "a synth slot has no sample to slice",
        [](Document& d) { d.cursor.sample = 3; });
    err("slice without an action", opType("slice", "\"slot\":1"), "unknown slice action ''");
    err("slice of slot 32 clamped for the synth test only", opType("slice", "\"slot\":32,\"action\":\"clear\""),
        "bad slot");
    // Switching the gate off changes the slice set and commits.
    v.push_back({"slice", opType("slice", "\"slot\":1,\"action\":\"gate\",\"on\":false"), Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string&, const auto&) {
                     EXPECT_EQ(d.song.slices[0].gate, 0);
                 }});
    err("sliceWrite of a synth slot", opType("sliceWrite", "\"slot\":3"), "a synth slot has no slices");
    err("sliceWrite of a bad slot", opType("sliceWrite", "\"slot\":-5"), "bad slot");
    // Writes the three slices of slot 1 into pattern 5 over ten rows; row 4 of track 0 takes
    // sample 1.
    v.push_back({"sliceWrite", opType("sliceWrite", "\"slot\":1,\"pattern\":5,\"rows\":10"), Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_NE(delta.find("\"written\":3"), std::string::npos) << delta;
                     EXPECT_EQ(cellOf(d, 5, 4, 0).sample, 1);
                 }});
    // Slot 40 is clamped to 31, which setup made a synth slot, so the synth message comes instead
    // of a slot error.
    err("sliceToSamples of a synth slot clamped from 40", opType("sliceToSamples", "\"slot\":40"),
        "a synth slot has no slices", [](Document& d) { d.song.synths[30].on = 1; });
    err("sliceToSamples of a slot without slices", opType("sliceToSamples", "\"slot\":2"),
        "needs at least two slices");
    // With no slot the op uses slot 1, as the results show: its three slices go to slots 5, 6 and
    // 7, named from KICK, and the last runs from 700 to 1000.
    v.push_back({"sliceToSamples", opType("sliceToSamples"), Outcome::commit, {}, {},
                 [](const Song&, const Document& d, const std::string& delta, const auto&) {
                     EXPECT_NE(delta.find("\"slots\":[5,6,7]"), std::string::npos) << delta;
                     EXPECT_EQ(d.song.headers[4].name, "KICK.01");
                     EXPECT_EQ(d.song.headers[6].length, 300);
                 }});
    return v;
}

// State after setup and before the op, compared with the state after it.
struct Before
{
    Song song;
    uint64_t revision;
    // posted is the overflow size: with no rings attached, posted messages collect there, so the
    // entries past this count are the ones the op posted.
    std::size_t posted, undo, redo;
    uint64_t undoCost;
};

TEST(DispatcherTable, EveryOpEveryMessage)
{
    std::vector<std::string> covered;
    // Each case gets a new document with no rings, so messages land in overflow.
    for (const Case& c : cases())
    {
        SCOPED_TRACE(c.label);
        auto doc = std::make_unique<Document>();
        vx27test::buildRichSong(doc->song);
        if (c.setup)
            c.setup(*doc);
        const Before before{doc->song, doc->revision, doc->overflow.size(), doc->undoHistory.size(),
                            doc->redoHistory.size(), doc->undoCost};

        // Sentinel: every outcome but commit and history expects an empty delta, so the op must
        // clear it.
        std::string delta = "stale";
        const std::string result = doc->applySongEdit(c.op, &delta);
        const std::vector<EngineMsg> posted(doc->overflow.begin() + static_cast<std::ptrdiff_t>(before.posted),
                                            doc->overflow.end());

        JsonValue parsed;
        // Only ops that parse as objects count toward coverage.
        if (parseJson(c.op, parsed) && parsed.kind == JsonValue::kObject)
            covered.push_back(parsed.getString("type", {}));

        if (c.outcome == Outcome::error)
        {
            EXPECT_EQ(result, c.error);
        }
        else
        {
            EXPECT_EQ(result, "");
        }
        switch (c.outcome)
        {
        case Outcome::error:
        case Outcome::quiet:
        case Outcome::posts:
            EXPECT_TRUE(doc->song == before.song);
            EXPECT_EQ(doc->revision, before.revision);
            EXPECT_EQ(doc->undoHistory.size(), before.undo);
            EXPECT_EQ(doc->redoHistory.size(), before.redo);
            EXPECT_EQ(doc->undoCost, before.undoCost);
            EXPECT_EQ(delta, "");
            // Posts cases may post; error and quiet must post nothing.
            if (c.outcome != Outcome::posts)
            {
                EXPECT_TRUE(posted.empty()) << posted.size() << " messages posted";
            }
            break;
        case Outcome::commit:
            EXPECT_EQ(doc->revision, before.revision + 1);
            EXPECT_EQ(doc->undoHistory.size(), before.undo + 1);
            // A new commit discards the redo history.
            EXPECT_TRUE(doc->redoHistory.empty());
            ASSERT_FALSE(posted.empty());
            EXPECT_EQ(posted.back().type, kMsgCommit);
            vx27test::expectDeltaValid(*doc, delta, c.label);
            break;
        // Undo and redo move the histories; the case's check says which way.
        case Outcome::history:
            EXPECT_EQ(doc->revision, before.revision + 1);
            vx27test::expectDeltaValid(*doc, delta, c.label);
            break;
        }
        if (c.check)
            c.check(before.song, *doc, delta, posted);

        // Undo is itself counted, so the revision ends two past where it started.
        if (c.outcome == Outcome::commit)
        {
            EXPECT_EQ(doc->applySongEdit(opType("undo"), &delta), "");
            EXPECT_TRUE(doc->song == before.song) << "undo did not restore the song";
            EXPECT_EQ(doc->revision, before.revision + 2);
        }
    }

    // Every op of the table was asked at least once.
    for (int i = 0; i < songEditOpCount(); ++i)
    {
        const std::string name(songEditOpName(i));
        EXPECT_NE(std::find(covered.begin(), covered.end(), name), covered.end()) << name;
    }
    // Adding an op means adding rows for it and raising this count.
    EXPECT_EQ(songEditOpCount(), 28);
}

// Without a delta pointer the op still commits; revision 3 counts the edit, the undo and the redo.
TEST(DispatcherTable, NullDeltaStillCommits)
{
    auto doc = std::make_unique<Document>();
    EXPECT_EQ(doc->applySongEdit(opType("cell", "\"pattern\":0,\"row\":0,\"track\":0,\"period\":500")), "");
    EXPECT_EQ(doc->song.cellAt(0, 0, 0)->period, 500);
    EXPECT_EQ(doc->revision, 1u);
    EXPECT_EQ(doc->applySongEdit(opType("undo")), "");
    EXPECT_EQ(doc->song.cellAt(0, 0, 0)->period, 0);
    EXPECT_EQ(doc->applySongEdit(opType("redo")), "");
    EXPECT_EQ(doc->song.cellAt(0, 0, 0)->period, 500);
    EXPECT_EQ(doc->revision, 3u);
}

// Switching a loop off zeroes the head; switching it back on keeps the zeroed bytes.
TEST(DispatcherTable, LoopOffThenOnKeepsTheSilentHead)
{
    auto doc = std::make_unique<Document>();
    vx27test::buildRichSong(doc->song);
    std::string delta;
    // Loop 0..2 on slot 1 counts as no loop, so the head byte set to 17 by the fixture becomes 0.
    ASSERT_EQ(doc->applySongEdit(opType("sampleHeader", "\"slot\":1,\"loopStart\":0,\"loopLength\":2"), &delta), "");
    EXPECT_EQ(doc->song.highPlane[0], 0);
    // Turning the loop back on writes only the header and leaves the zeroed byte.
    ASSERT_EQ(doc->applySongEdit(opType("sampleHeader", "\"slot\":1,\"loopStart\":100,\"loopLength\":200"), &delta), "");
    EXPECT_EQ(doc->song.highPlane[0], 0);
    EXPECT_EQ(doc->song.headers[0].loopStart, 100);
    EXPECT_EQ(doc->undoHistory.back().records[0].type, kUndoSampleHeader);
    // The 14-bit slot keeps its low plane through the rewrite.
    ASSERT_EQ(doc->applySongEdit(opType("sampleHeader", "\"slot\":2,\"loopLength\":2,\"loopStart\":0"), &delta), "");
    EXPECT_TRUE(doc->song.is14Bit(1));
    // A loop start of 131,071 is held at 131,070 and then does not fit a 1,000-byte sample.
    EXPECT_EQ(doc->applySongEdit(opType("sampleHeader", "\"slot\":1,\"loopStart\":131071"), &delta),
              "loop outside the sample");
}

// The fuzzer's seed ops (tests/data/ops) are op texts the dispatcher takes: each line applies
// to the fixture song without a message, apart from the ops whose tools come later.
TEST(DispatcherTable, SeedOpsApply)
{
    namespace fs = std::filesystem;
    // Found next to this source file through __FILE__, so the path must still exist when the test
    // runs.
    const fs::path dir = fs::path(__FILE__).parent_path().parent_path() / "data" / "ops";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
    // At least 20 seed files must be present.
    ASSERT_GE(files.size(), 20u);
    // One document for all files; each file starts from a rebuilt song with empty histories.
    auto doc = std::make_unique<Document>();
    for (const fs::path& file : files)
    {
        vx27test::buildRichSong(doc->song);
        doc->undoHistory.clear();
        doc->redoHistory.clear();
        // One op per line, each applied to the song the previous line left.
        std::ifstream in(file, std::ios::binary);
        std::string line;
        int ops = 0;
        while (std::getline(in, line))
        {
            std::string delta;
            const std::string result = doc->applySongEdit(line, &delta);
            // The seed document has no clipboard functions installed.
            EXPECT_TRUE(result.empty() || result == "no clipboard") << file.filename() << ": " << line << " -> " << result;
            ++ops;
        }
        // An empty file fails.
        EXPECT_GT(ops, 0) << file.filename();
    }
}

} // namespace
