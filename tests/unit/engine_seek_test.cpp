// Playback resets and long host locates: a reset never leaves a voice's last level standing on
// the output, and a locate many song loops in costs a bounded number of replayer ticks while
// landing exactly where continuous playback would be.

#include "engine_harness.h"
#include "support/Fixtures.h"

#include <cmath>

using namespace enginetest;

namespace {

// A song whose tail loops (B01 back to position 1) and whose voices cover every kind of loop
// behaviour: track 0 restarted with vibrato every row pair, track 1 with a volume slide, track 2
// silent, track 3 a looped drone started once in the first pattern and never touched again.
std::vector<uint8_t> loopingSong()
{
    vx27test::ModBuilder mod;
    vx27test::SampleDesc square; // the builder's square wave, looped whole
    square.lengthWords = 64;
    square.loopStartWords = 0;
    square.loopLengthWords = 64;
    vx27test::SampleDesc odd = square; // a loop whose length does not divide the tick
    odd.lengthWords = 37;
    odd.loopLengthWords = 37;
    mod.sample(1, square).sample(2, odd);
    mod.orders({0, 1, 2});
    mod.row(0, 0, "C-2 01 000 | --- 00 000 | --- 00 000 | E-1 02 000");
    mod.row(0, 15, "--- 00 D00");
    for (int pattern : {1, 2})
    {
        for (int r = 0; r < 16; r += 2)
            mod.row(pattern, r, r % 4 == 0 ? "D-2 01 437 | A-1 02 A01" : "F-2 01 437 | C-2 01 000");
        mod.row(pattern, 15, pattern == 1 ? "--- 00 D00" : "--- 00 B01");
    }
    return mod.build();
}

} // namespace

TEST(EngineSeek, ResetBringsAHeldLevelBackToZero)
{
    // RAW: nothing after the voices removes a constant, so a held level would stay forever.
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(50));
    mod.orders({0});
    mod.row(0, 0, "C-2 01 000");
    for (int rate : {48000, 44100})
    {
        SCOPED_TRACE(rate);
        for (const int64_t block : {int64_t{1}, int64_t{37}, int64_t{512}})
        {
            SCOPED_TRACE(block);
            auto engine = makeEngine(mod.build(), rawSettings(vx27::kSyncFree), rate);
            Host host;
            host.transport = {1, 1, 125.0, 0.0};
            const Output before = render(*engine, rate / 10, fixedBlocks(block), host);
            const float held = before.left(0).back();
            EXPECT_EQ(engine->paula.voices[0].level, 50.0 * 64.0 * 64.0 / 524288.0); // the looped note's level
            EXPECT_GT(std::fabs(held), 0.1f);
            engine->resetPlayback(0, 0, false, 255);
            // Stopped (no host, no request): nothing restarts the voices.
            Host stopped;
            stopped.transport = {1, 0, 125.0, 0.0};
            const Output after = render(*engine, 200, fixedBlocks(block), stopped);
            for (int ch = 0; ch < 8; ++ch)
                for (std::size_t i = 2 * vx27::kPaulaLatency; i < 200; ++i)
                    ASSERT_EQ(after.ch[static_cast<std::size_t>(ch)][i], 0.0f) << "channel " << ch << " sample " << i;
            // A band-limited fall: it starts from the held level, no jump to zero.
            EXPECT_GT(std::fabs(after.left(0)[0]), 0.5f * std::fabs(held));
            for (int v = 0; v < 4; ++v)
            {
                EXPECT_EQ(engine->paula.voices[v].level, 0.0);
                EXPECT_EQ(engine->paula.voices[v].ringLevel, 0.0);
            }
        }
    }
}

TEST(EngineSeek, LocateManyLoopsInMatchesContinuousPlayback)
{
    const std::vector<uint8_t> song = loopingSong();
    struct Case { int rate; double bpm; int lpb; double jumpBeat; };
    // Each jump beat times the samples per beat is a whole sample, as for a continuous render.
    const Case cases[] = {{48000, 120.0, 8, 41.0}, {44100, 128.0, 4, 88.0}, {48000, 125.0, 4, 100.25}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.jumpBeat);
        vx27::EngineSettings s = rawSettings(vx27::kSyncSong);
        s.linesPerBeat = c.lpb;
        const double samplesPerBeat = c.rate * 60.0 / c.bpm;
        const auto target = static_cast<int64_t>(c.jumpBeat * samplesPerBeat);
        ASSERT_EQ(static_cast<double>(target), c.jumpBeat * samplesPerBeat);
        const int64_t jumpAt = 30000;
        const int64_t after = c.rate / 2;

        Host host;
        host.transport = {1, 1, c.bpm, 0.0};
        auto continuous = makeEngine(song, s, c.rate);
        const Output a = render(*continuous, target + after, fixedBlocks(4096), host);

        Host jumping = host;
        jumping.hook = [&](int64_t done, vx27::HostTransport& t) -> int64_t {
            if (done == jumpAt)
                t.ppq = c.jumpBeat;
            return done < jumpAt ? jumpAt - done : 1 << 30;
        };
        auto engine = makeEngine(song, s, c.rate);
        const Output b = render(*engine, jumpAt + after, randomBlocks(3000, 5), jumping);

        double worst = 0.0;
        for (int ch = 0; ch < 8; ++ch)
            for (int64_t m = 2 * vx27::kPaulaLatency; m < after; ++m)
                worst = std::max(worst, std::fabs(static_cast<double>(a.ch[static_cast<std::size_t>(ch)][static_cast<std::size_t>(target + m)])
                                                  - b.ch[static_cast<std::size_t>(ch)][static_cast<std::size_t>(jumpAt + m)]));
        EXPECT_LT(worst, 1e-5);
        EXPECT_EQ(engine->truncatedSeeks, 0);
        EXPECT_GT(engine->seekTicksSkipped, 0); // the loops were skipped, not replayed
    }
}

TEST(EngineSeek, FarLocateCostsABoundedNumberOfTicks)
{
    // The looping song, and one that stops (F00) with a drone still sounding.
    vx27test::ModBuilder stopping;
    stopping.sample(1, constantSample(40));
    stopping.orders({0});
    stopping.row(0, 0, "C-2 01 000").row(0, 3, "--- 00 F00");
    for (const auto& song : {loopingSong(), stopping.build()})
    {
        for (double ppq : {1e5, 1234567.75})
        {
            SCOPED_TRACE(ppq);
            auto engine = makeEngine(song, rawSettings(vx27::kSyncSong));
            std::vector<float> l(512), r(512);
            vx27::EngineBuses buses;
            buses.left[0] = l.data();
            buses.right[0] = r.data();
            engine->process({1, 1, 120.0, ppq}, 512, buses, nullptr, 0);
            // The first pass, one loop to recognise it and at most two more to finish: the
            // looping song's first pass and loop are 48 and 32 rows of six ticks.
            EXPECT_LE(engine->seekTicksRun, (48 + 4 * 32) * 6);
            EXPECT_EQ(engine->seekTicksRun + engine->seekTicksSkipped, static_cast<int64_t>(std::ceil(ppq * 24.0)));
            EXPECT_EQ(engine->truncatedSeeks, 0);
        }
    }
}

TEST(EngineSeek, SkippingLoopsLeavesExactlyTheStateOfAFullReplay)
{
    // Real songs, located several loops in, with and without the skip: the same replayer state,
    // the same voices, and then the same output sample for sample.
    const auto mods = vx27test::fixtureFiles("mod", {".mod"});
    ASSERT_FALSE(mods.empty());
    struct Case { int rate; double bpm; int lpb; };
    for (const auto& path : mods)
    {
        const std::vector<uint8_t> bytes = vx27test::readFileBytes(path);
        auto probe = std::make_unique<vx27::Song>();
        if (!vx27::readMod31(bytes.data(), bytes.size(), *probe).empty())
            continue; // not a four-channel song
        for (const Case& c : {Case{48000, 120.0, 4}, Case{44100, 133.0, 4}})
        {
            for (double ppq : {2501.3, 3333.0})
            {
                SCOPED_TRACE(path.filename().string() + " " + std::to_string(ppq) + " " + std::to_string(c.rate));
                vx27::EngineSettings s = rawSettings(vx27::kSyncSong);
                s.linesPerBeat = c.lpb;
                Host host;
                host.transport = {1, 1, c.bpm, ppq};
                auto skipping = makeEngine(bytes, s, c.rate);
                auto full = makeEngine(bytes, s, c.rate);
                full->seekSkipsLoops = 0;
                const Output a = render(*skipping, 6000, fixedBlocks(512), host);
                const Output b = render(*full, 6000, fixedBlocks(512), host);
                EXPECT_EQ(full->seekTicksSkipped, 0);
                EXPECT_EQ(skipping->replayer.position, full->replayer.position);
                EXPECT_EQ(skipping->replayer.row, full->replayer.row);
                for (int v = 0; v < 4; ++v)
                {
                    EXPECT_EQ(skipping->paula.voices[v].address, full->paula.voices[v].address) << v;
                    EXPECT_EQ(skipping->paula.voices[v].counter, full->paula.voices[v].counter) << v;
                    EXPECT_EQ(skipping->paula.voices[v].level, full->paula.voices[v].level) << v;
                }
                for (int ch = 0; ch < 8; ++ch)
                    ASSERT_TRUE(a.ch[static_cast<std::size_t>(ch)] == b.ch[static_cast<std::size_t>(ch)]) << "channel " << ch;
                if (skipping->seekTicksSkipped == 0)
                    ADD_FAILURE() << "no loop was skipped";
            }
        }
    }
}
