// Writes the slicer's transforms and envelopes as raw little-endian doubles for the NumPy and
// SciPy comparison (slicer_reference_test.py), into the folder given as the only argument:
//   fft_<N>.f64   seeded random input in [-1, 1] and our transform: re in, im in, re out, im out
//   env_<name>.f64  rate, length L, the L sample values, envelope, diffEnvelope
// The envelope files of the hit train come from the full analysis, the others from the
// envelope step alone (random bytes give no onset candidates, so no curves in an analysis).
#include "edit/Fft.h"
#include "edit/OnsetAnalysis.h"
#include "support/SlicerSignals.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool writeDoubles(const std::filesystem::path& path, const std::vector<double>& values)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
    return static_cast<bool>(out);
}

bool dumpEnvelopes(const std::filesystem::path& folder, const std::string& name, const std::vector<int8_t>& bytes,
                   int period, bool fullAnalysis)
{
    const double rate = 3546895.0 / period;
    const int32_t length = static_cast<int32_t>(bytes.size());
    std::vector<double> envelope;
    std::vector<double> diffEnvelope;
    if (fullAnalysis)
    {
        const vx27::OnsetAnalysis a = vx27::analyseOnsets(bytes.data(), length, rate);
        envelope = a.envelope;
        diffEnvelope = a.diffEnvelope;
    }
    else
    {
        vx27::onsetEnvelopes(bytes.data(), length, rate, envelope, diffEnvelope);
    }
    if (envelope.size() != bytes.size() || diffEnvelope.size() != bytes.size())
    {
        std::fprintf(stderr, "%s: no envelopes\n", name.c_str());
        return false;
    }
    std::vector<double> values = {rate, static_cast<double>(length)};
    for (int8_t b : bytes)
        values.push_back(b);
    values.insert(values.end(), envelope.begin(), envelope.end());
    values.insert(values.end(), diffEnvelope.begin(), diffEnvelope.end());
    return writeDoubles(folder / ("env_" + name + ".f64"), values);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: slicer_reference_dump FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);

    vx27test::TestRandom random(2027);
    for (uint64_t n = 128; n <= 262144; n *= 2)
    {
        std::vector<double> values(4 * n);
        for (uint64_t i = 0; i < 2 * n; ++i)
            values[i] = random.unit();
        std::copy(values.begin(), values.begin() + 2 * n, values.begin() + 2 * n);
        vx27::FftPlan(n).transform(values.data() + 2 * n, values.data() + 3 * n);
        if (!writeDoubles(folder / ("fft_" + std::to_string(n) + ".f64"), values))
            return 1;
    }

    bool ok = dumpEnvelopes(folder, "train", vx27test::eightHitTrain(), 214, true);
    ok = ok && dumpEnvelopes(folder, "train_alone", vx27test::eightHitTrain(), 214, false);
    ok = ok && dumpEnvelopes(folder, "random64", vx27test::noiseBytes(64, 64), 214, false);
    ok = ok && dumpEnvelopes(folder, "random1000", vx27test::noiseBytes(1000, 1000), 428, false);
    ok = ok && dumpEnvelopes(folder, "random131070", vx27test::noiseBytes(131070, 131070), 113, false);
    return ok ? 0 : 1;
}
