// The synth wave table against its published values, its independent hash, and the
// synth note periods against ProTracker's.
#include "song/PeriodTables.h"
#include "engine/synth/SynthTables.h"
#include "support/Sha256.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vx27;

std::string sha256Hex(const uint8_t* data, size_t size)
{
    return vx27test::sha256Hex(std::string_view(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size));
}

const int8_t* set(int s) { return waveTables() + size_t(s) * kWaveSetBytes; }

std::vector<int> bytes(const int8_t* p, int n) { return std::vector<int>(p, p + n); }

} // namespace

TEST(SynthTables, Sha256KnownVectors)
{
    EXPECT_EQ(sha256Hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(sha256Hex(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"; // two blocks
    EXPECT_EQ(sha256Hex(reinterpret_cast<const uint8_t*>(two.data()), two.size()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(SynthTables, WholeTableMatchesIndependentHash)
{
    static_assert(kWaveTableBytes == 410760);
    EXPECT_EQ(sha256Hex(reinterpret_cast<const uint8_t*>(waveTables()), kWaveTableBytes),
              "bb4149010dc6e0aab6be9091a17a52062c0662069b8875aca7a5694b9ac8be10");
}

TEST(SynthTables, UnfilteredSetPublishedValues)
{
    const int8_t* s = set(kWaveUnfilteredSet);
    EXPECT_EQ(bytes(s + 0, 4), (std::vector<int>{0, 127, 0, -128}));
    EXPECT_EQ(bytes(s + 4, 8), (std::vector<int>{0, 64, 127, 64, 0, -64, -128, -64}));
    EXPECT_EQ(bytes(s + 252, 4), (std::vector<int>{-128, -43, 42, 127}));
    // The 128-sample sawtooth climbs by 2 from -128 to 126.
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(s[kWaveSawtooths + 124 + i], -128 + 2 * i) << i;
    // Pulse i: 128 - 2i low samples, then 2i high ones.
    for (int p : {1, 16, 32})
    {
        const int8_t* pulse = s + kWavePulses + (p - 1) * 128;
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ(pulse[i], i < 128 - 2 * p ? -128 : 127) << "pulse " << p << " sample " << i;
    }
    EXPECT_EQ(bytes(s + kWaveNoise, 4), (std::vector<int>{127, 127, -88, -30}));
    // The last set ends exactly at the table's end.
    EXPECT_EQ(size_t(kWaveSets) * kWaveSetBytes, kWaveTableBytes);
    EXPECT_EQ(kWaveNoise + kWaveNoiseLength, kWaveSetBytes);
}

TEST(SynthTables, FilteredSetsFollowTheirFilter)
{
    // Strongest low-pass (set 0) rounds the pulse's edges; strongest high-pass (set 62) of a
    // slow triangle is small; the unfiltered set sits between them.
    const int8_t* lp = set(0);
    const int8_t* hp = set(62);
    int lpMax = 0, hpMax = 0;
    for (int i = 0; i < 128; ++i)
    {
        lpMax = std::max(lpMax, std::abs(int(lp[124 + i])));
        hpMax = std::max(hpMax, std::abs(int(hp[124 + i])));
    }
    EXPECT_LT(lpMax, 127);
    EXPECT_GT(lpMax, 0);
    EXPECT_LT(hpMax, 127);
    // The gentlest filters (sets 30 and 32) leave a wave close to the original but not equal.
    int diff30 = 0;
    for (int i = 0; i < kWaveSetBytes; ++i)
        diff30 += set(30)[i] != set(31)[i];
    EXPECT_GT(diff30, 0);
}

TEST(SynthTables, FirstCallFromManyThreadsBuildsOnce)
{
    std::vector<const int8_t*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&seen, t] { seen[size_t(t)] = waveTables(); });
    for (auto& th : threads)
        th.join();
    for (const int8_t* p : seen)
        EXPECT_EQ(p, seen[0]);
    std::vector<int8_t> fresh(kWaveTableBytes);
    buildWaveTables(fresh.data());
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), seen[0]));
}

TEST(SynthTables, SynthPeriodsAndSine)
{
    EXPECT_EQ(kSynthPeriods[0], 0);
    // Notes 25..60 are ProTracker's periods; 13..24 twice and 1..12 four times C-1..B-1.
    for (int i = 0; i < kNoteCount; ++i)
        EXPECT_EQ(kSynthPeriods[size_t(i + 25)], kPeriodTable[size_t(i)]) << i;
    EXPECT_EQ(kSynthPeriods[1], 3424);
    EXPECT_EQ(kSynthPeriods[13], 1712);
    EXPECT_EQ(kSynthPeriods[60], 113);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(kSynthSine[size_t(i + 32)], -kSynthSine[size_t(i)]);
    EXPECT_EQ(kSynthSine[16], 255);
    EXPECT_EQ(kResoDamping[0], 255);
    EXPECT_EQ(kResoDamping[63], 14);
}
