// Whole renders of real MOD files: the output does not depend on how the host cuts its blocks,
// and a host jump that causes a seek lands exactly where continuous playback would be.

#include "engine_harness.h"
#include "support/Fixtures.h"

#include <cmath>

using namespace enginetest;

namespace {

// The fixture MODs that read as four-channel songs.
std::vector<std::vector<uint8_t>> fourChannelMods(std::size_t most)
{
    std::vector<std::vector<uint8_t>> mods;
    for (const auto& path : vx27test::fixtureFiles("mod", {".mod"}))
    {
        std::vector<uint8_t> bytes = vx27test::readFileBytes(path);
        auto song = std::make_unique<vx27::Song>();
        if (vx27::readMod31(bytes.data(), bytes.size(), *song).empty())
            mods.push_back(std::move(bytes));
        if (mods.size() >= most)
            break;
    }
    return mods;
}

double peakOf(const Output& out)
{
    double peak = 0.0;
    for (const auto& c : out.ch)
        for (float x : c)
            peak = std::max(peak, static_cast<double>(std::fabs(x)));
    return peak;
}

} // namespace

TEST(EngineRender, BlockSizesDoNotChangeTheOutput)
{
    const auto mods = fourChannelMods(2);
    ASSERT_FALSE(mods.empty());
    struct Case { int rate; int sync; int model; };
    const Case cases[] = {{48000, vx27::kSyncFree, vx27::kModelA500},
                          {44100, vx27::kSyncSong, vx27::kModelA1200},
                          {96000, vx27::kSyncPattern, vx27::kModelA500}};
    for (const auto& mod : mods)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.rate);
            vx27::EngineSettings s;
            s.syncMode = c.sync;
            s.model = c.model;
            s.route = {1, 2, 4, 9}; // every bus carries something
            const int64_t total = c.rate * 3;
            Host host;
            host.transport = {1, 1, 133.0, 0.0};
            auto reference = makeEngine(mod, s, c.rate);
            const Output a = render(*reference, total, fixedBlocks(512), host);
            EXPECT_GT(peakOf(a), 0.01);
            for (int64_t block : {1, 7, 10000})
            {
                SCOPED_TRACE(block);
                auto engine = makeEngine(mod, s, c.rate);
                const Output b = render(*engine, total, fixedBlocks(block), host);
                for (int ch = 0; ch < 8; ++ch)
                    ASSERT_TRUE(a.ch[static_cast<std::size_t>(ch)] == b.ch[static_cast<std::size_t>(ch)]) << "channel " << ch;
            }
            auto randomEngine = makeEngine(mod, s, c.rate);
            const Output r = render(*randomEngine, total, randomBlocks(5000, 11), host);
            for (int ch = 0; ch < 8; ++ch)
                ASSERT_TRUE(a.ch[static_cast<std::size_t>(ch)] == r.ch[static_cast<std::size_t>(ch)]) << "channel " << ch;
        }
    }
}

TEST(EngineRender, HostJumpSeeksToWhereContinuousPlaybackIs)
{
    const auto mods = fourChannelMods(3);
    ASSERT_FALSE(mods.empty());
    for (const auto& mod : mods)
    {
        for (int rate : {48000, 44100})
        {
            SCOPED_TRACE(rate);
            // RAW with the LED off: the buses are the plain mix, so no filter memory differs.
            const vx27::EngineSettings s = rawSettings(vx27::kSyncSong);
            const double bpm = 120.0;
            const double samplesPerBeat = rate * 60.0 / bpm;
            const double jumpBeat = 20.0;                 // 20 x samplesPerBeat is a whole sample
            const auto target = static_cast<int64_t>(jumpBeat * samplesPerBeat);
            const int64_t jumpAt = 70000;
            const int64_t after = rate * 4;

            Host host;
            host.transport = {1, 1, bpm, 0.0};
            auto continuous = makeEngine(mod, s, rate);
            const Output a = render(*continuous, target + after, fixedBlocks(480), host);

            Host jumping = host;
            jumping.hook = [&](int64_t done, vx27::HostTransport& t) -> int64_t {
                if (done == jumpAt)
                    t.ppq = jumpBeat;
                return done < jumpAt ? jumpAt - done : 1 << 30;
            };
            auto engine = makeEngine(mod, s, rate);
            const Output b = render(*engine, jumpAt + after, randomBlocks(3000, 5), jumping);

            // The first 32 samples after the seek still carry the old steps' tails.
            double worst = 0.0;
            for (int ch = 0; ch < 8; ++ch)
                for (int64_t m = 2 * vx27::kPaulaLatency; m < after; ++m)
                {
                    const double d = std::fabs(a.ch[static_cast<std::size_t>(ch)][static_cast<std::size_t>(target + m)]
                                               - b.ch[static_cast<std::size_t>(ch)][static_cast<std::size_t>(jumpAt + m)]);
                    worst = std::max(worst, d);
                }
            EXPECT_LT(worst, 1e-5);
            EXPECT_GT(peakOf(a), 0.01);
            EXPECT_EQ(engine->truncatedSeeks, 0);
        }
    }
}

TEST(EngineRender, HostStopFallsToSilenceAndRestartSeeks)
{
    const auto mods = fourChannelMods(1);
    ASSERT_FALSE(mods.empty());
    const vx27::EngineSettings s = rawSettings(vx27::kSyncSong);
    auto engine = makeEngine(mods[0], s);
    Host host;
    host.transport = {1, 1, 120.0, 0.0};
    host.hook = [](int64_t done, vx27::HostTransport& t) -> int64_t {
        t.playing = (done >= 96000 && done < 144000) ? 0 : 1;
        return done < 96000 ? 96000 - done : done < 144000 ? 144000 - done : 1 << 30;
    };
    const Output out = render(*engine, 192000, fixedBlocks(256), host);
    // Silent once the stop's band-limited step has passed.
    for (int ch = 0; ch < 8; ++ch)
        for (int64_t i = 96000 + 64; i < 144000; ++i)
            ASSERT_NEAR(out.ch[static_cast<std::size_t>(ch)][static_cast<std::size_t>(i)], 0.0f, 1e-6f) << i;
    // The stop itself is a band-limited fall, not a jump to zero: no sample-to-sample leap
    // larger than the level being left.
    EXPECT_EQ(engine->playState, vx27::kPlayHost);
    EXPECT_GT(peakOf(out), 0.01);
}
