// The plug-in's editor in a desktop window, as a DAW shows it: the web view helper, the page it
// serves, the bridge in both directions, the timer's playhead and scopes, the guards, links,
// input, and the helper's life. Needs an X display with a window manager (label "editor").

#include "EditorSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace vx27host;

namespace {

// How long the long-messages case waits for the plug-in and the page to take in its flood. A
// bound to fail by: a quiet machine needs a few seconds; two loaded cores took over 15 s.
constexpr int kBusyPageMs = 120000;

} // namespace

TEST(Editor, PanelSessionOverTheBridge)
{
    OPEN_SESSION(s);
    const auto st = s.probes->state(0);
    EXPECT_EQ(st.width, 1280);
    EXPECT_EQ(st.height, 1024);
    EXPECT_TRUE(st.showingPage);

    const auto lines = traceLines(s.sandbox);
    const std::regex first(R"(\[ed [0-9a-f]{1,6}\] \[EDITOR\] constructed; WebKitGTK runtime [0-9]+\.[0-9]+\.[0-9]+; primary display scale [0-9]+\.[0-9]{2}; build 0\.8\.1-20261016205152)");
    const auto firstOurs = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("[ed ", 0) == 0; });
    ASSERT_NE(firstOurs, lines.end());
    EXPECT_TRUE(std::regex_match(*firstOurs, first)) << *firstOurs;
    EXPECT_EQ(countTrace(s.sandbox, "] [PAGE] load #1 vexilo://panel/"), 1);
    EXPECT_EQ(countTrace(s.sandbox, "] [UI READY] #1: prefs, song, PT-SAFE and 37 params sent"), 1);
    EXPECT_EQ(countTrace(s.sandbox, "UNRECOGNISED"), 0);

    // The plug-in itself loads no GTK or WebKit.
    EXPECT_FALSE(mapsLibrary("libgtk"));
    EXPECT_FALSE(mapsLibrary("libwebkit"));
    EXPECT_FALSE(mapsLibrary("libjavascriptcore"));

    // Answers are read as objects of plain values: a missing answer then fails a check instead of
    // indexing into nothing.
    auto page = parse(s.eval("({rev: S.rev, presets: S.song.synthPresets.length, firstGroup: S.song.synthPresets[0][0],"
                             " firstName: S.song.synthPresets[0][1], params: Object.keys(S.params).length,"
                             " haveSong: S.haveSong})"));
    ASSERT_TRUE(page.isObject()) << "the page did not answer";
    const int rev = page["rev"];
    EXPECT_EQ(static_cast<int>(page["presets"]), 40);
    EXPECT_EQ(page["firstGroup"].toString(), "BASS");
    EXPECT_EQ(page["firstName"].toString(), "ACID LINE");
    EXPECT_EQ(static_cast<int>(page["params"]), 37);
    EXPECT_TRUE(static_cast<bool>(page["haveSong"]));

    // The compatibility report follows the song: its last note is the chip RAM total.
    const auto report = parse(s.eval("S.ptSafe ? S.ptSafe.notes[S.ptSafe.notes.length - 1] : ''"));
    EXPECT_TRUE(report.toString().endsWith(" bytes of samples in chip RAM")) << report.toString();

    // A cell op from the page changes the document, and the page's copy follows at rev + 1.
    s.eval("onSongEdit({type: 'cell', pattern: 0, row: 2, track: 1, note: 'C-2', sample: 3}), 1");
    ASSERT_TRUE(pumpUntil([&] { return parse(s.eval("S.rev")).operator int() == rev + 1; }, 5000));
    const auto cell = parse(s.eval("(function (c) { return {note: c[0], sample: c[1]}; })(S.song.patterns[0][2][1])"));
    ASSERT_TRUE(cell.isObject()) << "the page did not answer";
    EXPECT_EQ(cell["note"].toString(), "C-2");
    EXPECT_EQ(static_cast<int>(cell["sample"]), 3);
    std::vector<uint8_t> image;
    ASSERT_TRUE(chunkSongImage(componentChunk(*s.plugin), image));
    // The song image starts as a MOD: cell (0, 2, 1) at 1084 + (2 * 4 + 1) * 4.
    ASSERT_GT(image.size(), 1084u + 64 * 16);
    const uint8_t* c = image.data() + 1084 + (2 * 4 + 1) * 4;
    EXPECT_EQ(((c[0] & 0x0F) << 8) | c[1], 428);
    EXPECT_EQ((c[0] & 0xF0) | (c[2] >> 4), 3);

    // A bad address: one error line, the page is told.
    s.eval("onSongEdit({type: 'cell', pattern: 0, row: 64, track: 0, note: 'C-2'}), 1");
    ASSERT_TRUE(pumpUntil([&] { return countTrace(s.sandbox, "] [SONG ERROR] bad cell address") == 1; }, 5000));

    // A parameter from the page reaches the host and is not echoed back.
    s.eval("window.__echo = 0; (function () { const f = window.setParam; window.setParam = function (p, v) {"
           " if (p === '/Vexilo27/Board/Model') window.__echo++; return f(p, v); }; })(); 1");
    auto* model = findParameter(*s.plugin, "Board/Model");
    ASSERT_NE(model, nullptr);
    s.eval("onParamChange('/Vexilo27/Board/Model', 1), 1");
    ASSERT_TRUE(pumpUntil([&] { return std::abs(model->getValue() - 0.5f) < 1e-4f; }, 5000)) << model->getValue();
    pump(300);
    EXPECT_EQ(s.eval("window.__echo"), std::string("0"));

    // A change on the host's side reaches the page.
    auto* led = findParameter(*s.plugin, "Board/LED");
    ASSERT_NE(led, nullptr);
    led->setValueNotifyingHost(1.0f);
    EXPECT_TRUE(pumpUntil([&] { return parse(s.eval("S.params['/Vexilo27/Board/LED']")).operator int() == 2; }, 5000));

    // One page error, one trace line.
    s.eval("setTimeout(function () { throw new Error('probe error 7'); }, 0), 1");
    EXPECT_TRUE(pumpUntil([&] { return countTrace(s.sandbox, "] [UI JS ERROR] ") >= 1; }, 5000));
    pump(200);
    EXPECT_EQ(countTrace(s.sandbox, "probe error 7"), 1);
    EXPECT_EQ(countTrace(s.sandbox, "] [UI JS ERROR] "), 1);

    // File actions over the bridge: the waveform peaks reach the page; an unknown action is
    // only logged.
    const int songErrors = countTrace(s.sandbox, "] [SONG ERROR]");
    s.eval("S.peaks = null, onFileAction('requestPeaks', {buckets: 8}), 1");
    EXPECT_TRUE(pumpUntil([&] { return parse(s.eval("S.peaks ? S.peaks.buckets : 0")).operator int() == 8; }, 5000));
    EXPECT_EQ(countTrace(s.sandbox, "] [FILE] requestPeaks"), 1);
    s.eval("onFileAction('load'), 1");
    EXPECT_TRUE(pumpUntil([&] { return countTrace(s.sandbox, "] [FILE] unknown action load") == 1; }, 5000));
    EXPECT_EQ(countTrace(s.sandbox, "] [SONG ERROR]"), songErrors);
}

TEST(Editor, PlayheadAndScopesFollowHostPlayback)
{
    OPEN_SESSION(s);
    ModuleHandle module;
    Probes probes(module);
    std::ifstream in(std::string(VX27_SOURCE_DIR) + "/assets/demo.mod", std::ios::binary);
    const std::vector<uint8_t> demo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(demo.empty());
    ASSERT_TRUE(probes.loadSong(0, demo));

    struct Head : juce::AudioPlayHead
    {
        double ppq = 0.0;
        bool playing = true;
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setBpm(125.0);
            info.setPpqPosition(ppq);
            info.setIsPlaying(playing);
            return info;
        }
    } head;
    s.plugin->setPlayHead(&head);
    s.plugin->prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    const auto render = [&](int blocks) {
        for (int i = 0; i < blocks; ++i)
        {
            midi.clear();
            s.plugin->processBlock(buffer, midi);
            if (head.playing)
                head.ppq += 512 * 125.0 / 60.0 / 48000.0;
            if (i % 4 == 0)
                pump(5);
        }
    };
    render(150); // 1.6 s
    const auto playing = parse(s.eval("({playing: S.ph.playing, pos: S.ph.pos, row: S.ph.row,"
                                      " loud: Array.from(S.scope || []).some(function (b) { return b !== 0; })})"));
    ASSERT_TRUE(playing.isObject());
    EXPECT_TRUE(static_cast<bool>(playing["playing"]));
    EXPECT_GT(static_cast<int>(playing["pos"]) * 64 + static_cast<int>(playing["row"]), 0);
    EXPECT_TRUE(static_cast<bool>(playing["loud"]));
    const int before = static_cast<int>(playing["pos"]) * 64 + static_cast<int>(playing["row"]);
    render(60);
    const auto later = parse(s.eval("S.ph.pos * 64 + S.ph.row"));
    EXPECT_GT(static_cast<int>(later), before);

    head.playing = false;
    render(20);
    pump(200);
    EXPECT_EQ(s.eval("S.ph.playing"), std::string("false"));
    s.plugin->setPlayHead(nullptr);
}

TEST(Editor, LongMessagesArriveWholeAndInOrder)
{
    OPEN_SESSION(s);
    s.eval("window.__calls = []; window.probeCall = function (n, text) { window.__calls.push([n, text.length]); };"
           "window.__errs = []; (function () { const f = window.songError; window.songError = function (t) {"
           " window.__errs.push(t.length); return f(t); }; })(); 1");
    // Page to host: 1,000 numbered errors, an op with a 4,000,000-character type, 1,000 more.
    s.eval("for (var i = 0; i < 1000; i++) window.__JUCE__.backend.emitEvent('uiJsError', {message: 'numbered ' + i, source: '', line: i});"
           "onSongEdit({type: 'x'.repeat(4000000)});"
           "for (var i = 1000; i < 2000; i++) window.__JUCE__.backend.emitEvent('uiJsError', {message: 'numbered ' + i, source: '', line: i}); 1");
    // Host to page at the same time: a 3,000,000-character script argument and 2,000 calls.
    ASSERT_TRUE(s.probes->call(0, "probeCall", "-1, \"" + std::string(3000000, 'y') + "\""));
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(s.probes->call(0, "probeCall", std::to_string(i) + ", \"z\""));
    ASSERT_TRUE(pumpUntil([&] { return countTrace(s.sandbox, "] [UI JS ERROR] numbered ") == 2000; }, kBusyPageMs))
        << countTrace(s.sandbox, "] [UI JS ERROR] numbered ") << " of the page's 2,000 numbered errors arrived";
    const auto lines = traceLines(s.sandbox);
    int expected = 0;
    bool errorBetween = false;
    for (const auto& line : lines)
    {
        const auto at = line.find("] [UI JS ERROR] numbered ");
        if (at != std::string::npos)
        {
            EXPECT_EQ(line.substr(at + 25), std::to_string(expected) + " (:" + std::to_string(expected) + ")");
            ++expected;
        }
        if (line.find("] [SONG ERROR] unknown op 'xxx") != std::string::npos)
        {
            EXPECT_EQ(expected, 1000) << "the op's error comes between the two runs";
            EXPECT_EQ(line.size() - line.find("unknown op"), 4000013u);
            errorBetween = true;
        }
    }
    EXPECT_TRUE(errorBetween);
    // The page may still be working through the calls (a loaded machine took longer than one
    // evaluation waits): wait for all of them, asking again while it is busy, before reading what
    // it got.
    ASSERT_TRUE(pumpUntil([&] { return s.eval("__calls.length >= 2001 && __errs.length >= 1") == std::string("true"); },
                          kBusyPageMs))
        << "the page did not take in every call; it answers "
        << s.eval("__calls.length + ' calls, ' + __errs.length + ' errors'").value_or("nothing");
    // The page got the op's error text whole, and every call in order. A starved page may take a
    // while to answer even now: each reading waits as long.
    EXPECT_EQ(s.probes->eval(0, "JSON.stringify(__errs)", kBusyPageMs), "\"[4000013]\"");
    const auto calls = parse(s.probes->eval(0,
                                            "({n: __calls.length, firstLength: __calls[0][1], lastN: __calls[__calls.length - 1][0],"
                                            " ordered: __calls.every(function (c, i) { return c[0] === i - 1; })})",
                                            kBusyPageMs));
    ASSERT_TRUE(calls.isObject()) << "the page did not answer";
    EXPECT_EQ(static_cast<int>(calls["n"]), 2001);
    EXPECT_EQ(static_cast<int>(calls["firstLength"]), 3000000);
    EXPECT_EQ(static_cast<int>(calls["lastN"]), 1999);
    EXPECT_TRUE(static_cast<bool>(calls["ordered"]));
}
