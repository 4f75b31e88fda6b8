/*
 * Finds the frames where the spectrum of an 8-bit signed sample rises sharply, and gathers the
 * tables later edits read about it. analyseOnsets picks a power-of-two FFT frame between 128 and
 * 2048 points near 30 ms of the rate, hops an eighth of a frame, and runs spectralFlux,
 * pickCandidates and applyRelativeFloor in that order. Only when candidates exist does it go on to
 * add running sums of energy for the signal and its first difference, smoothed analytic envelopes
 * with their running sums, and the loudest 10 ms RMS. cachedOnsetAnalysis keeps one result in the
 * Document, keyed by slot, length, rate and a content hash.
 */
#include "edit/OnsetAnalysis.h"

#include "document/Document.h"
#include "edit/Fft.h"
#include "song/Song.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>

namespace vx27 {

namespace {

constexpr int32_t kMinLength = 64;
constexpr int64_t kFirstFrame = 128;
constexpr int64_t kLastFrame = 2048;
constexpr int kBands = 40;
constexpr double kLowestBandHz = 40.0;
constexpr double kPaulaPal = 3546895.0;
constexpr uint64_t kHashBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;

// lround for window lengths: huge rates give huge windows, never an unspecified conversion.
int64_t roundCount(double v) noexcept
{
    constexpr double kLimit = 1e15;
    return std::lround(std::clamp(v, -kLimit, kLimit));
}

// Running sum of `values`: one more entry than values, the first 0.
std::vector<double> runningSum(const std::vector<double>& values)
{
    std::vector<double> sum(values.size() + 1);
    sum[0] = 0.0;
    // Example: [3, 6, 9] gives [0, 3, 9, 18]; any range [a, b) then sums to sum[b] - sum[a].
    for (std::size_t n = 0; n < values.size(); ++n)
        sum[n + 1] = sum[n] + values[n];
    return sum;
}

// Centred moving average of 2w + 1 values, shorter at the ends.
std::vector<double> smooth(const std::vector<double>& raw, int64_t w)
{
    const std::vector<double> sum = runningSum(raw);
    const int64_t length = static_cast<int64_t>(raw.size());
    std::vector<double> out(raw.size());
    for (int64_t n = 0; n < length; ++n)
    {
        const int64_t lo = std::max<int64_t>(0, n - w);
        const int64_t hi = std::min<int64_t>(n + w + 1, length);
        // Example with w = 1 on [3, 6, 9]: the results are (3+6)/2 = 4.5, then 6, then (6+9)/2 =
        // 7.5.
        out[n] = (sum[hi] - sum[lo]) / static_cast<double>(hi - lo);
    }
    return out;
}

// Spectral flux per frame and its band energies; returns F frames of flux.
std::vector<float> spectralFlux(const int8_t* data, int64_t length, double rate, int64_t frame,
                                int64_t hop, int64_t frames)
{
    const int64_t half = frame / 2;

    // 40 log-spaced bands from 40 Hz to half the rate, as FFT bins.
    int64_t lo[kBands];
    int64_t hi[kBands];
    const double c = rate * 0.5 / kLowestBandHz;
    // Held to 0..P so that very low rates give empty bands, never an out-of-range conversion.
    const auto bin = [&](int b) {
        // Edge b in hertz is 40 * c^(b/40), so edge 0 is 40 Hz and edge 40 is rate / 2;
        // multiplying by frame / rate turns hertz into a bin. At rate 8363 with frame 256, edge 0
        // is about 1.22 bins and edge 40 is 128.
        const double u = std::pow(c, static_cast<double>(b) / kBands) * kLowestBandHz / rate
            * static_cast<double>(frame);
        return std::clamp(u, 0.0, static_cast<double>(frame));
    };
    for (int b = 0; b < kBands; ++b)
    {
        // lo starts at 1 so the DC bin is skipped. hi is at least lo + 1, so crowded low bands
        // still get a bin and may share bins with their neighbours. hi is exclusive and capped at
        // half + 1, which keeps the Nyquist bin.
        lo[b] = std::max<int64_t>(1, static_cast<int64_t>(std::floor(bin(b))));
        hi[b] = std::min<int64_t>(half + 1,
                                  std::max<int64_t>(lo[b] + 1, static_cast<int64_t>(std::ceil(bin(b + 1)))));
    }

    std::vector<double> window(frame);
    for (int64_t n = 0; n < frame; ++n)
        window[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(frame));

    std::vector<float> energy(static_cast<std::size_t>(frames) * kBands);
    // loudest starts above zero, so an all-silent sample still gives a positive floor and log10
    // stays finite.
    double loudest = 1e-12;
    {
        const FftPlan plan(static_cast<uint64_t>(frame));
        std::vector<double> re(frame);
        std::vector<double> im(frame);
        std::vector<double> powerA(half + 1);
        std::vector<double> powerB(half + 1);
        const auto sampleAt = [&](int64_t pos) {
            return pos >= 0 && pos < length ? static_cast<double>(data[pos]) : 0.0;
        };
        for (int64_t f = 0; f < frames; f += 2)
        {
            const bool pair = f + 1 < frames;
            // Frame f is centred on sample f * hop; sampleAt reads positions before 0 or past
            // length as zero.
            const int64_t firstPos = f * hop - half;
            const int64_t secondPos = (f + 1) * hop - half;
            for (int64_t n = 0; n < frame; ++n)
            {
                re[n] = sampleAt(firstPos + n) / 128.0 * window[n];
                // When the frame count is odd, the last transform carries only frame f, and its B
                // half is discarded.
                im[n] = pair ? sampleAt(secondPos + n) / 128.0 * window[n] : 0.0;
            }
            plan.transform(re.data(), im.data());
            // Two real frames share one transform: split the spectrum by its symmetry.
            for (int64_t k = 0; k <= half; ++k)
            {
                // m is N - k modulo N, which keeps k = 0 at 0 and k = half at half; the mask needs
                // frame to be a power of two, which it always is here.
                const int64_t m = (frame - k) & (frame - 1);
                // A = (X[k] + conj X[m]) / 2 is the spectrum of the real input (frame f), and B =
                // (X[k] - conj X[m]) / 2i is that of the imaginary input (frame f + 1).
                const double ar = (re[k] + re[m]) / 2;
                const double ai = (im[k] - im[m]) / 2;
                const double br = (im[k] + im[m]) / 2;
                const double bi = (re[m] - re[k]) / 2;
                powerA[k] = ar * ar + ai * ai;
                powerB[k] = br * br + bi * bi;
            }
            for (int b = 0; b < kBands; ++b)
            {
                double sumA = 0.0;
                double sumB = 0.0;
                for (int64_t k = lo[b]; k < hi[b]; ++k)
                {
                    sumA += powerA[k];
                    sumB += powerB[k];
                }
                float& a = energy[static_cast<std::size_t>(f) * kBands + b];
                a = static_cast<float>(sumA);
                loudest = std::max(loudest, static_cast<double>(a));
                if (pair)
                {
                    float& bb = energy[static_cast<std::size_t>(f + 1) * kBands + b];
                    bb = static_cast<float>(sumB);
                    loudest = std::max(loudest, static_cast<double>(bb));
                }
            }
        }
    }

    // Nothing lies more than 80 dB below the loudest band.
    const double floorEnergy = loudest * 1e-8;
    // Each band's energy is replaced by its level in decibels.
    for (float& e : energy)
        e = static_cast<float>(10.0 * std::log10(std::max(floorEnergy, static_cast<double>(e))));

    // Rise over the frame two hops back, against the loudest of the band and its neighbours.
    std::vector<float> flux(static_cast<std::size_t>(frames), 0.0f);
    // The reference lies two frames back, so frames 0 and 1 keep a flux of 0.
    for (int64_t f = 2; f < frames; ++f)
    {
        const float* now = energy.data() + static_cast<std::size_t>(f) * kBands;
        const float* ref = energy.data() + static_cast<std::size_t>(f - 2) * kBands;
        double sum = 0.0;
        for (int b = 0; b < kBands; ++b)
        {
            float r = ref[b];
            if (b > 0)
                r = std::max(r, ref[b - 1]);
            if (b + 1 < kBands)
                r = std::max(r, ref[b + 1]);
            sum += std::max(0.0, static_cast<double>(now[b]) - static_cast<double>(r));
        }
        // The result is the mean, over all 40 bands, of the positive rises in decibels.
        flux[f] = static_cast<float>((1.0 / kBands) * sum);
    }
    return flux;
}

// Local maxima of the flux that stand above their surroundings, at least `gap` frames apart.
std::vector<int32_t> pickCandidates(const std::vector<float>& flux, int64_t wLocal, int64_t wMean,
                                    int64_t gap)
{
    std::vector<int32_t> frames;
    const int64_t count = static_cast<int64_t>(flux.size());
    const int64_t last = count - 1;
    for (int64_t v = 1; v < count; ++v)
    {
        const float value = flux[v];
        if (value <= 0.0f)
            continue;
        bool isMax = true;
        for (int64_t i = std::max<int64_t>(0, v - wLocal); i <= std::min(v + wLocal, last); ++i)
            if (flux[i] > value || (i < v && flux[i] == value))
            {
                isMax = false;
                break;
            }
        if (!isMax)
            continue;
        const int64_t a = std::max<int64_t>(0, v - wMean);
        const int64_t b = std::min(v + wMean, last);
        double sum = 0.0;
        for (int64_t i = a; i <= b; ++i)
            sum += flux[i];
        const double mean = sum / static_cast<double>(std::max<int64_t>(1, b - a + 1));
        // The peak must exceed the mean of its wider window, itself included, by 5 % plus a small
        // absolute margin.
        if (static_cast<double>(value) < mean * 1.05 + 1e-6)
            continue;
        // Example with gap 4: candidates at 10 (flux 2) and 12 (flux 3) leave only 12, and later
        // gaps are measured from 12.
        if (frames.empty() || v - frames.back() >= gap)
            frames.push_back(static_cast<int32_t>(v));
        else if (value > flux[frames.back()])
            frames.back() = static_cast<int32_t>(v);
    }
    return frames;
}

// Drops the candidates far below the loud ones: under 3.5 % of the 90th percentile.
void applyRelativeFloor(const std::vector<float>& flux, std::vector<int32_t>& frames)
{
    std::vector<float> values;
    values.reserve(frames.size());
    for (int32_t v : frames)
        values.push_back(flux[v]);
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // This needs frames to be non-empty, because n - 1 would wrap at 0; analyseOnsets returns
    // before this call when there are none. For n = 11, j = floor(9.5) = 9, the second largest
    // value; for n = 5, j = 4, the largest.
    const auto j = static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * 0.9 + 0.5));
    const float threshold = std::max(values[std::min(j, n - 1)], 1e-6f) * 0.035f;
    std::erase_if(frames, [&](int32_t v) { return flux[v] < threshold; });
}

// Amplitude envelopes of x / 128 (ea) and d (eb) as magnitudes of their analytic signals, both
// from one forward transform of x / 128 + i d.
void analyticEnvelopes(const std::vector<double>& x, const std::vector<double>& d,
                       std::vector<double>& ea, std::vector<double>& eb)
{
    const std::size_t length = x.size();
    uint64_t n = 1;
    // The size is the smallest power of two of at least twice the length, so the zero padding is
    // as long as the signal and the circular transform does not wrap it onto itself; a length of
    // 100 gives 256.
    while (n < 2 * static_cast<uint64_t>(length))
        n *= 2;
    const FftPlan plan(n);
    std::vector<double> re(n, 0.0);
    std::vector<double> im(n, 0.0);
    std::copy(x.begin(), x.end(), re.begin());
    std::copy(d.begin(), d.end(), im.begin());
    plan.transform(re.data(), im.data());

    // Conjugated one-sided, doubled spectra: a forward transform of them is N times the
    // conjugate of the analytic signal. Ga takes the place of the input (each pair k, N - k is
    // read before either is written), Gb gets arrays of its own.
    std::vector<double>& aRe = re;
    std::vector<double>& aIm = im;
    std::vector<double> bRe(n, 0.0);
    std::vector<double> bIm(n, 0.0);
    const uint64_t half = n / 2;
    for (uint64_t k = 0; k <= half; ++k)
    {
        const uint64_t m = (n - k) & (n - 1);
        // DC and Nyquist are kept once and positive frequencies are doubled, while negative
        // frequencies stay zero, which is what an analytic signal's spectrum looks like.
        const double g = (k == 0 || k == half) ? 1.0 : 2.0;
        const double rk = re[k];
        const double rm = re[m];
        const double ik = im[k];
        const double imm = im[m];
        bRe[k] = g * (ik + imm) / 2;
        bIm[k] = -g * (rm - rk) / 2;
        aRe[k] = g * (rk + rm) / 2;
        aIm[k] = -g * (ik - imm) / 2;
        // m equals k only at 0 and half, and those two bins must keep their values.
        if (m != k)
        {
            aRe[m] = 0.0; // above N/2
            aIm[m] = 0.0;
        }
    }
    plan.transform(aRe.data(), aIm.data());
    // B's bins above half stay zero from their construction.
    plan.transform(bRe.data(), bIm.data());
    const double scale = static_cast<double>(n);
    ea.resize(length);
    eb.resize(length);
    for (std::size_t i = 0; i < length; ++i)
    {
        // A conjugate has the same magnitude, so dividing by n undoes the unscaled forward
        // transform.
        ea[i] = std::hypot(aRe[i], aIm[i]) / scale;
        eb[i] = std::hypot(bRe[i], bIm[i]) / scale;
    }
}

// The analytic envelopes smoothed by a centred moving average over about 1 ms.
void smoothedEnvelopes(const std::vector<double>& x, const std::vector<double>& d, double rate,
                       std::vector<double>& envelope, std::vector<double>& diffEnvelope)
{
    std::vector<double> ea;
    std::vector<double> eb;
    analyticEnvelopes(x, d, ea, eb);
    // Example: at rate 8363, s = round(4.18) = 4 and w = 2, a 5-sample average; at 44100, s = 22
    // and w = 11, a 23-sample average.
    const int64_t s = std::max<int64_t>(1, roundCount(rate * 0.0005));
    const int64_t w = std::max<int64_t>(1, s / 2);
    envelope = smooth(ea, w);
    diffEnvelope = smooth(eb, w);
}

// x / 128 and its first difference d (with x[-1] = 0).
void scaledSignal(const int8_t* data, int64_t length, std::vector<double>& x, std::vector<double>& d)
{
    x.resize(static_cast<std::size_t>(length));
    d.resize(static_cast<std::size_t>(length));
    for (int64_t n = 0; n < length; ++n)
    {
        x[n] = static_cast<double>(data[n]) / 128.0;
        const int previous = n > 0 ? data[n - 1] : 0;
        // Differences span -255 to 255 before scaling, so d can reach about ±2; d[0] is data[0] /
        // 128.
        d[n] = static_cast<double>(data[n] - previous) / 128.0;
    }
}

} // namespace

OnsetAnalysis analyseOnsets(const int8_t* data, int32_t length, double rate)
{
    OnsetAnalysis out;
    // A null pointer, fewer than 64 samples, or a rate that is not positive and finite returns out
    // before valid is set.
    if (data == nullptr || length < kMinLength || !(rate > 0.0) || !std::isfinite(rate))
        return out;
    out.valid = 1;
    out.sampleLength = length;
    out.sampleRate = rate;

    const int64_t len = length;
    int64_t frame = kFirstFrame;
    // Example: at rate 8363, wanted = 251, so frame doubles from 128 to 256 and stops; hop is 32
    // and halfFrame is 128.
    const int64_t wanted = roundCount(rate * 0.03);
    while (frame < wanted && frame < kLastFrame)
        frame *= 2;
    const int64_t hop = frame / 8;
    out.hop = static_cast<int32_t>(hop);
    out.halfFrame = static_cast<int32_t>(frame / 2);
    // The last frame's centre, f * hop, lies at or before len; 10000 samples with a hop of 32 give
    // 313 frames.
    const int64_t frames = len / hop + 1;

    out.flux = spectralFlux(data, len, rate, frame, hop, frames);

    // At rate 8363 with a hop of 32, wLocal = round(3.92) = 4 and wMean = round(26.1) = 26 frames.
    const int64_t wLocal = std::max<int64_t>(1, roundCount(rate * 0.015 / static_cast<double>(hop)));
    const int64_t wMean = std::max<int64_t>(1, roundCount(rate * 0.1 / static_cast<double>(hop)));
    const int64_t gap = wLocal;
    out.onsetFrames = pickCandidates(out.flux, wLocal, wMean, gap);
    if (out.onsetFrames.empty())
        return out;
    applyRelativeFloor(out.flux, out.onsetFrames);

    std::vector<double> x;
    std::vector<double> d;
    scaledSignal(data, len, x, d);
    out.energySum.resize(len + 1);
    out.diffEnergySum.resize(len + 1);
    out.energySum[0] = 0.0;
    out.diffEnergySum[0] = 0.0;
    for (int64_t n = 0; n < len; ++n)
    {
        // These prefix sums give the energy over samples [a, b) as energySum[b] - energySum[a].
        out.energySum[n + 1] = out.energySum[n] + x[n] * x[n];
        out.diffEnergySum[n + 1] = out.diffEnergySum[n] + d[n] * d[n];
    }

    smoothedEnvelopes(x, d, rate, out.envelope, out.diffEnvelope);

    const int64_t step = std::max<int64_t>(1, roundCount(rate * 0.005));
    const int64_t win = roundCount(rate * 0.01);
    // At rate 8363, win = 84 and step = 42. Only windows that lie wholly inside the sample are
    // measured, so when win exceeds len, peakLevel keeps its initial value.
    if (win <= len)
        for (int64_t s0 = 0; s0 + win <= len; s0 += step)
        {
            const int64_t lo = s0;
            const int64_t hi = std::min(s0 + win, len);
            // The max with 0 absorbs a slightly negative difference of two large sums; a window of
            // 0, which happens below rate 50, gives an RMS of 0.
            const double rms = hi > lo
                ? std::sqrt(std::max(0.0, out.energySum[hi] - out.energySum[lo]) / static_cast<double>(hi - lo))
                : 0.0;
            out.peakLevel = std::max(out.peakLevel, rms);
        }

    out.envelopeSum = runningSum(out.envelope);
    out.diffEnvelopeSum = runningSum(out.diffEnvelope);
    return out;
}

void onsetEnvelopes(const int8_t* data, int32_t length, double rate, std::vector<double>& envelope,
                    std::vector<double>& diffEnvelope)
{
    envelope.clear();
    diffEnvelope.clear();
    // Unlike analyseOnsets, there is no minimum length and no check on rate here; the rate only
    // sets the smoothing width.
    if (data == nullptr || length < 1)
        return;
    std::vector<double> x;
    std::vector<double> d;
    scaledSignal(data, length, x, d);
    smoothedEnvelopes(x, d, rate, envelope, diffEnvelope);
}

double onsetRateForPeriod(uint16_t period) noexcept
{
    // Example: a period of 428 gives about 8287.1. Through the int16_t cast, periods above 32767
    // give negative rates and 0 gives infinity, and analyseOnsets refuses both.
    return kPaulaPal / static_cast<double>(static_cast<int16_t>(period));
}

uint64_t onsetContentHash(const int8_t* data, int32_t length) noexcept
{
    uint64_t h = kHashBasis;
    for (int32_t n = 0; n < length; ++n)
        h = (h ^ static_cast<uint8_t>(data[n])) * kHashPrime;
    return h;
}

const OnsetAnalysis& cachedOnsetAnalysis(Document& document, int slot)
{
    const Song& song = document.song;
    // The length is held to 0..kMaxSampleBytes, so a negative header length hashes and analyses no
    // bytes.
    const int32_t length = std::clamp<int32_t>(song.headers[slot].length, 0, kMaxSampleBytes);
    const int8_t* data = song.highPlane.data() + static_cast<std::size_t>(slot) * kSlotBytes;
    const double rate = onsetRateForPeriod(song.slices[slot].period);
    const uint64_t hash = onsetContentHash(data, length);
    // The whole sample is hashed on every call. An invalid result is never reused, so a refused
    // sample is analysed again each time, which returns early.
    const bool reuse = document.onsetSlot == slot && document.onsetLength == length
        && document.onsetRate == rate && document.onsetHash == hash && document.onsetAnalysis
        && document.onsetAnalysis->valid != 0;
    if (!reuse)
    {
        // The new object replaces the previous shared_ptr, so a reference from an earlier call is
        // left dangling unless something else still owns that result.
        document.onsetAnalysis = std::make_shared<OnsetAnalysis>(analyseOnsets(data, length, rate));
        document.onsetSlot = slot;
        document.onsetLength = length;
        document.onsetRate = rate;
        document.onsetHash = hash;
    }
    return *document.onsetAnalysis;
}

} // namespace vx27
