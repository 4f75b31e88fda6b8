#pragma once
// Audio files becoming samples: the import report and the source audio the document keeps for
// "reimport". The conversion itself is formats/Resampler.h; the entries are Document's
// importSampleAudio, storeImportedSample and reimportSample (edit/SampleImport.cpp).

#include "formats/Resampler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vx27 {

// What the conversion tells the store about an import.
struct ImportReport
{
    double seconds = 0.0; // source frames / source rate
    double kept = 0.0;    // seconds actually stored, at the target rate
    bool cut = false;     // the whole conversion was longer than the limit
    int32_t fitsAt = 0;   // the highest table period at which all of it fits; 0 none
};

// The audio of the last successful import, one per document.
struct ImportSource
{
    int32_t slot = -1;        // slot index 0..30; -1 nothing held
    std::vector<float> audio; // mono source samples
    double rate = 0.0;        // source rate in Hz
    ResampleOptions options;  // of that import, period already clamped
    std::string name;
};

inline constexpr int32_t kImportMinPeriod = 113;
inline constexpr int32_t kImportMaxPeriod = 856;

// The import report for `count` frames at `rate` converted with `options` (period clamped).
ImportReport makeImportReport(int64_t count, double rate, const ResampleOptions& options) noexcept;

// The store's reply for a report: {"op":"import",...}, or "" when the seconds are not above 0.
std::string importReplyJson(const ImportReport& report);

} // namespace vx27
