// An editor the host cannot show costs nothing: when the host hides the window that holds the
// editor, or it is minimised, the page gets no updates and draws no frames, while the song plays,
// the host automates a parameter and played notes are recorded; shown again, the page holds the current
// state by the time it is visible. Label "editor" (needs an X display with a window manager).

#include "EditorSession.h"
#include "HostX11.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace vx27host;

TEST(Editor, NothingReachesAHiddenPageAndShownAgainItIsCurrent)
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
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setBpm(125.0);
            info.setPpqPosition(ppq);
            info.setIsPlaying(true);
            return info;
        }
    } head;
    s.plugin->setPlayHead(&head);
    s.plugin->prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    int notes = 0; // note-ons to send, one every eighth block
    const auto render = [&](int blocks) {
        for (int i = 0; i < blocks; ++i)
        {
            midi.clear();
            if (notes > 0 && i % 8 == 0)
            {
                midi.addEvent(juce::MidiMessage::noteOn(1, 50 + notes % 12, juce::uint8(100)), 0);
                --notes;
            }
            s.plugin->processBlock(buffer, midi);
            head.ppq += 512 * 125.0 / 60.0 / 48000.0;
            if (i % 4 == 0)
                pump(5);
        }
    };
    render(60);
    ASSERT_TRUE(pumpUntil([&] { return parse(s.eval("S.ph.playing")).operator bool(); }, 5000));
    // Notes played now are recorded into the song.
    ASSERT_TRUE(probes.applyEdit(0, R"({"type":"cursor","edit":true,"record":true,"track":2,"sample":4})"));
    const std::string songNow = "JSON.stringify([S.rev, S.song.songLength, S.song.orders, S.song.patterns])";

    // Everything the editor's timer calls, and every animation frame, is counted by the page.
    s.eval("window.__fed = 0; ['setPlayhead', 'setScopes', 'setHostPpq', 'setParam', 'applySongDelta', 'setSong',"
           " 'setPtSafe'].forEach(function (n) { var f = window[n]; window[n] = function () { window.__fed++;"
           " return f.apply(this, arguments); }; });"
           " window.__frames = 0; (function count() { window.__frames++; requestAnimationFrame(count); })(); 1");

    // The host's top-level window that holds the editor, hidden and shown from the host's own X
    // connection, as a toolkit does it.
    auto* peer = s.window->editor()->getPeer();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(x11::available());
    const auto window = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(peer->getNativeHandle()));
    auto* led = findParameter(*s.plugin, "Board/LED");
    ASSERT_NE(led, nullptr);
    const struct
    {
        const char* how;
        std::function<void(bool)> hide;
        float led;
    } cases[] = {
        {"host hides its window", [&](bool hidden) { x11::setMapped(window, !hidden); }, 1.0f},
        {"window minimised", [&](bool hidden) { hidden ? x11::minimise(window) : x11::setMapped(window, true); }, 0.0f},
    };
    int ready = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.how);
        c.hide(true);
        ASSERT_TRUE(pumpUntil([&] { return parse(s.eval("document.visibilityState")).toString() == "hidden"; }, 5000));
        pump(300);
        const auto before = parse(s.eval("({fed: __fed, frames: __frames})"));
        const auto songBefore = parse(s.eval(songNow)).toString();

        // Meanwhile: playback with notes recorded into the song, and host automation.
        notes = 4;
        render(90);
        led->setValueNotifyingHost(c.led);
        render(30);
        pump(500);
        const auto hidden = parse(s.eval("({fed: __fed, frames: __frames})"));
        EXPECT_EQ(static_cast<int>(hidden["fed"]), static_cast<int>(before["fed"])) << "updates reached the hidden page";
        EXPECT_EQ(static_cast<int>(hidden["frames"]), static_cast<int>(before["frames"])) << "the hidden page drew";

        // Shown: by the time the page is visible it holds the state as it is now.
        const auto engine = probes.engineState(0);
        c.hide(false);
        juce::var seen;
        ASSERT_TRUE(pumpUntil([&] {
            seen = parse(s.eval("({visible: document.visibilityState, pos: S.ph.pos, row: S.ph.row,"
                                " led: S.params['/Vexilo27/Board/LED'], song: " + songNow + "})"));
            return seen["visible"].toString() == "visible";
        }, 5000));
        const long long shownAt = static_cast<int>(seen["pos"]) * 64LL + static_cast<int>(seen["row"]);
        const long long playingAt = engine.position * 64 + engine.row; // the row the replayer reads next
        EXPECT_TRUE(playingAt - shownAt >= 0 && playingAt - shownAt <= 1) << shownAt << " against " << playingAt;
        EXPECT_EQ(static_cast<int>(seen["led"]), c.led > 0.5f ? 2 : 0);
        EXPECT_TRUE(seen["song"].toString() != songBefore) << "nothing was recorded";
        // The page's song is the editor's whole song: asked for again, it is the same.
        s.eval("uiReady(), 1");
        ASSERT_TRUE(s.waitReady(++ready));
        EXPECT_TRUE(parse(s.eval(songNow)).toString() == seen["song"].toString()) << "the page's song was not current";
        const int framesShown = parse(s.eval("__frames"));
        EXPECT_TRUE(pumpUntil([&] { return parse(s.eval("__frames")).operator int() > framesShown; }, 3000))
            << "the page draws again";
    }
    s.plugin->setPlayHead(nullptr);
}
