// The document's count of song changes, which the processor's timer turns into the host's
// "project changed" mark: every commit that records something, every undo and redo and every
// song replacement raises it by one; cursor moves, transport, previews, copies, ops that fail
// and replies that change nothing leave it.

#include "dispatcher_fixture.h"

#include "document/Document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vx27;

TEST(DocumentSongChanges, OnlyChangesOfTheSongCount)
{
    Document doc;
    vx27test::buildRichSong(doc.song);
    doc.writeClipboard = [](const std::string&) {};
    doc.readClipboard = [] { return std::string(); };

    const struct
    {
        const char* op;
        int changes;
    } cases[] = {
        {R"({"type":"cursor","row":5,"track":2,"edit":true,"octave":3})", 0},
        {R"({"type":"transport","mode":"song"})", 0},
        {R"({"type":"transport","mode":"stop"})", 0},
        {R"({"type":"jam","note":"C-2","track":0})", 0},
        {R"({"type":"launch","pattern":1})", 0},
        {R"({"type":"copy","pattern":0})", 0},
        {R"({"type":"paste","pattern":0,"row":0,"track":0})", 0}, // no pattern data on the clipboard
        {R"({"type":"cell","pattern":0,"row":64,"track":0,"note":"C-2"})", 0}, // refused
        {R"({"type":"cell","pattern":5,"row":1,"track":0,"note":"C-2","sample":1})", 1},
        {R"({"type":"cell","pattern":5,"row":1,"track":0,"note":"C-2","sample":1})", 0}, // the same again
        {R"({"type":"undo"})", 1},
        {R"({"type":"redo"})", 1},
        {R"({"type":"redo"})", 0}, // nothing to redo
        {R"({"type":"songName","name":"CHANGED"})", 1},
        {R"({"type":"sampleEdit","action":"silence","slot":4,"from":0,"to":64})", 1},
        {R"({"type":"sampleEdit","action":"silence","slot":4,"from":0,"to":64})", 0}, // a reply, no change
        {R"({"type":"slice","action":"equal","slot":4,"count":3})", 1},
        {R"({"type":"synth","action":"new","slot":9})", 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.op);
        const uint64_t before = doc.songChanges;
        const uint64_t revision = doc.revision;
        std::string delta;
        doc.applySongEdit(c.op, &delta);
        EXPECT_EQ(doc.songChanges - before, static_cast<uint64_t>(c.changes));
        // Every change of the song is also a new revision.
        EXPECT_LE(doc.songChanges - before, doc.revision - revision);
    }

    // A whole song taken over (a module load, or a state the host restores) is one change.
    const std::vector<uint8_t> image = doc.song.writeImage();
    const uint64_t before = doc.songChanges;
    ASSERT_EQ(doc.loadSongData(image.data(), image.size()), "");
    EXPECT_EQ(doc.songChanges - before, 1u);
    EXPECT_NE(doc.loadSongData(image.data(), 10), "");
    EXPECT_EQ(doc.songChanges - before, 1u) << "a load that fails changes nothing";
}

} // namespace
