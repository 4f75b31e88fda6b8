#include "formats/ModuleConvert.h"

#include "formats/EffectTranslate.h"
#include "formats/FlowCommands.h"
#include "formats/Resampler.h"
#include "song/JsonText.h"
#include "song/PeriodTables.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

namespace vx27 {

namespace {

constexpr int kSongNoteCount = 36;
constexpr int kMaxNote = 120;
constexpr int kBasePeriod = 428; // C-2, where a sample plays at its own rate
constexpr uint8_t kEffectOffset = 0x9;
constexpr uint8_t kEffectVolumeSlide = 0xA;
constexpr uint8_t kEffectJump = 0xB;
constexpr uint8_t kEffectVolume = 0xC;
constexpr uint8_t kEffectBreak = 0xD;
constexpr uint8_t kEffectExtended = 0xE;
constexpr uint8_t kEffectSpeed = 0xF;
constexpr uint8_t kEffectTonePorta = 0x3;
constexpr uint8_t kEffectPan = 0x8;

// The conversion's plan of patterns and orders, and what the samples became.
struct Plan
{
    // Source patterns: the module's, and one more at the index of the pattern count, the empty
    // 64-row pattern that an XM order naming a missing pattern plays.
    ImportedPattern empty;
    std::vector<int> parts;          // song patterns per source pattern
    std::vector<int> firstSlot;      // song pattern holding rows 0..63; -1 when unused
    std::vector<std::array<int, 2>> songPatterns; // (source pattern, part)
    // Per song pattern: the song order position after the last part of the pattern's occurrence
    // that these song patterns were made for, where a break out of an early part goes on.
    std::vector<int> breakTarget;
    std::vector<int> songOrders;
    std::vector<int> orderStart;     // per module order entry
    std::vector<int> slotOf;         // per sample: song slot 0..30, or -1
    std::array<int, kSlotCount> transpose{};  // T of each slot
    std::array<double, kSlotCount> bytesPerFrame{}; // output bytes per source frame of each slot
};

bool cellEmpty(const ImportedCell& c) noexcept
{
    return c.note == 0 && c.instrument == 0 && c.volCmd == 0 && c.effect == 0;
}

// The channel whose cell track `t` plays on a source row: the main channel, or the fold
// channel where the main one's cell is empty; -1 for none. `bothFull` tells whether the fold
// lost to the main cell.
int chooseChannel(const ImportedModule& module, const ImportedPattern& pattern, int row, const ChannelPick& pick,
                  bool* bothFull)
{
    const int channels = module.channels;
    if (pick.main < 0 || pick.main >= channels)
        return -1;
    const std::size_t base = std::size_t(row) * std::size_t(channels);
    if (pick.fold >= 0 && pick.fold < channels)
    {
        if (cellEmpty(pattern.cells[base + std::size_t(pick.main)]))
            return pick.fold;
        if (bothFull != nullptr)
            *bothFull = !cellEmpty(pattern.cells[base + std::size_t(pick.fold)]);
    }
    return pick.main;
}

const ImportedCell* chooseCell(const ImportedModule& module, const ImportedPattern& pattern, int row,
                               const ChannelPick& pick, bool* bothFull)
{
    const int ch = chooseChannel(module, pattern, row, pick, bothFull);
    return ch < 0 ? nullptr : &pattern.cells[std::size_t(row) * std::size_t(module.channels) + std::size_t(ch)];
}

// Source pattern `p` of the plan: the module's pattern p (as held), or the empty pattern.
const ImportedPattern& sourcePattern(const ImportedModule& module, const Plan& plan, int p)
{
    return std::size_t(p) < module.patterns.size() ? module.heldPattern(std::size_t(p)) : plan.empty;
}

// A pattern whose cell vector does not match its rows and the channel count is read as empty.
bool patternUsable(const ImportedModule& module, const ImportedPattern& pattern) noexcept
{
    return pattern.rows >= 1 && module.channels >= 1
        && pattern.cells.size() == std::size_t(pattern.rows) * std::size_t(module.channels);
}

const ImportedInstrument* instrumentAt(const ImportedModule& module, int number) noexcept
{
    if (number < 1 || std::size_t(number) > module.instruments.size())
        return nullptr;
    return &module.instruments[std::size_t(number - 1)];
}

// Sample number (1..count) that `note` (1..120) plays on instrument `number`, or 0.
int sampleFor(const ImportedModule& module, int number, int note) noexcept
{
    const ImportedInstrument* ins = instrumentAt(module, number);
    if (ins == nullptr || note < 1 || note > kMaxNote)
        return 0;
    const int s = ins->sampleMap[std::size_t(note - 1)];
    return s >= 1 && std::size_t(s) <= module.samples.size() ? s : 0;
}

// True when a pattern break lies in any channel of a part of `pattern` before its last one: such
// a break becomes a position jump, whose target depends on where the pattern plays.
bool breaksEarly(const ImportedModule& module, const ImportedPattern& pattern, int parts)
{
    if (parts < 2 || !patternUsable(module, pattern))
        return false;
    const std::size_t cells = std::size_t(64 * (parts - 1)) * std::size_t(module.channels);
    for (std::size_t i = 0; i < cells; ++i)
    {
        const ImportedCell& c = pattern.cells[i];
        uint8_t e = 0, v = 0;
        bool converted = false;
        if (c.effect != 0 && convertImportedEffect(module, c.effect, c.param, e, v, converted) && e == kEffectBreak)
            return true;
    }
    return false;
}

// Walks the module's orders into song patterns and orders. With `spare` above 0, a pattern that
// breaks out of an early part gets song patterns of its own at every further position where it
// plays, as long as the spare patterns last, so that each break goes on where its own
// occurrence ends; answers the song patterns made.
std::size_t walkOrders(const ImportedModule& module, Plan& plan, ImportStats& stats, std::size_t spare,
                       const std::vector<bool>& breaks)
{
    const std::size_t patternCount = module.patterns.size();
    plan.firstSlot.assign(patternCount + 1, -1);
    plan.songPatterns.clear();
    plan.breakTarget.clear();
    plan.songOrders.clear();
    plan.orderStart.assign(module.orders.size(), 0);
    stats.songCut = false;
    // FastTracker 2 plays an order naming a pattern the file lacks as 64 empty rows; other
    // formats skip such orders like their marker entries.
    const bool missingPlaysEmpty = module.format == "XM";
    bool stopped = false;
    for (std::size_t i = 0; i < module.orders.size(); ++i)
    {
        plan.orderStart[i] = int(plan.songOrders.size());
        if (stopped)
            continue;
        int p = module.orders[i];
        if (p < 0 || std::size_t(p) >= patternCount)
        {
            if (!missingPlaysEmpty || p < 0)
                continue;
            p = int(patternCount);
        }
        const int parts = plan.parts[std::size_t(p)];
        // Both limits are tested before the pattern gets song patterns, so a pattern that can't
        // be played never takes pattern slots that the saved song would drop.
        if (plan.songOrders.size() + std::size_t(parts) > std::size_t(kOrderCount))
        {
            stats.songCut = true;
            stopped = true;
            continue;
        }
        int slot = plan.firstSlot[std::size_t(p)];
        if (slot < 0 || (breaks[std::size_t(p)] && std::size_t(parts) <= spare))
        {
            if (slot >= 0)
                spare -= std::size_t(parts);
            else if (plan.songPatterns.size() + std::size_t(parts) > std::size_t(kPatternCapacity))
            {
                stats.songCut = true;
                stopped = true;
                continue;
            }
            slot = int(plan.songPatterns.size());
            if (plan.firstSlot[std::size_t(p)] < 0)
                plan.firstSlot[std::size_t(p)] = slot;
            for (int k = 0; k < parts; ++k)
            {
                plan.songPatterns.push_back({p, k});
                plan.breakTarget.push_back(int(plan.songOrders.size()) + parts);
            }
        }
        for (int k = 0; k < parts; ++k)
            plan.songOrders.push_back(slot + k);
    }
    return plan.songPatterns.size();
}

void buildPlan(const ImportedModule& module, Plan& plan, ImportStats& stats)
{
    const std::size_t patternCount = module.patterns.size();
    plan.empty.rows = kRowsPerPattern;
    plan.empty.cells.assign(std::size_t(kRowsPerPattern) * std::size_t(std::max(module.channels, 0)), ImportedCell{});
    plan.parts.assign(patternCount + 1, 1);
    std::vector<bool> breaks(patternCount + 1, false);
    for (std::size_t p = 0; p < patternCount; ++p)
    {
        const ImportedPattern& pattern = module.heldPattern(p);
        plan.parts[p] = (std::clamp(pattern.rows, 1, 256) + 63) / 64;
        breaks[p] = breaksEarly(module, pattern, plan.parts[p]);
    }
    // Patterns of their own for further occurrences come only from the patterns that one song
    // pattern per source pattern leaves free, so they never cut the song short.
    const std::size_t needed = walkOrders(module, plan, stats, 0, breaks);
    if (std::find(breaks.begin(), breaks.end(), true) != breaks.end() && needed < std::size_t(kPatternCapacity))
        walkOrders(module, plan, stats, std::size_t(kPatternCapacity) - needed, breaks);
}

struct SampleUse
{
    int uses = 0;
    std::array<int, kMaxNote + 1> histogram{}; // played notes 1..120
};

void surveySamples(const ImportedModule& module, const ChannelPick picks[4], const Plan& plan,
                   std::vector<SampleUse>& use, ImportStats& stats)
{
    use.assign(module.samples.size(), SampleUse{});
    std::array<int, kTrackCount> memory{};
    std::vector<bool> surveyed(plan.parts.size(), false);
    for (const auto& sp : plan.songPatterns)
    {
        // Every part of a pattern is surveyed at once, and a pattern with song patterns of its
        // own at several positions only once.
        if (surveyed[std::size_t(sp[0])])
            continue;
        surveyed[std::size_t(sp[0])] = true;
        const ImportedPattern& pattern = sourcePattern(module, plan, sp[0]);
        if (!patternUsable(module, pattern))
            continue;
        for (int row = 0; row < pattern.rows; ++row)
            for (int t = 0; t < kTrackCount; ++t)
            {
                const ImportedCell* cell = chooseCell(module, pattern, row, picks[t], nullptr);
                if (cell == nullptr)
                    continue;
                if (cell->instrument != 0)
                    memory[t] = cell->instrument;
                if (cell->note < 1 || cell->note > kMaxNote)
                    continue;
                const int s = sampleFor(module, memory[t], cell->note);
                if (s == 0)
                    continue;
                const ImportedSample& sample = module.samples[std::size_t(s - 1)];
                if (sample.data.empty())
                {
                    if (sample.unsupported != 0)
                        ++stats.unsupported;
                    continue;
                }
                const int m = instrumentAt(module, memory[t])->noteMap[std::size_t(cell->note - 1)];
                if (m < 1 || m > kMaxNote)
                    continue;
                ++use[std::size_t(s - 1)].uses;
                ++use[std::size_t(s - 1)].histogram[std::size_t(m)];
            }
    }
}

double paulaRateOfBase(int offset) noexcept
{
    return kPaulaClockPal / (kBasePeriod * std::pow(2.0, (12.0 - offset) / 12.0));
}

// Transposition: the note that becomes song note index 0.
int chooseTranspose(const SampleUse& use, double rate, int baseNote, int64_t frames)
{
    int lo = 0, hi = 0;
    for (int note = 1; note <= kMaxNote; ++note)
        if (use.histogram[std::size_t(note)] > 0)
        {
            if (lo == 0)
                lo = note;
            hi = note;
        }
    if (hi - lo <= kSongNoteCount - 1)
    {
        // As high as the sample's rate and length allow, keeping every note in range.
        int t = hi - (kSongNoteCount - 1);
        while (t < lo)
        {
            const double p = paulaRateOfBase(baseNote - t);
            if (p > rate * 1.0001 || double(frames) / rate * p > double(kMaxSampleBytes))
                ++t;
            else
                break;
        }
        return t;
    }
    // The busiest 36-note window; the higher one on a tie.
    int best = 1, bestCount = -1;
    for (int t = 1; t <= kMaxNote; ++t)
    {
        int count = 0;
        for (int note = t; note <= std::min(t + kSongNoteCount - 1, kMaxNote); ++note)
            count += use.histogram[std::size_t(note)];
        if (count >= bestCount)
        {
            bestCount = count;
            best = t;
        }
    }
    return best;
}

double clampedRate(double rate) noexcept
{
    if (!(rate > 0.0) || !std::isfinite(rate))
        return 8363.0;
    return std::min(rate, kMaxImportRate);
}

// Resamples sample `s` into slot `slot` of the song and writes its header.
void prepareSample(const ImportedSample& sample, const SampleUse& use, int slot, Song& song, Plan& plan,
                   ImportStats& stats)
{
    const double rate = clampedRate(sample.rate);
    const int baseNote = sample.baseNote;
    const int64_t n = int64_t(sample.data.size());
    int64_t loopEnd = std::min<int64_t>(sample.loopEnd, n);
    int64_t loopStart = sample.loopStart;
    const bool loops = (sample.loopType == 1 || sample.loopType == 2) && loopStart >= 0 && loopStart < loopEnd;
    const bool pingPong = loops && sample.loopType == 2;
    if (!loops)
        loopStart = loopEnd = 0;

    const int t = chooseTranspose(use, rate, baseNote, pingPong ? 2 * n : n);
    const double ratio = std::pow(2.0, (12.0 - (baseNote - t)) / 12.0);
    const int period = int(std::clamp(std::round(kBasePeriod * ratio), 1.0, 65535.0));
    const double sourceRate = rate * kBasePeriod * ratio / period;

    // Source values: the data up to the loop's end, the ping-pong loop's way back without its ends.
    const int64_t forward = loops ? loopEnd : n;
    const int64_t backward = pingPong ? std::max<int64_t>(loopEnd - 2 - loopStart, 0) : 0;
    const int64_t valueCount = std::max<int64_t>(forward + backward, 2);

    ResampleOptions options;
    options.period = period;
    // Only the values the 131,070 output bytes reach are handed over: the result is the same.
    int64_t handed = valueCount;
    const int64_t full = resampledLength(valueCount, sourceRate, period, kPaulaClockPal);
    if (full > options.limit)
    {
        double cutoff = sourceRate <= 48000.0 ? sourceRate / 2.0 : 20000.0;
        cutoff = std::min(cutoff, kPaulaClockPal / period * 0.45);
        const double halfWidth = 16.0 * sourceRate / (2.0 * cutoff);
        const double lastPosition = double(period) * double(options.limit - 1) / kPaulaClockPal * sourceRate;
        const int64_t needed = int64_t(std::ceil(lastPosition + halfWidth)) + 64;
        if (needed < valueCount && resampledLength(needed, sourceRate, period, kPaulaClockPal) >= options.limit)
            handed = needed;
    }
    std::vector<float> values(std::size_t(handed), 0.0f);
    const float scale = sample.is16 ? 1.0f / 32768.0f : 1.0f / 128.0f;
    for (int64_t i = 0; i < handed; ++i)
    {
        int64_t frame = -1;
        if (i < forward)
            frame = i;
        else if (i < forward + backward)
            frame = loopEnd - 2 - (i - forward);
        if (frame >= 0 && frame < n)
            values[std::size_t(i)] = float(sample.data[std::size_t(frame)]) * scale;
    }
    std::vector<uint8_t> low;
    std::vector<int8_t> high = resampleToPaula(values.data(), values.size(), sourceRate, options, &low);
    values = {};

    const double bytesPerFrame = (kPaulaClockPal / period) / sourceRate;
    if (double(valueCount) * bytesPerFrame > double(kMaxSampleBytes))
        ++stats.samplesCut;
    if (high.size() < 2)
        high.resize(2, 0);
    low.resize(high.size(), 0);

    SampleHeader& header = song.headers[std::size_t(slot)];
    header = SampleHeader{};
    header.name = asciiName(sample.name, 22);
    header.length = int32_t(high.size());
    header.volume = uint8_t(std::clamp(sample.volume, 0, 64));
    if (loops)
    {
        const double loopLength = pingPong ? double(forward + backward) : double(loopEnd);
        const int64_t end = std::min<int64_t>(header.length, 2 * int64_t(std::round(bytesPerFrame * loopLength * 0.5)));
        const int64_t start = std::min<int64_t>(end, 2 * int64_t(std::floor(bytesPerFrame * double(loopStart) * 0.5)));
        // A loop of one or two bytes would only buzz: it becomes no loop.
        if (end - start > 2)
        {
            header.loopStart = int32_t(start);
            header.loopLength = int32_t(end - start);
        }
    }
    if (header.loopLength <= 2)
    {
        high[0] = high[1] = 0;
        low[0] = low[1] = 0;
    }
    const std::size_t at = std::size_t(slot) * kSlotBytes;
    std::copy(high.begin(), high.end(), song.highPlane.begin() + std::ptrdiff_t(at));
    std::copy(low.begin(), low.end(), song.lowPlane.begin() + std::ptrdiff_t(at));

    plan.transpose[std::size_t(slot)] = t;
    plan.bytesPerFrame[std::size_t(slot)] = bytesPerFrame;
}

void chooseSamples(const ImportedModule& module, const std::vector<SampleUse>& use, Song& song, Plan& plan,
                   ImportStats& stats)
{
    std::vector<int> used;
    for (std::size_t s = 0; s < use.size(); ++s)
        if (use[s].uses > 0)
            used.push_back(int(s));
    std::stable_sort(used.begin(), used.end(), [&](int a, int b) { return use[std::size_t(a)].uses > use[std::size_t(b)].uses; });
    if (used.size() > std::size_t(kSlotCount))
    {
        stats.samplesLeftOut = int32_t(used.size()) - kSlotCount;
        used.resize(kSlotCount);
    }
    std::sort(used.begin(), used.end());
    plan.slotOf.assign(module.samples.size(), -1);
    for (std::size_t k = 0; k < used.size(); ++k)
        plan.slotOf[std::size_t(used[k])] = int(k);
    stats.slots = int32_t(used.size());
    for (std::size_t k = 0; k < used.size(); ++k)
        prepareSample(module.samples[std::size_t(used[k])], use[std::size_t(used[k])], int(k), song, plan, stats);
}

// Writes the break that ends a short song pattern on its last row, placed as a carried flow
// command is, so that a speed, tempo or pattern delay there stays. When every track holds such a
// command, one of them repeats a kind that a later track sets again (the later one is what plays),
// and the break takes its place; only failing that does track 3 give way.
void endWithBreak(Cell* const row[kTrackCount], ImportStats& stats)
{
    const Placement placed = placeFlowCommand(row, kEffectBreak, 0);
    if (placed == Placement::free)
        return;
    ++stats.dropped; // the displaced effect, or the command the break replaces
    if (placed == Placement::displaced)
        return;
    int target = kTrackCount - 1;
    for (int a = 0; a < kTrackCount - 1 && target == kTrackCount - 1; ++a)
    {
        const FlowKind kind = flowKind(row[a]->effect, row[a]->param);
        for (int b = a + 1; b < kTrackCount && kind != FlowKind::none; ++b)
            if (flowKind(row[b]->effect, row[b]->param) == kind)
            {
                target = a;
                break;
            }
    }
    row[target]->effect = kEffectBreak;
    row[target]->param = 0;
}

int fromBcd(uint8_t v) noexcept
{
    return (v >> 4) * 10 + (v & 0x0F);
}

// What re-aiming a jump or break at the song's orders changed.
struct Retarget
{
    int jumps = 0;   // the target changed
    int dropped = 0; // a break row was lost
};

// Re-aims a translated position jump (B) or pattern break (D) of song pattern `sp` at the song's
// order list; other effects pass unchanged. `rowJumps`: the row keeps a position jump too, so a
// break only gives the row the jump goes to, whichever part it lies in.
Retarget retarget(const ImportedModule& module, const Plan& plan, std::size_t sp, uint8_t& e, uint8_t& v,
                  bool rowJumps)
{
    Retarget r;
    const int p = plan.songPatterns[sp][0];
    const int part = plan.songPatterns[sp][1];
    const int songOrders = int(plan.songOrders.size());
    if (e == kEffectJump)
    {
        int target = v < module.orders.size() ? plan.orderStart[v] : 0;
        if (target >= songOrders)
            target = 0;
        if (target != v)
            ++r.jumps;
        v = uint8_t(target);
    }
    else if (e == kEffectBreak)
    {
        const int parts = plan.parts[std::size_t(p)];
        if (part != parts - 1 && !rowJumps)
        {
            // Breaking out of an early part goes on after the pattern's last part, at the
            // occurrence these song patterns were made for.
            int target = plan.breakTarget[sp];
            if (target >= songOrders)
                target = 0;
            if (fromBcd(v) != 0)
                ++r.dropped;
            ++r.jumps;
            e = kEffectJump;
            v = uint8_t(target);
        }
        else if (fromBcd(v) > 63)
        {
            v = 0x63;
            ++r.jumps;
        }
    }
    return r;
}

// The flow and timing commands of one source row, one of each kind, as the tracker that wrote the
// module takes them. Every channel counts, picked or not, and each tracker processes its channels
// from the first to the last:
// - speed and tempo (XM Fxx; S3M and IT Axx and Txx): the last channel's value stays, in all three.
// - position jump (Bxx): the last channel's target stays, in all three.
// - pattern break (XM Dxx; S3M and IT Cxx): the last channel's row stays. FastTracker 2 sets the
//   break row back to 0 on a position jump, as ProTracker does, so an XM break is lost to a jump
//   in a later channel; Scream Tracker 3 and Impulse Tracker keep the jump's order and the break's
//   row apart, so their break gives the row a jump on the same row goes to, in either order.
// - pattern delay (XM EEx; S3M and IT SEx): FastTracker 2 takes the last channel's; Scream
//   Tracker 3 and Impulse Tracker take the first one on the row and ignore the others.
// The replayer walks tracks 1 to 4 as ProTracker does: the last speed, tempo, jump, break and
// delay win, and a jump sets the break row back to 0. So the song row keeps just the command of
// each kind that the source takes, with a jump in a track before a break's.
enum RowKind
{
    kRowSpeed,
    kRowTempo,
    kRowJump,
    kRowBreak,
    kRowDelay,
    kRowKinds,
};

// The kind of a translated effect; -1 for one that sets no flow or timing.
int rowKind(uint8_t e, uint8_t v) noexcept
{
    switch (e)
    {
    case kEffectSpeed: return v < 32 ? kRowSpeed : kRowTempo;
    case kEffectJump: return kRowJump;
    case kEffectBreak: return kRowBreak;
    case kEffectExtended: return (v >> 4) == 0xE ? kRowDelay : -1;
    default: return -1;
    }
}

struct RowFlow
{
    std::array<int, kRowKinds> channel{-1, -1, -1, -1, -1}; // the channel whose command stays
    std::array<uint8_t, kRowKinds> effect{};                  // its translated effect and value,
    std::array<uint8_t, kRowKinds> value{};                   // before re-aiming
    std::array<bool, kRowKinds> written{};                    // already in the song row
    uint64_t overridden = 0; // channels whose command of a kind another channel's overrides
    uint64_t played = 0;     // channels that tracks play on this row
};

RowFlow resolveRowFlow(const ImportedModule& module, const ImportedPattern& pattern, int sourceRow)
{
    RowFlow flow;
    const bool fastTracker = module.format == "XM";
    const std::size_t base = std::size_t(sourceRow) * std::size_t(module.channels);
    for (int ch = 0; ch < module.channels; ++ch)
    {
        const ImportedCell& cell = pattern.cells[base + std::size_t(ch)];
        uint8_t e = 0, v = 0;
        bool converted = false;
        if (cell.effect == 0 || !convertImportedEffect(module, cell.effect, cell.param, e, v, converted))
            continue;
        const int kind = rowKind(e, v);
        if (kind < 0 || (kind == kRowDelay && !fastTracker && flow.channel[kRowDelay] >= 0))
            continue;
        flow.channel[std::size_t(kind)] = ch;
        flow.effect[std::size_t(kind)] = e;
        flow.value[std::size_t(kind)] = v;
        if (kind == kRowJump && fastTracker)
            flow.channel[kRowBreak] = -1;
    }
    for (int ch = 0; ch < std::min(module.channels, 64); ++ch)
    {
        const ImportedCell& cell = pattern.cells[base + std::size_t(ch)];
        uint8_t e = 0, v = 0;
        bool converted = false;
        if (cell.effect == 0 || !convertImportedEffect(module, cell.effect, cell.param, e, v, converted))
            continue;
        const int kind = rowKind(e, v);
        if (kind >= 0 && flow.channel[std::size_t(kind)] != ch)
            flow.overridden |= uint64_t{1} << ch;
    }
    return flow;
}

// True when a played cell's command of `kind` is the one the row keeps (the same command from
// another channel would do the same) and the row holds none of its kind yet.
bool keepsPlayed(const RowFlow& flow, int kind, uint8_t e, uint8_t v) noexcept
{
    const auto k = std::size_t(kind);
    return flow.channel[k] >= 0 && !flow.written[k] && flow.effect[k] == e && flow.value[k] == v;
}

// Adds the commands the row keeps that no played cell brought (channels no track plays, fold
// cells that lost to their main cell, or a played command whose twin came later), in channel
// order, and counts the overridden ones of unplayed channels as dropped; then puts a jump before
// a break.
void addRowFlow(const ImportedModule& module, const Plan& plan, std::size_t sp, RowFlow& flow, Cell* const row[4],
                ImportStats& stats)
{
    // Overridden commands of the channels no track plays are dropped; the tracks counted theirs.
    stats.dropped += std::popcount(flow.overridden & ~flow.played);
    const bool jumps = flow.channel[kRowJump] >= 0;
    for (int ch = 0; ch < module.channels; ++ch)
        for (std::size_t k = 0; k < kRowKinds; ++k)
        {
            if (flow.channel[k] != ch || flow.written[k])
                continue;
            uint8_t e = flow.effect[k], v = flow.value[k];
            const Retarget r = retarget(module, plan, sp, e, v, jumps);
            const Placement placed = placeFlowCommand(row, e, v);
            if (placed == Placement::none)
            {
                ++stats.dropped;
                continue;
            }
            flow.written[k] = true;
            if (placed == Placement::displaced)
                ++stats.dropped;
            ++stats.converted;
            stats.jumps += r.jumps;
            stats.dropped += r.dropped;
        }
    int jumpTrack = -1, breakTrack = -1;
    for (int t = 0; t < kTrackCount; ++t)
    {
        if (row[t]->effect == kEffectJump)
            jumpTrack = t;
        else if (row[t]->effect == kEffectBreak)
            breakTrack = t;
    }
    if (jumpTrack > breakTrack && breakTrack >= 0)
    {
        std::swap(row[jumpTrack]->effect, row[breakTrack]->effect);
        std::swap(row[jumpTrack]->param, row[breakTrack]->param);
    }
}

struct TrackState
{
    int instrument = 0;
    int lastNote = 61;
    int lastSlot = -1;
};

// Volume-column command as a ProTracker effect; false when there is none.
bool volumeEffect(const ImportedModule& module, uint8_t command, uint8_t w, uint8_t& e, uint8_t& v)
{
    static constexpr uint8_t kPortaSpeeds[10] = {0, 1, 4, 8, 16, 32, 64, 96, 128, 255};
    const bool xm = module.format == "XM";
    const int x = std::min<int>(w, 15);
    switch (command)
    {
    case 'a': e = kEffectExtended; v = uint8_t(0xA0 + x); return true;
    case 'b': e = kEffectExtended; v = uint8_t(0xB0 + x); return true;
    case 'c': e = kEffectVolumeSlide; v = uint8_t(x * 16); return true;
    case 'd': e = kEffectVolumeSlide; v = uint8_t(x); return true;
    case 'g': e = kEffectTonePorta; v = xm ? uint8_t((w * 16) & 255) : kPortaSpeeds[std::min<int>(w, 9)]; return true;
    case 'p': e = kEffectPan; v = uint8_t(std::min(255, (xm ? 17 : 4) * int(w))); return true;
    case 'v': e = kEffectVolume; v = uint8_t(std::min<int>(w, 64)); return true;
    default: return false;
    }
}

void convertPatterns(const ImportedModule& module, const ChannelPick picks[4], const Plan& plan, Song& song,
                     ImportStats& moduleStats)
{
    std::array<TrackState, kTrackCount> tracks{};
    std::vector<bool> envelopeCounted(module.instruments.size(), false);
    // Source parts already converted: the copies a pattern gets for further positions count
    // nothing again.
    std::vector<bool> done(plan.parts.size() * 4, false);
    ImportStats repeated;
    for (std::size_t sp = 0; sp < plan.songPatterns.size(); ++sp)
    {
        const int p = plan.songPatterns[sp][0];
        const int part = plan.songPatterns[sp][1];
        const std::size_t key = std::size_t(p) * 4 + std::size_t(part);
        ImportStats& stats = done[key] ? repeated : moduleStats;
        done[key] = true;
        const ImportedPattern& pattern = sourcePattern(module, plan, p);
        if (!patternUsable(module, pattern))
            continue;
        const int rows = std::min(kRowsPerPattern, pattern.rows - 64 * part);
        for (int row = 0; row < rows; ++row)
        {
            const int sourceRow = 64 * part + row;
            RowFlow flow = resolveRowFlow(module, pattern, sourceRow);
            Cell* const songRow[kTrackCount] = {song.cellAt(int(sp), row, 0), song.cellAt(int(sp), row, 1),
                                                song.cellAt(int(sp), row, 2), song.cellAt(int(sp), row, 3)};
            for (int t = 0; t < kTrackCount; ++t)
            {
                TrackState& track = tracks[std::size_t(t)];
                bool lost = false;
                const int channel = chooseChannel(module, pattern, sourceRow, picks[t], &lost);
                if (channel < 0)
                    continue;
                if (channel < 64)
                    flow.played |= uint64_t{1} << channel;
                const ImportedCell* source =
                    &pattern.cells[std::size_t(sourceRow) * std::size_t(module.channels) + std::size_t(channel)];
                if (lost)
                    ++stats.conflicts;
                Cell& cell = *songRow[t];

                if (source->instrument != 0)
                {
                    track.instrument = source->instrument;
                    const std::size_t i = std::size_t(source->instrument - 1);
                    if (i < module.instruments.size() && module.instruments[i].hasEnvelope && !envelopeCounted[i])
                    {
                        envelopeCounted[i] = true;
                        ++stats.envelopes;
                    }
                }

                if (source->effect != 0)
                {
                    uint8_t e = 0, v = 0;
                    bool converted = false;
                    const bool translated = convertImportedEffect(module, source->effect, source->param, e, v, converted);
                    const int kind = translated ? rowKind(e, v) : -1;
                    if (!translated || (kind >= 0 && !keepsPlayed(flow, kind, e, v)))
                        ++stats.dropped; // no equivalent, or a command of a kind the row takes from elsewhere
                    else
                    {
                        if (kind >= 0)
                            flow.written[std::size_t(kind)] = true;
                        const Retarget r = retarget(module, plan, sp, e, v, flow.channel[kRowJump] >= 0);
                        stats.jumps += r.jumps;
                        stats.dropped += r.dropped;
                        cell.effect = e;
                        cell.param = v;
                        if (converted)
                            ++stats.converted;
                    }
                }

                const int note = source->note;
                if (note >= 253)
                {
                    if (cell.effect == 0 && cell.param == 0)
                    {
                        cell.effect = kEffectExtended;
                        cell.param = 0xC0; // cut at tick 0
                        ++stats.converted;
                    }
                    else
                        ++stats.dropped;
                }
                else if (note >= 1)
                {
                    const int s = sampleFor(module, track.instrument, note);
                    const ImportedSample* sample = s != 0 ? &module.samples[std::size_t(s - 1)] : nullptr;
                    const int slot = s != 0 ? plan.slotOf[std::size_t(s - 1)] : -1;
                    int mapped = 0;
                    if (s != 0)
                        mapped = instrumentAt(module, track.instrument)->noteMap[std::size_t(note - 1)];
                    if (sample == nullptr)
                        ++stats.notesLeftOut;
                    else if (sample->data.empty())
                    {
                        if (sample->unsupported != 0)
                            ++stats.unsupported;
                        ++stats.notesLeftOut;
                    }
                    else if (slot < 0 || mapped < 1 || mapped > kMaxNote)
                        ++stats.notesLeftOut;
                    else
                    {
                        int index = mapped - plan.transpose[std::size_t(slot)];
                        if (index < 0)
                        {
                            index = ((index % 12) + 12) % 12;
                            ++stats.folded;
                        }
                        else if (index > kSongNoteCount - 1)
                        {
                            index = 24 + index % 12;
                            ++stats.folded;
                        }
                        cell.period = kPeriodTable[std::size_t(index)];
                        if (source->instrument != 0 || slot != track.lastSlot)
                            cell.sample = uint8_t(slot + 1);
                        track.lastSlot = slot;
                        track.lastNote = note;
                        // The offset counts source frames; the slot holds resampled bytes.
                        if (cell.effect == kEffectOffset)
                            cell.param = uint8_t(std::min(255.0, std::round(cell.param * plan.bytesPerFrame[std::size_t(slot)])));
                    }
                }
                else if (source->instrument != 0)
                {
                    const int s = sampleFor(module, source->instrument, track.lastNote);
                    if (s != 0)
                    {
                        const ImportedSample& sample = module.samples[std::size_t(s - 1)];
                        const int slot = plan.slotOf[std::size_t(s - 1)];
                        if (sample.data.empty())
                        {
                            if (sample.unsupported != 0)
                                ++stats.unsupported;
                        }
                        else if (slot >= 0)
                        {
                            cell.sample = uint8_t(slot + 1);
                            track.lastSlot = slot;
                        }
                    }
                }

                if (source->volCmd != 0)
                {
                    uint8_t e = 0, v = 0;
                    if (!volumeEffect(module, source->volCmd, source->volParam, e, v))
                        ++stats.dropped;
                    else if (cell.effect == 0 && cell.param == 0)
                    {
                        cell.effect = e;
                        cell.param = v;
                        ++stats.converted;
                    }
                    else
                        ++stats.dropped;
                }
            }
            addRowFlow(module, plan, sp, flow, songRow, stats);
        }
        // A short pattern ends with a break, so the next position starts on time.
        if (rows < kRowsPerPattern)
        {
            const int last = rows - 1;
            bool ends = false;
            for (int t = 0; t < kTrackCount; ++t)
            {
                const uint8_t e = song.cellAt(int(sp), last, t)->effect;
                ends = ends || e == kEffectJump || e == kEffectBreak;
            }
            if (!ends)
            {
                Cell* const lastRow[kTrackCount] = {song.cellAt(int(sp), last, 0), song.cellAt(int(sp), last, 1),
                                                    song.cellAt(int(sp), last, 2), song.cellAt(int(sp), last, 3)};
                endWithBreak(lastRow, stats);
            }
        }
    }
}

// The module's initial tempo and speed on the first row the song plays, each unless that row
// already sets its kind.
void writeSpeedAndTempo(const ImportedModule& module, Song& song, ImportStats& stats)
{
    const int pattern = song.orders[0];
    Cell* const row[kTrackCount] = {song.cellAt(pattern, 0, 0), song.cellAt(pattern, 0, 1), song.cellAt(pattern, 0, 2),
                                    song.cellAt(pattern, 0, 3)};
    auto place = [&](uint8_t value) {
        if (rowHoldsKind(row, flowKind(kEffectSpeed, value)))
            return;
        if (placeFlowCommand(row, kEffectSpeed, value) != Placement::free)
            ++stats.dropped; // the displaced effect, or the value itself
    };
    if (module.tempo != 125)
        place(uint8_t(std::clamp(module.tempo, 32, 255)));
    if (module.speed != 6)
        place(uint8_t(std::clamp(module.speed, 1, 31)));
}

} // namespace

void convertToSong(const ImportedModule& module, const ChannelPick picks[4], Song& song, ImportStats& stats)
{
    song = Song();
    stats = ImportStats{};
    stats.format = module.format;
    stats.channels = module.channels;
    song.name = asciiName(module.name, 20);

    auto plan = std::make_unique<Plan>();
    buildPlan(module, *plan, stats);

    std::vector<SampleUse> use;
    surveySamples(module, picks, *plan, use, stats);
    chooseSamples(module, use, song, *plan, stats);
    convertPatterns(module, picks, *plan, song, stats);

    for (std::size_t i = 0; i < plan->songOrders.size(); ++i)
        song.orders[i] = uint8_t(plan->songOrders[i]);
    song.songLength = int16_t(std::max<std::size_t>(plan->songOrders.size(), 1));
    song.patternCount = int32_t(std::max<std::size_t>(plan->songPatterns.size(), 1));
    song.moduleId = song.patternCount > 64 ? "M!K!" : "M.K.";
    writeSpeedAndTempo(module, song, stats);
}

std::string importReportJson(const ImportStats& stats)
{
    std::string out = "{\"op\":\"importModule\",\"format\":";
    out += jsonQuote(stats.format);
    const std::pair<const char*, int32_t> counts[] = {
        {"channels", stats.channels}, {"slots", stats.slots}, {"samplesLeftOut", stats.samplesLeftOut},
        {"notesLeftOut", stats.notesLeftOut}, {"folded", stats.folded}, {"converted", stats.converted},
        {"dropped", stats.dropped}, {"envelopes", stats.envelopes}, {"samplesCut", stats.samplesCut},
        {"unsupported", stats.unsupported}, {"conflicts", stats.conflicts}, {"jumps", stats.jumps}};
    for (const auto& [key, value] : counts)
    {
        out += ",\"";
        out += key;
        out += "\":";
        appendInt(out, value);
    }
    out += ",\"songCut\":";
    appendBool(out, stats.songCut);
    out += '}';
    return out;
}

} // namespace vx27
