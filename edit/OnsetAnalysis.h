#pragma once
// The auto-slicer's first stage: the spectral flux of a sample's 8-bit data over short frames,
// the frames that look like onsets, and over the whole sample the amplitude envelopes (of the
// sample and of its first difference, from the analytic signal) with running sums, so that the
// marker picking reads any window's mean level in constant time. Independent of the
// sensitivity, so the document caches the last analysis.
// Message thread (slice commands), under the document lock; allocates freely.

#include <cstdint>
#include <vector>

namespace vx27 {

struct Document;

// Running sums S have S[0] = 0 and S[n + 1] = S[n] + v[n]: the mean of v over a .. b - 1 is
// (S[b] - S[a]) / (b - a).
struct OnsetAnalysis
{
    uint8_t valid = 0;
    int32_t sampleLength = 0;          // L
    double sampleRate = 0.0;           // Hz
    int32_t hop = 0;                   // frame step, frame size / 8
    int32_t halfFrame = 0;             // frame size / 2
    std::vector<float> flux;           // per frame
    std::vector<int32_t> onsetFrames;  // candidate frames, ascending
    std::vector<double> energySum;     // L + 1: running sum of (x / 128)^2
    std::vector<double> diffEnergySum; // L + 1: running sum of d^2, d[n] = (x[n] - x[n-1]) / 128
    std::vector<double> envelope;      // L: smoothed amplitude envelope of x / 128
    std::vector<double> diffEnvelope;  // L: smoothed amplitude envelope of d
    std::vector<double> envelopeSum;   // L + 1
    std::vector<double> diffEnvelopeSum; // L + 1
    double peakLevel = 1e-9;           // largest RMS of x / 128 over 10 ms windows every 5 ms
};

// Analyses `length` signed bytes at `rate` Hz. The empty analysis (valid 0) when data is null,
// length < 64, or rate is not a finite positive number. Cost: about three transforms of up to
// 262,144 points and some 24 bytes per sample of curves.
OnsetAnalysis analyseOnsets(const int8_t* data, int32_t length, double rate);

// The smoothed amplitude envelopes of x / 128 and of its first difference d, the curves
// `envelope` and `diffEnvelope` of the analysis (which makes them only for samples with onset
// candidates): analytic signals from one transform of a power of two of at least 2 x length
// points, smoothed over 1 ms at `rate`. Empty for a length below 1.
void onsetEnvelopes(const int8_t* data, int32_t length, double rate, std::vector<double>& envelope,
                    std::vector<double>& diffEnvelope);

// The analysis rate of a slice period: the PAL Paula clock / the period read as signed 16-bit
// (not finite or negative for periods of 0 or above 32,767).
double onsetRateForPeriod(uint16_t period) noexcept;

// 64-bit FNV-1a over the bytes taken as unsigned, from the basis 0x14650FB0739D0383.
uint64_t onsetContentHash(const int8_t* data, int32_t length) noexcept;

// The analysis of slot 0..30's high-plane bytes at its slice period, from the document's onset
// cache when slot, length, rate and content hash all match (the same object then), otherwise
// freshly made and cached under the new key. Hashes the slot's bytes on every call.
const OnsetAnalysis& cachedOnsetAnalysis(Document& document, int slot);

} // namespace vx27
