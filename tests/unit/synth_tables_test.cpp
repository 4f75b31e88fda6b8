// The synth wave table against its published values, its independent hash, and the
// synth note periods against ProTracker's.
#include "song/PeriodTables.h"
#include "engine/synth/SynthTables.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vx27;

// A plain SHA-256, enough to pin a table's bytes.
std::string sha256Hex(const uint8_t* data, size_t size)
{
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    auto rotr = [](uint32_t v, int n) { return (v >> n) | (v << (32 - n)); };

    std::vector<uint8_t> msg(data, data + size);
    msg.push_back(0x80);
    while (msg.size() % 64 != 56)
        msg.push_back(0);
    const uint64_t bits = uint64_t(size) * 8;
    for (int i = 7; i >= 0; --i)
        msg.push_back(uint8_t(bits >> (i * 8)));

    for (size_t off = 0; off < msg.size(); off += 64)
    {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(msg[off + 4 * i]) << 24 | uint32_t(msg[off + 4 * i + 1]) << 16 |
                   uint32_t(msg[off + 4 * i + 2]) << 8 | uint32_t(msg[off + 4 * i + 3]);
        for (int i = 16; i < 64; ++i)
        {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i)
        {
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (uint32_t v : h)
        for (int i = 28; i >= 0; i -= 4)
            out += hex[(v >> i) & 15];
    return out;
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
