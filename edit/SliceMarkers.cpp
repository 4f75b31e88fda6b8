/*
 * Picks slice markers from an onset analysis. Each onset frame opens a search window, and the
 * first sharp rise of either the level envelope or the difference envelope in that window becomes
 * the attack. The attack is moved to the 10% point of its rise and backed off half a millisecond,
 * and it is kept only if its level-plus-rise score passes the sensitivity threshold. Accepted
 * markers are strictly ascending, because each window starts 10 ms past the last accepted marker.
 * They are then merged within 35 ms, those under 20 ms fold into the fixed marker at 0, and only
 * the strongest are kept when the count passes the cap. Window means and RMS values come from
 * running sums, so each costs two lookups.
 */
#include "edit/SliceMarkers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vx27 {

namespace {

// Cap on the whole result including the marker at 0, so at most 63 found markers survive.
constexpr int kMaxMarkers = 64;
constexpr double kLevelFloor = 1.0 / 256.0; // added to levels so silence has a finite dB
// Least score per sensitivity 1..5, indexed by sensitivity minus one: 1 demands a score of 6 dB
// and 5 accepts down to -40 dB, so higher sensitivity keeps quieter, flatter hits.
constexpr double kLeastScore[kMaxSensitivity] = {6.0, -3.0, -12.0, -18.0, -40.0};

// Amplitude to decibels; the 1e-12 floor turns zero and negative input into -240 dB instead of
// minus infinity or NaN.
double dB(double v) noexcept { return 20.0 * std::log10(std::max(1e-12, v)); }

// The clamp to ±1e15 comes first so lround never sees a value outside the int64 range.
int64_t roundCount(double v) noexcept
{
    constexpr double kLimit = 1e15;
    return std::lround(std::clamp(v, -kLimit, kLimit));
}

// One envelope kind: the curve, its running sum and its look-ahead.
struct Curve
{
    // Borrowed from the analysis: env holds one value per sample and sum one more, with sum[i] the
    // total of env before i, as curvesComplete checks.
    const std::vector<double>* env;
    const std::vector<double>* sum;
    // Samples ahead that at() is read to measure a rise: 2.5 ms for the level envelope, the 1 ms
    // window for the difference envelope.
    int64_t lookAhead;

    double at(int64_t i) const noexcept { return (*env)[static_cast<std::size_t>(i)]; }
    // Mean of env over a .. b - 1; callers clip a to 0 and b to the length so both sum indices
    // stay in range.
    double mean(int64_t a, int64_t b) const noexcept
    {
        if (b <= a)
            return 0.0;
        return ((*sum)[static_cast<std::size_t>(b)] - (*sum)[static_cast<std::size_t>(a)])
            / static_cast<double>(b - a);
    }
};

// RMS over a .. b - 1 from a running sum of squares; 0 for an empty window.
double rms(const std::vector<double>& sum, int64_t a, int64_t b) noexcept
{
    if (b <= a)
        return 0.0;
    const double e = sum[static_cast<std::size_t>(b)] - sum[static_cast<std::size_t>(a)];
    return std::sqrt(std::max(0.0, e) / static_cast<double>(b - a));
}

// True only when every curve has the sample length and every running sum one more; the index
// arithmetic in pickSliceMarkers relies on these sizes and on a positive hop.
bool curvesComplete(const OnsetAnalysis& a) noexcept
{
    const std::size_t l = static_cast<std::size_t>(a.sampleLength);
    return a.sampleLength > 0 && a.hop > 0 && a.envelope.size() == l && a.diffEnvelope.size() == l
        && a.envelopeSum.size() == l + 1 && a.diffEnvelopeSum.size() == l + 1
        && a.energySum.size() == l + 1 && a.diffEnergySum.size() == l + 1;
}

} // namespace

std::vector<SliceMarker> pickSliceMarkers(const OnsetAnalysis& analysis, int sensitivity)
{
    std::vector<SliceMarker> result;
    if (analysis.valid == 0)
        return result;
    const SliceMarker origin{0, 1.0f};
    // A valid analysis with no onsets or inconsistent curve sizes still yields the marker at 0
    // alone.
    if (analysis.onsetFrames.empty() || !curvesComplete(analysis))
    {
        result.push_back(origin);
        return result;
    }

    const double rate = analysis.sampleRate;
    const int64_t length = analysis.sampleLength;
    // Window lengths in samples: at 44100 Hz w1 = 44, w2 = 110, w5 = 221 (220.5 rounds away from
    // zero), w10 = 441, w30 = 1323 and back = 22. w1 and back have floors so very low rates still
    // get usable windows.
    const int64_t w1 = std::max<int64_t>(4, roundCount(rate * 0.001));
    const int64_t w2 = roundCount(rate * 0.0025);
    const int64_t w5 = roundCount(rate * 0.005);
    const int64_t w10 = roundCount(rate * 0.01);
    const int64_t w30 = roundCount(rate * 0.03);
    const int64_t back = std::max<int64_t>(1, roundCount(rate * 0.0005));
    const double leastScore = kLeastScore[std::clamp(sensitivity, kMinSensitivity, kMaxSensitivity) - 1];
    const double e = kLevelFloor;

    const Curve kinds[2] = {
        {&analysis.envelope, &analysis.envelopeSum, w2},
        {&analysis.diffEnvelope, &analysis.diffEnvelopeSum, w1},
    };
    const Curve& kindA = kinds[0];
    const Curve& kindB = kinds[1];

    // Last search position at which t plus the longer look-ahead plus a 5 ms window still lands on
    // a valid index, so at(t + la), at(t + w1) and the refinement reach stay below length.
    const int64_t maxStart = length - std::max(w1, w2) - w5 - 1;
    int64_t last = -1;
    std::vector<SliceMarker> candidates;

    for (const int32_t v : analysis.onsetFrames)
    {
        const int64_t centre = static_cast<int64_t>(analysis.hop) * v;
        // Each search starts 10 ms after the previous accepted marker, at least 5 ms into the
        // sample so a before-window exists, and at most 30 ms before the onset frame's centre.
        const int64_t lower = last < 0 ? 0 : last + w10;
        const int64_t start = std::max({w5, centre - w30, lower});
        const int64_t end = std::min(maxStart, centre + analysis.halfFrame);
        // Skipped when the window is empty, e.g. an onset too close to the previous marker or to
        // the end.
        if (end <= start)
            continue;

        // Reference levels of the neighbourhood, sampled every half millisecond.
        double peakA = 0.0;
        double peakB = 0.0;
        // Half of w1, e.g. 22 samples at 44100 Hz; the neighbourhood peaks only serve as a 20%
        // threshold, so sparse sampling is enough.
        const int64_t stride = std::max<int64_t>(1, w1 / 2);
        for (int64_t u = start; u <= end; u += stride)
        {
            const int64_t a = std::max<int64_t>(0, u);
            const int64_t b = std::min(u + w5, length);
            peakA = std::max(peakA, kindA.mean(a, b));
            peakB = std::max(peakB, kindB.mean(a, b));
        }
        const double peaks[2] = {peakA, peakB};

        // The attack: the first t where a kind rises sharply to a level of some weight.
        int64_t attack = -1;
        int kind = 0;
        for (int64_t t = start; t <= end && attack < 0; ++t)
            for (int k = 0; k < 2; ++k)
            {
                const Curve& c = kinds[k];
                const int64_t la = c.lookAhead;
                // Three tests in order: a 6 dB rise across the look-ahead, a 4.5 dB gain of the 5
                // ms mean after the look-ahead over the 5 ms before t, and that after-mean
                // reaching 20% of its kind's peak. At each t the level envelope is tried before
                // the difference envelope.
                if (dB(c.at(t + la) + e) - dB(c.at(t) + e) < 6.0)
                    continue;
                const double after = c.mean(std::max<int64_t>(0, t + la), std::min(t + la + w5, length));
                const double before = c.mean(std::max<int64_t>(0, t - w5), std::min(t, length));
                if (dB(after + e) - dB(before + e) < 4.5)
                    continue;
                if (after < 0.2 * peaks[k])
                    continue;
                attack = t;
                kind = k;
                break;
            }
        if (attack < 0)
        {
            // No clean attack: the steepest 1 ms rise of either kind, the first on a tie.
            double best = -1e9;
            // Kind 0 is scanned first and only a strictly larger rise replaces a result, so equal
            // rises go to the level envelope.
            for (int k = 0; k < 2; ++k)
                for (int64_t t = start; t <= end; ++t)
                {
                    const double rise = dB(kinds[k].at(t + w1) + e) - dB(kinds[k].at(t) + e);
                    if (rise > best)
                    {
                        best = rise;
                        attack = t;
                        kind = k;
                    }
                }
        }

        // Move to where the envelope has risen a tenth of the way to its peak.
        const Curve& c = kinds[kind];
        const int64_t a0 = attack;
        const int64_t reach = a0 + c.lookAhead + w5;
        const double before = c.mean(std::max<int64_t>(0, a0 - w5), std::min(a0, length));
        double top = 0.0;
        for (int64_t i = a0; i <= std::min(reach, length - 1); ++i)
            top = std::max(top, c.at(i));
        // Example: a before-mean of 0.01 and a top of 0.51 give a level of 0.06.
        const double level = before + (top - before) * 0.1;
        if (c.at(a0) > level)
        {
            // Walking back stops at 1 so attack - 1 stays a valid index, and no further than 5 ms
            // before the window start.
            const int64_t floorAt = std::max<int64_t>(1, start - w5);
            while (attack > floorAt && c.at(attack - 1) > level)
                --attack;
        }
        else
        {
            // Walking forward stops at reach or the last sample, so a rise that never crosses the
            // level leaves attack at reach.
            while (attack < reach && attack + 1 < length && c.at(attack) <= level)
                ++attack;
        }

        // Half a millisecond before the attack; a marker not after the previous one is discarded,
        // which keeps candidates strictly ascending.
        const int64_t marker = std::max<int64_t>(0, attack - back);
        if (last >= 0 && marker <= last)
            continue;

        // Score: loudness against the sample's peak plus the rise over what came before.
        const double after10 = rms(analysis.energySum, marker, std::min(marker + w10, length));
        const int64_t beforeLo = std::max<int64_t>(0, marker - w10);
        const int64_t beforeHi = std::min(marker, length);
        double diffBefore = 0.0;
        double levelRatio;
        if (beforeHi > beforeLo)
        {
            diffBefore = rms(analysis.diffEnergySum, beforeLo, beforeHi);
            const double levelBefore = rms(analysis.energySum, beforeLo, beforeHi);
            levelRatio = (after10 + e) / (levelBefore + e);
        }
        else
        {
            // No window before a marker at 0: multiplying by 256 equals dividing by the floor, as
            // if the level before were zero.
            levelRatio = (after10 + e) * 256.0;
        }
        const double diffAfter = rms(analysis.diffEnergySum, marker, std::min(marker + w5, length));
        // The larger of the difference-energy gain over 5 ms and the energy gain over 10 ms, both
        // in dB.
        const double rise = std::max(dB((diffAfter + e) / (diffBefore + e)), dB(levelRatio));
        const double score = dB(after10 / analysis.peakLevel) + rise;
        // At least 3 dB of rise is needed whatever the sensitivity; only accepted markers move
        // last.
        if (rise < 3.0 || score < leastScore)
            continue;
        // A score of -40 maps to 0 and 20 to 1; a score of 5 gives 0.75.
        const float strength = static_cast<float>(std::clamp((score + 40.0) / 60.0, 0.0, 1.0));
        candidates.push_back({static_cast<int32_t>(marker), strength});
        last = marker;
    }

    // Close hits become one marker at the earlier position with the larger strength.
    const int64_t d35 = roundCount(rate * 0.035);
    std::vector<SliceMarker> merged;
    for (const SliceMarker& m : candidates)
    {
        // Distance is measured from the first marker of the group, not the latest, so a group
        // spans less than 35 ms, 1544 samples at 44100 Hz.
        if (merged.empty() || static_cast<int64_t>(m.position) - merged.back().position >= d35)
            merged.push_back(m);
        else
            merged.back().strength = std::max(merged.back().strength, m.strength);
    }

    // The marker at 0 stands for hits in the first 20 ms.
    const int64_t d20 = roundCount(rate * 0.02);
    // At 44100 Hz d20 is 882 samples.
    result.push_back(origin);
    for (const SliceMarker& m : merged)
        if (m.position >= d20)
            result.push_back(m);

    if (result.size() > static_cast<std::size_t>(kMaxMarkers))
    {
        // The stable sort keeps the earlier marker among equal strengths, and the marker at 0 is
        // left out of it so it is never cut. The second sort restores ascending positions.
        std::stable_sort(result.begin() + 1, result.end(),
                         [](const SliceMarker& a, const SliceMarker& b) { return a.strength > b.strength; });
        result.resize(kMaxMarkers);
        std::sort(result.begin() + 1, result.end(),
                  [](const SliceMarker& a, const SliceMarker& b) { return a.position < b.position; });
    }
    return result;
}

} // namespace vx27
