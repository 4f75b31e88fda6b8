// The host's project is marked as changed (IComponentHandler2::setDirty, which the framework's
// updateHostDisplay with a non-parameter state change reaches) after every change of the song:
// once per change, on the processor's timer within two ticks of it, never twice in one tick;
// cursor moves, playback, previews, copies, saving and a state the host restores itself mark
// nothing. The bundle comes straight from its factory (RawHost), whose component handler
// records the calls; file actions go through a stub zenity. Label "plugin"; the bulk paste needs
// the X11 clipboard and is a Clipboard case (label "editor").

#include "EditorSupport.h"
#include "HostSupport.h"
#include "RawHost.h"

#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace vx27host;

namespace {

class DirtySession
{
public:
    DirtySession()
    {
        // The stub goes first on PATH before the first chooser: the framework looks once.
        const auto bin = sandbox.root().getChildFile("bin");
        bin.createDirectory();
        const auto stub = bin.getChildFile("zenity");
        juce::File(VX27_SOURCE_DIR).getChildFile("tests/host/zenity-stub.sh").copyFileTo(stub);
        stub.setExecutePermission(true);
        answer = sandbox.root().getChildFile("zenity.answer");
        const char* path = std::getenv("PATH");
        setenv("PATH", (bin.getFullPathName().toStdString() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
        setenv("VX27_ZENITY_LOG", sandbox.root().getChildFile("zenity.log").getFullPathName().toRawUTF8(), 1);
        setenv("VX27_ZENITY_ANSWER", answer.getFullPathName().toRawUTF8(), 1);

        instance = std::make_unique<RawInstance>(module);
        actionFn = reinterpret_cast<int (*)(int, const char*)>(module.symbol("vx27TestFileAction"));
        recordFn = reinterpret_cast<long long (*)(int, char*, long long)>(module.symbol("vx27TestFileRecord"));
        editFn = reinterpret_cast<int (*)(int, const char*, char*, int)>(module.symbol("vx27TestApplyEditText"));
        instance->stampDirtyWith([this] { return probes.timerTicks(0); });
    }

    bool hasProbes() const
    {
        return probes.available() && module.symbol("vx27TestTimerTicks") != nullptr
               && module.symbol("vx27TestSongMarkTicks") != nullptr && actionFn && recordFn && editFn;
    }
    // A song-edit op as the panel sends it (the document writes its delta): true when it succeeded.
    bool edit(const std::string& op)
    {
        std::vector<char> text(1 << 20);
        return editFn(0, op.c_str(), text.data(), static_cast<int>(text.size())) == 1;
    }
    long long ticks() const { return probes.timerTicks(0); }
    // The ticks in which the plug-in asked the host to mark the project changed, oldest first (the
    // host hears each a moment later, on the thread that makes the plug-in's calls).
    std::vector<long long> markTicks() const
    {
        const auto fn = reinterpret_cast<int (*)(int, long long*, int)>(module.symbol("vx27TestSongMarkTicks"));
        std::vector<long long> ticks(1024);
        const int n = fn != nullptr ? fn(0, ticks.data(), static_cast<int>(ticks.size())) : 0;
        ticks.resize(static_cast<std::size_t>(std::max(0, n)));
        return ticks;
    }
    // Lets `n` more timer ticks pass.
    bool settle(int n = 3)
    {
        const long long t = ticks();
        return pumpUntil([&] { return ticks() >= t + n; }, 5000);
    }
    HandlerCalls calls() const { return instance->calls(); }

    // A file action answered with `path` (empty: cancelled); waits until the recorded page got a
    // line that contains `marker`.
    bool fileAction(const std::string& payload, const juce::String& path, const std::string& marker)
    {
        answer.replaceWithText(path, false, false, "\n");
        if (actionFn(0, payload.c_str()) != 1)
            return false;
        return pumpUntil([&] {
            const long long size = recordFn(0, nullptr, 0);
            if (size > 0)
            {
                std::string text(static_cast<std::size_t>(size) + 1, '\0');
                if (recordFn(0, text.data(), size + 1) == size)
                    recorded += text.substr(0, static_cast<std::size_t>(size));
            }
            return recorded.find(marker) != std::string::npos;
        }, 10000);
    }

    Sandbox sandbox;
    ModuleHandle module;
    Probes probes{module};
    std::unique_ptr<RawInstance> instance;

private:
    juce::File answer;
    std::string recorded;
    int (*actionFn)(int, const char*) = nullptr;
    long long (*recordFn)(int, char*, long long) = nullptr;
    int (*editFn)(int, const char*, char*, int) = nullptr;
};

juce::File fixture(const char* path)
{
    return juce::File(VX27_FIXTURE_DIR).getChildFile(path);
}

} // namespace

TEST(HostDirty, EverySongChangeMarksTheProjectOnceAndNothingElseDoes)
{
    DirtySession s;
    if (!s.hasProbes())
        GTEST_SKIP() << "the bundle lacks its probes";
    ASSERT_TRUE(s.instance->ok());
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.calls().dirty, 0) << "a new instance has changed nothing";

    // A song with a sample, loaded as the panel's module load does: a change.
    vx27test::SampleDesc square;
    square.lengthWords = 2000;
    vx27test::ModBuilder mod;
    mod.sample(1, square).row(0, 0, "C-2 01 000");
    {
        const int before = s.calls().dirty;
        ASSERT_TRUE(s.probes.loadSong(0, mod.build()));
        ASSERT_TRUE(s.settle());
        EXPECT_EQ(s.calls().dirty - before, 1) << "a module load";
    }

    const struct
    {
        const char* what;
        std::vector<std::string> ops;
        bool changesTheSong;
    } cases[] = {
        {"a cursor move and edit mode", {R"({"type":"cursor","row":5,"track":2,"edit":true})"}, false},
        {"play and stop from the panel", {R"({"type":"transport","mode":"song"})", R"({"type":"transport","mode":"stop"})"}, false},
        {"a note played and released", {R"({"type":"jam","note":"C-2","track":0})", R"({"type":"jam","off":true,"track":0})"}, false},
        {"a pattern launched", {R"({"type":"launch","pattern":0})"}, false},
        {"a block copied", {R"({"type":"copy","pattern":0,"row0":0,"row1":3,"track0":0,"track1":1})"}, false},
        {"a cell", {R"({"type":"cell","pattern":0,"row":2,"track":1,"note":"D-2","sample":1})"}, true},
        {"undo", {R"({"type":"undo"})"}, true},
        {"redo", {R"({"type":"redo"})"}, true},
        {"a cell set to what it holds", {R"({"type":"cell","pattern":0,"row":2,"track":1,"note":"D-2","sample":1})"}, false},
        {"the song's name", {R"({"type":"songName","name":"DIRTY"})"}, true},
        {"an order", {R"({"type":"order","pos":1,"pattern":3})"}, true},
        {"a sample header", {R"({"type":"sampleHeader","slot":1,"volume":40})"}, true},
        {"a sample edit", {R"({"type":"sampleEdit","action":"silence","slot":1,"from":0,"to":64})"}, true},
        {"a sample edit that changes no byte (its reply still makes a delta)",
         {R"({"type":"sampleEdit","action":"silence","slot":1,"from":0,"to":64})"}, false},
        {"slices", {R"({"type":"slice","action":"equal","slot":1,"count":4})"}, true},
        {"a synth", {R"({"type":"synth","action":"new","slot":6})"}, true},
        {"a synth preset", {R"({"type":"synth","action":"preset","slot":6,"preset":2})"}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(s.settle(1));
        const auto before = s.calls();
        for (const auto& op : c.ops)
            ASSERT_TRUE(s.edit(op)) << op;
        const long long editedAt = s.ticks();
        ASSERT_TRUE(s.settle());
        const auto after = s.calls();
        EXPECT_EQ(after.dirty - before.dirty, c.changesTheSong ? 1 : 0);
        EXPECT_EQ(after.clean, 0);
        if (c.changesTheSong && after.dirty > before.dirty)
        {
            EXPECT_LE(s.markTicks().back(), editedAt + 2) << "marked on the tick after the edit";
        }
    }

    // An op the document refuses changes nothing.
    {
        const int before = s.calls().dirty;
        EXPECT_FALSE(s.edit(R"({"type":"cell","pattern":0,"row":64,"track":0,"note":"C-2"})"));
        ASSERT_TRUE(s.settle());
        EXPECT_EQ(s.calls().dirty, before);
    }

    // Many edits in a row: at most one mark per tick.
    {
        const auto before = s.calls();
        const auto marksBefore = s.markTicks().size();
        const long long from = s.ticks();
        for (int row = 0; row < 40; ++row)
            ASSERT_TRUE(s.edit(R"({"type":"cell","pattern":2,"track":3,"note":"E-2","sample":1,"row":)" + std::to_string(row) + "}"));
        ASSERT_TRUE(s.settle());
        const auto after = s.calls();
        const int marks = after.dirty - before.dirty;
        EXPECT_GE(marks, 1);
        EXPECT_LE(marks, s.ticks() - from);
        const auto marked = s.markTicks();
        for (std::size_t i = marksBefore + 1; i < marked.size(); ++i)
            EXPECT_LT(marked[i - 1], marked[i]) << "two marks in one tick";
    }

    // A state the host restores is its own: nothing is marked, also not for edits it replaces.
    {
        const auto saved = s.instance->saveState();
        ASSERT_FALSE(saved.empty());
        ASSERT_TRUE(s.settle());
        const int before = s.calls().dirty;
        ASSERT_TRUE(s.instance->restoreState(saved));
        ASSERT_TRUE(s.settle());
        EXPECT_EQ(s.calls().dirty, before) << "a restored state";
        ASSERT_TRUE(s.probes.applyEdit(0, R"({"type":"songName","name":"GONE"})"));
        ASSERT_TRUE(s.instance->restoreState(saved));
        ASSERT_TRUE(s.settle());
        EXPECT_EQ(s.calls().dirty, before) << "an edit the restore replaced before the tick";
    }

    // File actions from the panel: loads change the song, saving and peaks do not.
    const auto saved = s.sandbox.root().getChildFile("saved.mod");
    const struct
    {
        const char* what;
        const char* payload;
        juce::File file;
        const char* marker;
        bool changesTheSong;
    } files[] = {
        {"a module file", R"({"action":"loadModule"})", fixture("mod/CV_BOSS.MOD"), "[FILE] loaded CV_BOSS.MOD", true},
        {"a sample file", R"({"action":"importSample","args":{"slot":3}})", fixture("audio/wav_u8.wav"), "[FILE] imported wav_u8.wav", true},
        {"a synth file", R"({"action":"importSample","args":{"slot":5}})", fixture("ahx/tbass.ins"), "[FILE] synth instrument(s) from tbass.ins", true},
        {"the module saved", R"({"action":"saveModule"})", saved, "[FILE] saved ", false},
        {"waveform peaks", R"({"action":"requestPeaks","args":{"slot":3}})", juce::File(), "call setSamplePeaks ", false},
    };
    for (const auto& f : files)
    {
        SCOPED_TRACE(f.what);
        ASSERT_TRUE(s.settle(1));
        const int before = s.calls().dirty;
        ASSERT_TRUE(s.fileAction(f.payload, f.file.getFullPathName(), f.marker));
        ASSERT_TRUE(s.settle());
        EXPECT_EQ(s.calls().dirty - before, f.changesTheSong ? 1 : 0);
    }
    EXPECT_EQ(s.calls().clean, 0);
    // The marks come as setDirty alone: no restart asks the host to reload anything.
    EXPECT_EQ(s.calls().restartFlags & ~Steinberg::Vst::kParamValuesChanged, 0);
}

TEST(Clipboard, BulkPasteMarksTheProjectAtMostOncePerTick)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display";
    DirtySession s;
    if (!s.hasProbes())
        GTEST_SKIP() << "the bundle lacks its probes";
    ASSERT_TRUE(s.instance->ok());
    vx27test::SampleDesc square;
    square.lengthWords = 500;
    vx27test::ModBuilder mod;
    mod.sample(1, square);
    for (int row = 0; row < 64; ++row)
        mod.row(0, row, "C-2 01 000 | D-2 01 C20 | E-2 01 000 | F-2 01 A0F");
    ASSERT_TRUE(s.probes.loadSong(0, mod.build()));
    ASSERT_TRUE(s.edit(R"({"type":"copy","pattern":0,"row0":0,"row1":63,"track0":0,"track1":3})"));
    ASSERT_TRUE(s.settle());

    // Thirty whole-pattern pastes as fast as the panel can send them.
    const auto before = s.calls();
    const auto marksBefore = s.markTicks().size();
    const long long from = s.ticks();
    for (int pattern = 1; pattern <= 30; ++pattern)
        ASSERT_TRUE(s.edit(R"({"type":"paste","row":0,"track":0,"pattern":)" + std::to_string(pattern) + "}"));
    ASSERT_TRUE(s.settle());
    const auto after = s.calls();
    const int marks = after.dirty - before.dirty;
    EXPECT_GE(marks, 1);
    EXPECT_LE(marks, s.ticks() - from);
    const auto marked = s.markTicks();
    for (std::size_t i = marksBefore + 1; i < marked.size(); ++i)
        EXPECT_LT(marked[i - 1], marked[i]) << "two marks in one tick";

    // The same block pasted again changes nothing (its reply still makes a delta): no mark.
    ASSERT_TRUE(s.settle(1));
    const int again = s.calls().dirty;
    ASSERT_TRUE(s.edit(R"({"type":"paste","row":0,"track":0,"pattern":30})"));
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.calls().dirty, again);

    // The pastes really landed: pattern 30 holds the block.
    const auto cells = reinterpret_cast<int (*)(int, int, unsigned char*, int)>(s.module.symbol("vx27TestPatternCells"));
    ASSERT_NE(cells, nullptr);
    std::vector<unsigned char> pattern(5 * 64 * 4);
    ASSERT_EQ(cells(0, 30, pattern.data(), static_cast<int>(pattern.size())), static_cast<int>(pattern.size()));
    EXPECT_EQ((pattern[5 * (63 * 4 + 3)] << 8) | pattern[5 * (63 * 4 + 3) + 1], 320) << "F-2 on the last row";
}
