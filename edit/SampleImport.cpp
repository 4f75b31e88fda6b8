// Sample import: decoded audio resampled to a Paula period, cut to the slot's limit and stored
// as one undo step, and "reimport" of the kept source with other options. Message thread,
// under the document lock.

#include "edit/SampleImport.h"

#include "document/Document.h"
#include "edit/Json.h"
#include "formats/Resampler.h"
#include "song/JsonText.h"
#include "song/PeriodTables.h"
#include "song/Song.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace vx27 {

namespace {

// Imported names are cut to this many ASCII characters by asciiName.
constexpr int kSampleNameChars = 22;
// A reimport's gainDb is clamped to ±48 dB.
constexpr double kMaxGainDb = 48.0;

// A number with three decimals, the same in every locale.
void appendFixed3(std::string& out, double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    // If to_chars fails, the end pointer falls back to the buffer start, so nothing is appended.
    out.append(buffer, result.ec == std::errc{} ? result.ptr : buffer);
}

bool validSlotNumber(int slot) noexcept { return slot >= 1 && slot <= kSlotCount; }

int32_t clampPeriod(int32_t period) noexcept
{
    return std::clamp(period, kImportMinPeriod, kImportMaxPeriod);
}

// Rejects a null pointer, zero frames, and a NaN, infinite, zero or negative rate.
bool usableAudio(const float* audio, std::size_t count, double rate) noexcept
{
    return audio != nullptr && count > 0 && std::isfinite(rate) && rate > 0.0;
}

// Resamples and stores; "" or the store's message. The caller decides what becomes of the source.
std::string convertAndStore(Document& document, int slot, const float* audio, std::size_t count,
                            double rate, const ResampleOptions& options, std::string_view name,
                            std::string* delta)
{
    std::vector<uint8_t> low;
    // resampleToPaula returns the high plane and fills the low plane through the pointer.
    std::vector<int8_t> high = resampleToPaula(audio, count, rate, options, &low);
    const ImportReport report = makeImportReport(static_cast<int64_t>(count), rate, options);
    // Returns "" on success or the store's error message.
    return document.storeImportedSample(slot, high, name, delta, options.period, low, report);
}

} // namespace

ImportReport makeImportReport(int64_t count, double rate, const ResampleOptions& options) noexcept
{
    ImportReport report;
    // Bad input returns a default report with seconds 0, and importReplyJson then yields "".
    if (count <= 0 || !std::isfinite(rate) || rate <= 0.0)
        return report;
    const double clock = options.ntsc ? kPaulaClockNtsc : kPaulaClockPal;
    const int32_t period = clampPeriod(options.period);
    // A negative limit counts as 0, so any nonempty source is reported as cut.
    const int64_t limit = std::max<int64_t>(options.limit, 0);
    const int64_t full = resampledLength(count, rate, period, clock);
    report.cut = full > limit;
    report.seconds = static_cast<double>(count) / rate;
    // Stored bytes play at clock/period bytes per second, so the kept seconds are
    // bytes×period/clock.
    report.kept = static_cast<double>(std::min(full, limit)) * period / clock;
    // From the highest note down: the first period at which the whole source fits.
    for (int i = kNoteCount - 1; i >= 0; --i)
    {
        // The byte count the whole source needs at table entry i. fitsAt stays 0 when no entry
        // fits the limit.
        const double bytes = std::floor(clock / kPeriodTable[i] * report.seconds);
        if (bytes <= static_cast<double>(limit))
        {
            report.fitsAt = kPeriodTable[i];
            break;
        }
    }
    return report;
}

std::string importReplyJson(const ImportReport& report)
{
    // Written as a negation so that NaN seconds also give "".
    if (!(report.seconds > 0.0))
        return {};
    std::string out = "{\"op\":\"import\",\"seconds\":";
    appendFixed3(out, report.seconds);
    out += ",\"kept\":";
    appendFixed3(out, report.kept);
    out += report.cut ? ",\"cut\":true" : ",\"cut\":false";
    out += ",\"fitsAt\":";
    // fitsAt is sent as a note name, or null when no period fits.
    out += report.fitsAt > 0 ? jsonQuote(noteName(report.fitsAt)) : std::string("null");
    out += '}';
    return out;
}

std::string Document::importSampleAudio(int slot, const float* audio, std::size_t count, double rate,
                                        const ResampleOptions& options, std::string_view name,
                                        std::string* delta)
{
    if (delta != nullptr)
        delta->clear();
    if (!validSlotNumber(slot))
        return "bad slot";
    if (!usableAudio(audio, count, rate))
        return "empty sample";
    ResampleOptions clamped = options;
    // The period is clamped once, so the conversion, the kept options and later reimports all use
    // the same value.
    clamped.period = clampPeriod(options.period);
    // The kept copy is made before anything changes, so running out of memory changes nothing.
    auto kept = std::make_shared<ImportSource>();
    kept->slot = slot - 1;
    kept->audio.assign(audio, audio + count);
    kept->rate = rate;
    kept->options = clamped;
    kept->name = std::string(name);
    std::string error = convertAndStore(*this, slot, audio, count, rate, clamped, name, delta);
    // importSource changes only on success. A failed import leaves the previous source available
    // for reimport.
    if (error.empty())
        importSource = std::move(kept);
    return error;
}

std::string Document::importSampleAudio(int slot, std::vector<float>&& audio, double rate,
                                        const ResampleOptions& options, std::string_view name,
                                        std::string* delta)
{
    if (delta != nullptr)
        delta->clear();
    if (!validSlotNumber(slot))
        return "bad slot";
    if (!usableAudio(audio.data(), audio.size(), rate))
        return "empty sample";
    ResampleOptions clamped = options;
    clamped.period = clampPeriod(options.period);
    // Allocated before conversion, so an allocation failure happens before anything is stored.
    auto kept = std::make_shared<ImportSource>();
    std::string error = convertAndStore(*this, slot, audio.data(), audio.size(), rate, clamped, name, delta);
    if (!error.empty())
        return error;
    kept->slot = slot - 1;
    kept->audio = std::move(audio);
    kept->rate = rate;
    kept->options = clamped;
    kept->name = std::string(name);
    importSource = std::move(kept);
    return {};
}

std::string Document::storeImportedSample(int slot, std::vector<int8_t>& high, std::string_view name,
                                          std::string* delta, int32_t period, std::vector<uint8_t>& low,
                                          const ImportReport& report)
{
    if (delta != nullptr)
        delta->clear();
    reclaimBuffers();
    if (!validSlotNumber(slot))
    {
        // On a bad slot, both buffers are emptied before returning.
        high = {};
        low = {};
        return "bad slot";
    }
    const int index = slot - 1;
    // Length is kept even by padding one zero byte, then cut to kMaxSampleBytes. The low plane is
    // resized to match, with zero fill.
    if (high.size() % 2 != 0)
        high.push_back(0);
    if (high.size() > static_cast<std::size_t>(kMaxSampleBytes))
        high.resize(kMaxSampleBytes);
    if (!low.empty())
        low.resize(high.size(), 0);

    // A fresh header with volume 64, finetune 0 and no loop, written as start 0, length 2.
    SampleHeader header;
    header.name = asciiName(name, kSampleNameChars);
    header.length = static_cast<int32_t>(high.size());
    header.loopStart = 0;
    header.loopLength = 2;
    header.finetune = 0;
    header.volume = 64;
    if (high.size() >= 2)
    {
        high[0] = high[1] = 0;
        if (!low.empty())
            low[0] = low[1] = 0;
    }

    Transaction tx;
    replaceSampleData(tx, index, high, header, low);
    // If the slot holds a synth instrument in the transaction's view, it is reset to a default
    // SynthIns in the same undo step.
    if (pendingSynth(tx, index).on != 0)
        recordSynthInsUndo(tx, index, SynthIns{});
    // A period outside 113..856 falls back to 214. A slice set carrying the period is written only
    // when the period is not 214.
    const int32_t slicePeriod = period >= kImportMinPeriod && period <= kImportMaxPeriod ? period : 214;
    if (slicePeriod != 214)
    {
        SliceSet set;
        set.period = static_cast<uint16_t>(slicePeriod);
        setSlices(tx, index, set);
    }
    commit(std::move(tx), delta, importReplyJson(report));
    return {};
}

std::string Document::reimportSample(const JsonValue& op, std::string* delta)
{
    if (delta != nullptr)
        delta->clear();
    const int slot = op.getInt("slot", cursor.sample);
    // Reimport works only on the slot the source was imported to. The stored slot is 0-based and
    // the request is 1-based.
    if (!importSource || importSource->slot < 0 || importSource->slot != slot - 1)
        return "the source audio of this sample is gone: import the file again";
    ResampleOptions options = importSource->options;
    // Each option is overridden only when its key is present with the matching JSON kind. Others
    // keep the last import's values.
    if (const JsonValue* v = op.find("period"); v != nullptr && v->kind == JsonValue::kNumber)
        options.period = jsonToInt(v->number);
    if (const JsonValue* v = op.find("cartridge"); v != nullptr && v->kind == JsonValue::kBool)
        options.noCap = v->boolValue;
    if (const JsonValue* v = op.find("normalize"); v != nullptr && v->kind == JsonValue::kBool)
        options.normalise = v->boolValue;
    if (const JsonValue* v = op.find("gainDb"); v != nullptr && v->kind == JsonValue::kNumber)
        options.gainDb = std::clamp(v->number, -kMaxGainDb, kMaxGainDb);
    options.period = clampPeriod(options.period);

    // The held audio is read where it lies: no second copy of up to 256 MiB.
    const std::shared_ptr<ImportSource> source = importSource;
    std::string error = convertAndStore(*this, slot, source->audio.data(), source->audio.size(),
                                        source->rate, options, source->name, delta);
    // The new options are kept only when the store succeeded, so the next reimport starts from
    // what is actually stored.
    if (error.empty())
        source->options = options;
    return error;
}

} // namespace vx27
