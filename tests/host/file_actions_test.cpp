// The file actions of the real bundle against a recording page, with a stub zenity first on PATH
// (tests/host/zenity-stub.sh): every module fixture loads, opens the picker or answers one error;
// the picker's bytes are consumed; saving proposes the song's name in the documents folder and
// writes a MOD that loads back the same; failures, cancels, peaks, audio files (one with its size
// fields left open, a FLAC file cut short, a WAV with a bext chunk declaring 4 GB) and synth
// files; the chooser's titles, patterns and save flag; the working directory stays where it was.

#include "EditorSupport.h"
#include "HostSupport.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace vx27host;

namespace {

juce::File fixtureDir() { return juce::File(VX27_FIXTURE_DIR); }

class FileSession
{
public:
    FileSession()
    {
        // The stub goes first on PATH before the first chooser: the framework looks once.
        bin = sandbox.root().getChildFile("bin");
        bin.createDirectory();
        const juce::File stub = bin.getChildFile("zenity");
        juce::File(VX27_SOURCE_DIR).getChildFile("tests/host/zenity-stub.sh").copyFileTo(stub);
        stub.setExecutePermission(true);
        log = sandbox.root().getChildFile("zenity.log");
        answer = sandbox.root().getChildFile("zenity.answer");
        const char* path = std::getenv("PATH");
        setenv("PATH", (bin.getFullPathName().toStdString() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
        setenv("VX27_ZENITY_LOG", log.getFullPathName().toRawUTF8(), 1);
        setenv("VX27_ZENITY_ANSWER", answer.getFullPathName().toRawUTF8(), 1);
        workingDirectory = juce::File::getCurrentWorkingDirectory();

        plugin = createInstance();
        actionFn = reinterpret_cast<int (*)(int, const char*)>(module.symbol("vx27TestFileAction"));
        recordFn = reinterpret_cast<long long (*)(int, char*, long long)>(module.symbol("vx27TestFileRecord"));
        pendingFn = reinterpret_cast<long long (*)(int)>(module.symbol("vx27TestFilePending"));
    }

    bool available() const { return plugin != nullptr && actionFn && recordFn && pendingFn; }

    // The path the next chooser answers with; empty: the user cancels.
    void choose(const juce::String& path) { answer.replaceWithText(path, false, false, "\n"); }

    void act(const std::string& payload) { ASSERT_EQ(actionFn(0, payload.c_str()), 1) << payload; }
    void dropActions() { actionFn(0, nullptr); }
    long long pending() const { return pendingFn(0); }

    // Lines recorded so far (taken from the plug-in and kept here).
    const std::vector<std::string>& lines()
    {
        const long long size = recordFn(0, nullptr, 0);
        if (size > 0)
        {
            std::vector<char> text(static_cast<std::size_t>(size) + 1);
            if (recordFn(0, text.data(), size + 1) == size)
            {
                juce::StringArray split;
                split.addLines(juce::String::fromUTF8(text.data(), static_cast<int>(size)));
                split.removeEmptyStrings(false);
                for (const auto& s : split)
                    kept.push_back(s.toStdString());
            }
        }
        return kept;
    }
    std::vector<std::string> take()
    {
        lines();
        return std::exchange(kept, {});
    }
    // Pumps until a recorded line starts with one of `prefixes`.
    bool waitFor(const std::vector<std::string>& prefixes, int timeoutMs = 10000)
    {
        return pumpUntil([&] {
            for (const auto& line : lines())
                for (const auto& p : prefixes)
                    if (line.rfind(p, 0) == 0)
                        return true;
            return false;
        }, timeoutMs);
    }
    // Pumps until the stub has run `runs` times in all and the chooser's poll has seen it end.
    bool waitForStubRuns(int runs)
    {
        const bool ran = pumpUntil([&] { return stubRuns() >= runs; }, 10000);
        pump(400);
        return ran;
    }
    int stubRuns() const
    {
        juce::StringArray l;
        l.addLines(log.loadFileAsString());
        return static_cast<int>(std::count(l.begin(), l.end(), juce::String("end")));
    }
    // The stub's arguments of run `n` (0 = first), with "cwd=" first.
    juce::StringArray stubRun(int n) const
    {
        juce::StringArray l;
        l.addLines(log.loadFileAsString());
        juce::StringArray run;
        int seen = 0;
        for (const auto& line : l)
        {
            if (line == "end")
            {
                if (seen++ == n)
                    return run;
                run.clear();
                continue;
            }
            run.add(line);
        }
        return {};
    }

    Sandbox sandbox;
    juce::File bin, log, answer, workingDirectory;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    ModuleHandle module;

private:
    int (*actionFn)(int, const char*) = nullptr;
    long long (*recordFn)(int, char*, long long) = nullptr;
    long long (*pendingFn)(int) = nullptr;
    std::vector<std::string> kept;
};

#define OPEN_FILES(s)                                                                                    \
    FileSession s;                                                                                       \
    if (!s.available())                                                                                  \
        GTEST_SKIP() << "bundle built without the test probes";

// One chooser's answer without the notice that the chooser closed, which must come last.
std::vector<std::string> withoutClose(std::vector<std::string> out, bool chosen = true)
{
    EXPECT_FALSE(out.empty());
    if (!out.empty())
    {
        EXPECT_EQ(out.back(), chosen ? "call chooserClosed true" : "call chooserClosed false");
        out.pop_back();
    }
    return out;
}

int countPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::string fourPicks()
{
    return R"({"action":"pickChannels","args":{"tracks":[{"a":0,"b":-1},{"a":1,"b":-1},{"a":2,"b":-1},{"a":3,"b":-1}]}})";
}

} // namespace

TEST(FileActions, EveryModuleFixtureLoadsPicksOrFailsOnce)
{
    OPEN_FILES(s);
    int runs = 0, loaded = 0, picked = 0;
    for (const char* folder : {"mod", "xm", "s3m", "it"})
    {
        for (const auto& entry : juce::RangedDirectoryIterator(fixtureDir().getChildFile(folder), false, "*",
                                                               juce::File::findFiles))
        {
            const juce::File file = entry.getFile();
            SCOPED_TRACE(file.getFileName().toStdString());
            s.take();
            s.choose(file.getFullPathName());
            s.act(R"({"action":"loadModule"})");
            ASSERT_TRUE(s.waitFor({"trace [FILE] loaded ", "call setPicker ", "error "}));
            ++runs;
            const auto out = withoutClose(s.take());
            EXPECT_EQ(out.front(), "trace [FILE] loadModule");
            const int errors = countPrefix(out, "error ");
            if (countPrefix(out, "call setPicker ") == 1)
            {
                EXPECT_EQ(errors, 0);
                EXPECT_GT(s.pending(), 0);
                s.act(fourPicks());
                const auto after = s.take();
                EXPECT_EQ(s.pending(), 0) << "the picker's bytes are consumed whatever the outcome";
                EXPECT_TRUE(countPrefix(after, "trace [FILE] picker import done, ") == 1
                            || countPrefix(after, "error ") == 1);
                ++picked;
            }
            else if (errors == 1)
            {
                EXPECT_EQ(countPrefix(out, "song"), 0) << "a failed load keeps the song";
            }
            else
            {
                EXPECT_EQ(countPrefix(out, "song"), 1);
                EXPECT_EQ(out.back(), "trace [FILE] loaded " + file.getFileName().toStdString());
                ++loaded;
            }
        }
    }
    EXPECT_GE(runs, 20);
    EXPECT_GE(loaded, 5);
    EXPECT_GE(picked, 1);
    // The stub saw the title, patterns and open mode each time.
    const auto first = s.stubRun(0);
    EXPECT_TRUE(first.contains("arg=--file-selection"));
    EXPECT_TRUE(first.contains("arg=--title=Load module"));
    EXPECT_TRUE(first.contains("arg=--file-filter=*.mod *.xm *.s3m *.it"));
    EXPECT_FALSE(first.contains("arg=--save"));
    EXPECT_EQ(juce::File::getCurrentWorkingDirectory(), s.workingDirectory);
}

TEST(FileActions, PickerBytesAreConsumedOnce)
{
    OPEN_FILES(s);
    s.act(fourPicks());
    auto out = s.take();
    EXPECT_EQ(out, (std::vector<std::string>{"trace [FILE] pickChannels",
                                             "error no module is waiting for the channel picker",
                                             "trace [SONG ERROR] no module is waiting for the channel picker"}));
    s.choose(fixtureDir().getChildFile("mod/desecret.mod").getFullPathName());
    s.act(R"({"action":"loadModule"})");
    ASSERT_TRUE(s.waitFor({"call setPicker ", "error "}));
    out = s.take();
    ASSERT_EQ(countPrefix(out, "call setPicker {\"ok\":true"), 1) << out.back();
    // A picks text the importer refuses still consumes the bytes.
    s.act(R"({"action":"pickChannels","args":{"tracks":5}})");
    out = s.take();
    EXPECT_EQ(countPrefix(out, "error "), 1);
    s.act(fourPicks());
    out = s.take();
    EXPECT_EQ(countPrefix(out, "error no module is waiting for the channel picker"), 1);
}

TEST(FileActions, SaveProposesTheSongNameAndWritesTheMod)
{
    OPEN_FILES(s);
    Probes probes(s.module);
    const juce::File documents = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
    documents.createDirectory();
    s.choose(fixtureDir().getChildFile("mod/CV_BOSS.MOD").getFullPathName());
    s.act(R"({"action":"loadModule"})");
    ASSERT_TRUE(s.waitFor({"trace [FILE] loaded CV_BOSS.MOD"}));
    s.take();

    const juce::File saved = s.sandbox.root().getChildFile("saved one.mod");
    s.choose(saved.getFullPathName());
    s.act(R"({"action":"saveModule"})");
    ASSERT_TRUE(s.waitFor({"trace [FILE] saved ", "error "}));
    auto out = withoutClose(s.take());
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "trace [FILE] saveModule");
    EXPECT_EQ(out[1].rfind("call setPtSafe {\"safe\":", 0), 0u) << out[1];
    EXPECT_EQ(out.back(), "trace [FILE] saved " + saved.getFullPathName().toStdString() + " (52748 bytes)");
    EXPECT_EQ(saved.getSize(), 52748);
    const auto run = s.stubRun(s.stubRuns() - 1);
    EXPECT_TRUE(run.contains("arg=--title=Save module"));
    EXPECT_TRUE(run.contains("arg=--save"));
    EXPECT_TRUE(run.contains("arg=--file-filter=*.mod"));
    EXPECT_TRUE(run.contains("arg=--confirm-overwrite"));
    EXPECT_TRUE(run.contains("arg=--filename=" + documents.getChildFile("caverns boss.mod").getFullPathName()));
    EXPECT_TRUE(run.contains("cwd=" + documents.getFullPathName()));
    EXPECT_EQ(juce::File::getCurrentWorkingDirectory(), s.workingDirectory);

    // What was written loads back and saves to the same bytes.
    s.choose(saved.getFullPathName());
    s.act(R"({"action":"loadModule"})");
    ASSERT_TRUE(s.waitFor({"trace [FILE] loaded saved one.mod"}));
    const juce::File again = s.sandbox.root().getChildFile("again.mod");
    s.choose(again.getFullPathName());
    s.act(R"({"action":"saveModule"})");
    ASSERT_TRUE(s.waitFor({"trace [FILE] saved " + again.getFullPathName().toStdString()}));
    juce::MemoryBlock a, b;
    ASSERT_TRUE(saved.loadFileAsData(a));
    ASSERT_TRUE(again.loadFileAsData(b));
    EXPECT_TRUE(a == b);
    s.take();

    // Blank and unusable names propose "untitled.mod".
    for (const char* name : {"   ", "\\u00e4\\u00f6\\u00fc"})
    {
        ASSERT_TRUE(probes.applyEdit(0, std::string(R"({"type":"songName","name":")") + name + "\"}"));
        const int before = s.stubRuns();
        s.choose({});
        s.act(R"({"action":"saveModule"})");
        ASSERT_TRUE(s.waitForStubRuns(before + 1));
        EXPECT_TRUE(s.stubRun(before).contains("arg=--filename=" + documents.getChildFile("untitled.mod").getFullPathName()))
            << name;
        out = withoutClose(s.take(), false);
        EXPECT_EQ(countPrefix(out, "trace [FILE] saved"), 0);
        EXPECT_EQ(countPrefix(out, "error "), 0);
    }

    // A path under a regular file cannot be written.
    const juce::String blocked = saved.getChildFile("inside.mod").getFullPathName();
    s.choose(blocked);
    s.act(R"({"action":"saveModule"})");
    ASSERT_TRUE(s.waitFor({"error "}));
    out = s.take();
    EXPECT_EQ(countPrefix(out, "error could not write " + blocked.toStdString()), 1);
    EXPECT_EQ(countPrefix(out, "error "), 1);
}

TEST(FileActions, SamplesWavesPeaksCancelsAndUnknownActions)
{
    OPEN_FILES(s);
    // A cancelled chooser logs only the action.
    s.choose({});
    s.act(R"({"action":"importSample"})");
    ASSERT_TRUE(s.waitForStubRuns(1));
    EXPECT_EQ(s.take(), (std::vector<std::string>{"trace [FILE] importSample", "call chooserClosed false"}));
    const auto run = s.stubRun(0);
    EXPECT_TRUE(run.contains("arg=--title=Import sample or synth instrument"));
    EXPECT_TRUE(run.contains("arg=--file-filter=*.wav *.aif *.aiff *.flac *.ins *.ahx *.hvl"));

    // An audio file into slot 1 with the defaults, then its peaks.
    s.choose(fixtureDir().getChildFile("audio/wav_u8.wav").getFullPathName());
    s.act(R"({"action":"importSample"})");
    ASSERT_TRUE(s.waitFor({"trace [FILE] imported ", "error "}));
    auto out = withoutClose(s.take());
    ASSERT_EQ(countPrefix(out, "delta 0 "), 1);
    const auto delta = *std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("delta", 0) == 0; });
    EXPECT_NE(delta.find(R"("info":{"op":"import","seconds":1.000,"kept":1.000,"cut":false,"fitsAt":"B-3"})"),
              std::string::npos) << delta.substr(0, 300);
    EXPECT_NE(delta.find(R"("name":"wav_u8")"), std::string::npos);
    EXPECT_EQ(out.back(), "trace [FILE] imported wav_u8.wav into slot 1");

    // A slot with a name of its own takes the file's: without folder and extension, cut to 22.
    Probes probes(s.module);
    ASSERT_TRUE(probes.applyEdit(0, R"({"type":"sampleHeader","slot":7,"name":"GRAVE.BAS"})"));
    const juce::File longName = s.sandbox.root().getChildFile("a tone with a rather long name.v2.wav");
    ASSERT_TRUE(fixtureDir().getChildFile("audio/wav_u8.wav").copyFileTo(longName));
    s.choose(longName.getFullPathName());
    s.act(R"({"action":"importSample","args":{"slot":7}})");
    ASSERT_TRUE(s.waitFor({"trace [FILE] imported ", "error "}));
    out = withoutClose(s.take());
    const auto named = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("delta 0 ", 0) == 0; });
    ASSERT_NE(named, out.end());
    const juce::var namedDelta = juce::JSON::parse(juce::String::fromUTF8(named->substr(8).c_str()));
    juce::String slot7;
    if (const auto* samples = namedDelta["samples"].getArray())
        for (const auto& smp : *samples)
            if (static_cast<int>(smp["slot"]) == 7)
                slot7 = smp["name"].toString();
    EXPECT_EQ(slot7, "a tone with a rather l") << named->substr(0, 300);

    s.act(R"({"action":"requestPeaks"})");
    out = s.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].rfind(R"(call setSamplePeaks {"slot":1,"from":0,"to":16574,"buckets":600,"peaks":")", 0), 0u) << out[1];
    s.act(R"({"action":"requestPeaks","args":{"slot":40}})");
    EXPECT_EQ(s.take().back(), R"(call setSamplePeaks {"slot":40,"error":"bad request"})");

    // A file no basic format reads.
    s.choose(fixtureDir().getChildFile("audio/test-48000Hz-2ch-64bit-float-le-wavex.wav").getFullPathName());
    s.act(R"({"action":"importSample","args":{"slot":2}})");
    ASSERT_TRUE(s.waitFor({"error "}));
    out = withoutClose(s.take());
    EXPECT_EQ(countPrefix(out, "error cannot read test-48000Hz-2ch-64bit-float-le-wavex.wav"), 1);
    EXPECT_EQ(countPrefix(out, "delta"), 0);

    // A WAV whose size fields were left at 0xFFFFFFFF imports at the length it holds.
    juce::MemoryBlock open;
    ASSERT_TRUE(fixtureDir().getChildFile("audio/teeter1.wav").loadFileAsData(open));
    for (const std::size_t at : {std::size_t{4}, std::size_t{40}})
        for (std::size_t i = 0; i < 4; ++i)
            open[at + i] = static_cast<char>(0xFF);
    const juce::File openFile = s.sandbox.root().getChildFile("recording.wav");
    ASSERT_TRUE(openFile.replaceWithData(open.getData(), open.getSize()));
    s.choose(openFile.getFullPathName());
    s.act(R"({"action":"importSample","args":{"slot":4}})");
    ASSERT_TRUE(s.waitFor({"trace [FILE] imported ", "error "}));
    out = withoutClose(s.take());
    EXPECT_EQ(out.back(), "trace [FILE] imported recording.wav into slot 4");
    ASSERT_EQ(countPrefix(out, "delta "), 1);
    const auto openDelta = *std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("delta", 0) == 0; });
    EXPECT_NE(openDelta.find(R"("info":{"op":"import","seconds":0.578,"kept":0.578,"cut":false,"fitsAt":"B-3"})"),
              std::string::npos) << openDelta.substr(0, 300);

    // A FLAC file cut short imports the frames it holds (its first block, 4,096 frames), and a WAV
    // whose bext chunk after the sound data declares 4 GB imports at its length.
    juce::MemoryBlock flac;
    ASSERT_TRUE(fixtureDir().getChildFile("audio/perc_swash.flac").loadFileAsData(flac));
    flac.setSize(28000);
    juce::MemoryBlock bext;
    ASSERT_TRUE(fixtureDir().getChildFile("audio/teeter1.wav").loadFileAsData(bext));
    bext.append("bext\xF0\xFF\xFF\xFF", 8);
    bext.append(juce::MemoryBlock(700, true).getData(), 700);
    struct Cut
    {
        const char* name;
        const juce::MemoryBlock& bytes;
        const char* info;
    };
    for (const Cut& c : {Cut{"cut.flac", flac, R"("info":{"op":"import","seconds":0.093,"kept":0.093,"cut":false,"fitsAt":"B-3"})"},
                         Cut{"bext.wav", bext, R"("info":{"op":"import","seconds":0.578,"kept":0.578,"cut":false,"fitsAt":"B-3"})"}})
    {
        const juce::File cutFile = s.sandbox.root().getChildFile(c.name);
        ASSERT_TRUE(cutFile.replaceWithData(c.bytes.getData(), c.bytes.getSize()));
        s.choose(cutFile.getFullPathName());
        s.act(R"({"action":"importSample","args":{"slot":6}})");
        ASSERT_TRUE(s.waitFor({"trace [FILE] imported ", "error "}));
        out = withoutClose(s.take());
        EXPECT_EQ(out.back(), std::string("trace [FILE] imported ") + c.name + " into slot 6");
        const auto cutDelta = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("delta", 0) == 0; });
        ASSERT_NE(cutDelta, out.end());
        EXPECT_NE(cutDelta->find(c.info), std::string::npos) << cutDelta->substr(0, 300);
    }

    // Synth instruments through the same chooser.
    s.choose(fixtureDir().getChildFile("ahx/tbass.ins").getFullPathName());
    s.act(R"({"action":"importSample","args":{"slot":5}})");
    ASSERT_TRUE(s.waitFor({"trace [FILE] synth instrument(s) from ", "error "}));
    out = withoutClose(s.take());
    EXPECT_EQ(out.back(), "trace [FILE] synth instrument(s) from tbass.ins into slot 5");
    EXPECT_EQ(countPrefix(out, "delta 1 "), 1);

    // LOAD WAV into the synth of slot 5.
    s.choose(fixtureDir().getChildFile("audio/teeter1.wav").getFullPathName());
    s.act(R"({"action":"importWave","args":{"slot":0,"synthSlot":5}})");
    ASSERT_TRUE(s.waitFor({"trace [FILE] wave ", "error "}));
    out = withoutClose(s.take());
    EXPECT_EQ(out.back(), "trace [FILE] wave teeter1.wav for the synth in slot 5");
    const auto waveRun = s.stubRun(s.stubRuns() - 1);
    EXPECT_TRUE(waveRun.contains("arg=--title=Load WAV into the synth"));
    EXPECT_TRUE(waveRun.contains("arg=--file-filter=*.wav *.aif *.aiff *.flac"));

    // An unknown action; a chooser answered after its owner went does nothing.
    s.act(R"({"action":"load"})");
    EXPECT_EQ(s.take(), (std::vector<std::string>{"trace [FILE] load", "trace [FILE] unknown action load"}));
    s.choose(fixtureDir().getChildFile("audio/wav_u8.wav").getFullPathName());
    s.act(R"({"action":"importSample","args":{"slot":3}})");
    s.take();
    s.dropActions();
    pump(800);
    EXPECT_TRUE(s.take().empty());
    EXPECT_EQ(juce::File::getCurrentWorkingDirectory(), s.workingDirectory);
}
