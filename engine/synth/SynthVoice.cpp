/*
 * Runs one synth voice per frame and renders its wave cycle. noteOn loads an instrument's
 * envelope, vibrato, sweep bounds and playlist state. frame then advances, in order, the hard cut,
 * the envelope, vibrato, the playlist row and its commands, the pitch slide, the pulse and filter
 * sweeps and, with the extension set, stepLfo. It ends by choosing waveSource, period and volume.
 * renderWave turns waveSource into bytes: a copy from the prefiltered table, the pulse buffer
 * frame built, or, when extFilterActive, a live resonant pass in renderExtWave built on filterWave
 * and sampleWave.
 */
#include "engine/synth/SynthVoice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/synth/SynthTables.h"

namespace vx27 {

namespace {

// Match the last and first nonzero entries of kSynthPeriods. frame clamps every period, with slide
// and vibrato added, to this range.
constexpr int kPeriodMin = 113;
constexpr int kPeriodMax = 3424;

int16_t i16(int v) noexcept { return static_cast<int16_t>(v); } // keeps the low 16 bits

// The wave-length code 0..5; only note-on sets it, but the field is open to its owner.
int lengthCode(uint16_t waveLength) noexcept { return std::min<int>(waveLength, 5); }

// Position 1..63 selects set position - 1, and values outside are clamped. Position 32 gives set
// 31, the unfiltered one, at 31 x 6520 = 202120.
int32_t setOffset(int filterPosition) noexcept
{
    return int32_t(std::clamp(filterPosition, 1, kWaveSets) - 1) * kWaveSetBytes;
}

// Pulse number 1..32 for a width index: above 32 the width mirrors, 0 reads as 1.
int pulseNumber(int t) noexcept
{
    // Example: t = 40 mirrors to 24 and t = 0 reads pulse 1, so any int maps into 1..32.
    t = std::clamp(t, 0, 64);
    if (t > 32)
        t = 64 - t;
    return std::max(t, 1);
}

// The LFO's random draw: a 32-bit linear congruential step.
uint32_t nextRandom(uint32_t state) noexcept { return state * 1103515245u + 12345u; }
// Bits 16..24 give 0..511, shifted to -256..255, the same span as the other LFO shapes.
int16_t randomValue(uint32_t state) noexcept { return i16(int((state >> 16) & 0x1FF) - 256); }

// 0x800000 and above become 0x7F0000 and anything below -0x800000 becomes -0x800000, so the byte
// taken by >> 16 stays in -128..127.
int32_t limit24(int32_t v) noexcept
{
    if (v >= 0x800000)
        return 0x7F0000;
    if (v < -0x800000)
        return -0x800000;
    return v;
}

// The table builder's state-variable filter with damping d on the band feedback and an input gain.
// At reso 0 (d = 256, gain 65536) a step matches the table filter's except for the low 8 bits of
// band.
struct ResoFilter
{
    int32_t d = 256;     // damping
    int32_t c = 25;      // coefficient
    int32_t gain = 65536; // input gain, lowered as the resonance rises
    bool highPass = false;
    int32_t band = 0;
    int32_t low = 0;

    ResoFilter(int position, int reso) noexcept
    {
        reso = std::clamp(reso, 0, 63);
        d = reso > 0 ? kResoDamping[size_t(reso)] : 256;
        // Positions 1..32 give c = 25..304 for low-pass and 33..63 give 25..295 for high-pass, the
        // same coefficients as table set position - 1.
        c = position <= 32 ? 9 * (position - 1) + 25 : 9 * (position - 33) + 25;
        // Example: reso 63 leaves 65536 - 48384 = 17152, about a quarter of the input.
        gain = 65536 - reso * 768;
        highPass = position > 32;
    }

    // Runs one sample and returns the output byte.
    int8_t step(int x) noexcept
    {
        const int32_t hp = limit24(x * gain - d * (band >> 8) - low);
        band = limit24(band + c * (hp >> 8));
        low = limit24(low + c * (band >> 8));
        return static_cast<int8_t>((highPass ? hp : low) >> 16);
    }
};

// Repeats the first `cycle` bytes of `out` until kSynthWaveBytes are filled.
void repeatCycle(int8_t* out, int cycle) noexcept
{
    // Copies forward one byte at a time, so each source byte is already written when it is read;
    // cycle must be at least 1.
    for (int i = cycle; i < kSynthWaveBytes; ++i)
        out[i] = out[i - cycle];
}

// Averaging reads per output value of a long source cycle. A cycle wider than
// 128 x kMaxAverageReads samples is averaged over evenly spaced samples instead of all of
// them, which bounds a render at 2 x 128 x kMaxAverageReads reads whatever the source.
constexpr int32_t kMaxAverageReads = 64;

} // namespace

// Taking the table here builds it on first construction, which keeps the build out of the audio
// thread's frame calls.
SynthVoice::SynthVoice() noexcept : tables_(waveTables()) {}

// Envelope deltas are in 8.8 per frame. An attack of env[0] = 4 frames to level env[1] = 64 adds
// 4096 each frame and reaches 16384. Decay moves from env[1] to env[3], and release from env[3] to
// env[6].
void SynthVoice::noteOn(const SynthIns& ins, int note) noexcept
{
    perfVolume = 64;
    envVolume = 0;

    const uint8_t* env = ins.env;
    attackFrames = env[0];
    attackDelta = i16(env[0] ? env[1] * 256 / env[0] : env[1] * 256);
    decayFrames = env[2];
    decayDelta = i16(env[2] ? (env[3] - env[1]) * 256 / env[2] : env[3] * 256);
    sustainFrames = env[4];
    releaseFrames = env[5];
    releaseDelta = i16(env[5] ? (env[6] - env[3]) * 256 / env[5] : env[6] * 256);

    // Capped at 5 because cycles stop at 128 = 4 << 5.
    waveLength = std::min<uint16_t>(ins.waveLength, 5);
    noteVolume = ins.volume;

    vibratoPosition = 0;
    vibratoOffset = 0;
    vibratoDelay = ins.vibrato[0];
    vibratoSpeed = ins.vibrato[1];
    vibratoDepth = ins.vibrato[2];

    hardCutRelease = ins.hardCut[0];
    hardCutFrames = ins.hardCut[1];

    skipPulseCommand = 0;
    pulseSlidingIn = 0;
    pulseWait = 0;
    pulseOn = 0;
    filterOn = 0;
    filterWait = 0;
    filterSlidingIn = 0;

    // Pulse bounds are scaled to the cycle length. square 40 with waveLength 3 shifts by 2 to 10,
    // and frame multiplies by 4 to get 40 back.
    const int shift = 5 - waveLength;
    const int a = ins.square[1] >> shift;
    const int b = ins.square[0] >> shift;
    pulseUpper = i16(std::max(a, b));
    pulseLower = i16(std::min(a, b));

    filterSpeed = ins.filter[2];
    filterUpper = std::max(ins.filter[0], ins.filter[1]);
    filterLower = std::min(ins.filter[0], ins.filter[1]);
    // Starts at the unfiltered centre; the filter sweep or playlist command 0 moves it.
    filterPosition = 32;
    plistRow = 0;
    plistWait = 0;
    plistSpeed = ins.plSpeed;
    plistOn = 1;

    // Note 0 keeps the previous base note, so a playlist restart can reuse it.
    if (note != 0)
        baseNote = i16(note);
    active = 1;

    // Without the extension, waveform 4 cannot stay selected: it falls back to triangle, and the
    // extension state below is left as it was.
    extOn = ins.ext.isSet() ? 1 : 0;
    if (!extOn)
    {
        extFilterActive = 0;
        if (waveform > 3)
            waveform = 0;
        return;
    }

    const SynthExt& ext = ins.ext;
    captureVelocity = 1;
    velocity = 127;
    reso = std::min<uint8_t>(ext.reso, 63);
    effectiveFilter = 32;
    lfoPhase = 0;
    // randomState is advanced per note rather than reset, so each note starts the random LFO at a
    // new value.
    randomState = nextRandom(randomState);
    lfoRandom = randomValue(randomState);
    cycleCount = std::clamp<uint16_t>(ext.waveCycles, 1, 256);
    scanDirection = 1;
    // Wave positions are 8.8 cycle numbers: waveFirst 3 with 8 cycles starts at 768. Starts past
    // the last cycle are held at the last.
    wavePosition = wavePositionUsed = std::min<int32_t>(cycleCount - 1, ext.waveFirst) * 256;
}

int SynthVoice::frame(const SynthIns& ins, bool nextNote, int framesPerTick) noexcept
{
    silenced = 0;

    // Hard cut: armed on the frame before a row with a new note, then counted down.
    if (hardCutFrames != 0 && nextNote)
    {
        // A second new-note frame while the cut is already counting drops the cut for this note,
        // because hardCutFrames stays 0 until the next noteOn.
        if (hardCutCounting)
        {
            hardCutFrames = 0;
        }
        else
        {
            hardCutCounting = 1;
            // Example: 6 frames per tick and hardCutFrames 2 give a countdown of 4 and 2 release
            // frames. A cut longer than the tick counts 0 and releases over the whole tick.
            hardCutCountdown = i16(std::max(framesPerTick - hardCutFrames, 0));
            hardCutReleaseFrames = i16(framesPerTick - hardCutCountdown);
        }
    }
    if (hardCutCounting)
    {
        if (hardCutCountdown > 0)
        {
            --hardCutCountdown;
        }
        else
        {
            hardCutCounting = 0;
            if (hardCutRelease)
            {
                // The rest of the envelope is replaced by a release from the current level to
                // env[6]. From 16384 to 0 over 2 frames the delta is -8192. Zeroing the other
                // stages makes release the stage that runs.
                releaseFrames = hardCutReleaseFrames;
                releaseDelta = hardCutReleaseFrames > 0
                                   ? i16(-((envVolume - ins.env[6] * 256) / hardCutReleaseFrames))
                                   : int16_t(0);
                sustainFrames = decayFrames = attackFrames = 0;
            }
            else
            {
                noteVolume = 0;
                // frame clears silenced at its start, so this reports the mute for this frame
                // only.
                silenced = 1;
            }
        }
    }

    // Envelope: the first stage with frames left runs.
    if (attackFrames != 0)
    {
        envVolume += attackDelta;
        // Each stage snaps to its exact level at its end, so integer division in the delta never
        // drifts. Three attack frames to 64 add 5461 each, 16383, and then snap to 16384.
        if (--attackFrames == 0)
            envVolume = ins.env[1] * 256;
    }
    else if (decayFrames != 0)
    {
        envVolume += decayDelta;
        if (--decayFrames == 0)
            envVolume = ins.env[3] * 256;
    }
    else if (sustainFrames != 0)
    {
        --sustainFrames;
    }
    else if (releaseFrames != 0)
    {
        envVolume += releaseDelta;
        if (--releaseFrames == 0)
            envVolume = ins.env[6] * 256;
    }

    // Playlist command 12 and the hard cut write noteVolume directly; this keeps it in 0..64.
    noteVolume = i16(std::clamp<int>(noteVolume, 0, 64));

    if (vibratoDepth != 0)
    {
        if (vibratoDelay > 0)
        {
            --vibratoDelay;
        }
        else
        {
            // depth x sine >> 7: depth 16 swings the period by up to 16 x 255 >> 7 = 31. The
            // position wraps mod 64.
            vibratoOffset = i16((vibratoDepth * kSynthSine[size_t(vibratoPosition & 63)]) >> 7);
            vibratoPosition = i16((vibratoPosition + vibratoSpeed) & 63);
        }
    }

    if (plistOn)
    {
        if (plistRow >= 0 && plistRow < ins.plistLength)
        {
            const uint16_t was = plistWait;
            plistWait = uint16_t(plistWait - 1);
            // A row is read when the decremented low byte, taken as signed, is at most 0, or when
            // the wait was exactly 128. Speed 3 reads every third frame, speeds 0 and 1 read every
            // frame, and the 0 from noteOn reads row 0 at once.
            if (was == 128 || static_cast<int8_t>(plistWait & 0xFF) <= 0)
            {
                const PlistEntry& row = ins.plist[plistRow];
                plistRow = i16(plistRow + 1);
                plistWait = uint16_t(plistSpeed);
                const int w = row.waveform;
                // Row waveforms 1..4 select 0..3 and 5 selects the extension wave only with the
                // extension on. Other values keep the current waveform and its slide.
                if ((w >= 1 && w <= 4) || (w == 5 && extOn))
                {
                    newWave = 1;
                    waveform = uint8_t(w - 1);
                    slideSpeed = 0;
                    slideOffset = 0;
                }
                // Every row ends the slide; commands 1 and 2 on the same row switch it back on.
                slideOn = 0;
                plistCommand(row.fx1, row.param1);
                plistCommand(row.fx2, row.param2);
                if (row.note != 0)
                {
                    plistNote = row.note;
                    fixedNote = row.fixed;
                }
            }
        }
        else
        {
            // Past the end of the playlist, the wait runs down and then zeroes the slide speed;
            // the slide stays on but no longer moves.
            if (plistWait != 0)
                --plistWait;
            else
                slideSpeed = 0;
        }
    }

    // Command 1's positive speed lowers the period each frame, raising the pitch; command 2 does
    // the opposite.
    if (slideOn)
        slideOffset = i16(slideOffset - slideSpeed);

    if (waveform == 2 && pulseOn)
    {
        if (--pulseWait <= 0)
        {
            // On the first step after being switched on, a position at or beyond a bound heads
            // inward. slidingIn keeps that first touch of the bound from reversing it.
            if (pulseInit)
            {
                pulseInit = 0;
                if (pulsePosition <= pulseLower)
                {
                    pulseSign = 1;
                    pulseSlidingIn = 1;
                }
                else if (pulsePosition >= pulseUpper)
                {
                    pulseSign = -1;
                    pulseSlidingIn = 1;
                }
            }
            // Steps are ±1 and the bounce tests equality, so a position inside the bounds turns
            // exactly at them.
            if (pulsePosition == pulseLower || pulsePosition == pulseUpper)
            {
                if (pulseSlidingIn)
                    pulseSlidingIn = 0;
                else
                    pulseSign = i16(-pulseSign);
            }
            pulsePosition = i16(pulsePosition + pulseSign);
            pulseChanged = 1;
            pulseWait = ins.square[2];
        }
    }

    if (filterOn)
    {
        if (--filterWait <= 0)
        {
            if (filterInit)
            {
                filterInit = 0;
                if (filterPosition <= filterLower)
                {
                    filterSign = 1;
                    filterSlidingIn = 1;
                }
                else if (filterPosition >= filterUpper)
                {
                    filterSign = -1;
                    filterSlidingIn = 1;
                }
            }
            // Speeds 0..3 take 5..2 steps per update and 4 or more take one step.
            const int steps = filterSpeed < 4 ? 5 - filterSpeed : 1;
            for (int i = 0; i < steps; ++i)
            {
                if (filterPosition == filterLower || filterPosition == filterUpper)
                {
                    if (filterSlidingIn)
                        filterSlidingIn = 0;
                    else
                        filterSign = i16(-filterSign);
                }
                filterPosition = i16(filterPosition + filterSign);
            }
            // Keeps the position a valid set number whatever the bounds are.
            filterPosition = i16(std::clamp<int>(filterPosition, 1, 63));
            newWave = 1;
            // Speed 6 updates every 3 frames; speeds up to 4 update every frame.
            filterWait = i16(std::max(filterSpeed - 3, 1));
        }
    }

    SynthLfoStep lfo;
    // Without the extension, only the swept or commanded position chooses the set.
    if (extOn)
        lfo = stepLfo(ins.ext);
    else
        lfo.filter = std::clamp<int>(filterPosition, 1, 63);
    const int F = lfo.filter;

    if (waveform == 2)
    {
        const int L = lengthCode(waveLength);
        // Scales the position back to 0..64. For example, position 6 with L = 3 gives 24.
        int t = pulsePosition * (1 << (5 - L));
        // LFO value 256 with lfoPulse 64 widens by 32 before the mirror.
        if (extOn && ins.ext.lfoPulse != 0)
            t = std::clamp(t + (lfo.value * ins.ext.lfoPulse) / 512, 0, 64);
        // Out-of-range sweep positions are held at the ends instead of reading past the pulses.
        t = std::clamp(t, 0, 64);
        if (t > 32)
            t = 64 - t;
        pulseIndex = i16(t);
        const int8_t* pulse = tables_ + setOffset(F) + kWavePulses + (pulseNumber(t) - 1) * kWavePulseLength;
        const int n = 4 << L;
        // Takes every step-th byte of the 128-byte pulse. L = 3 builds 32 bytes from bytes 0, 4,
        // ... 124. renderWave copies pulseBuffer as it is.
        const int step = 32 >> L;
        for (int i = 0; i < n; ++i)
            pulseBuffer[i] = pulse[i * step];
        pulseChanged = 0;
        newWave = 1;
    }
    else if (waveform == 3)
    {
        // Noise picks a new window on every frame.
        newWave = 1;
    }

    // The table sets carry no resonance, so live filtering is needed for the extension wave and
    // for a nonzero reso off the unfiltered centre.
    if (extOn)
        extFilterActive = (waveform == 4 || (reso != 0 && F != 32)) ? 1 : 0;

    if (newWave)
    {
        // waveSource is a byte offset into tables_, or one of the negative markers renderWave
        // checks for.
        switch (waveform)
        {
        case 0: waveSource = setOffset(F) + kWaveTriangles + waveCycleOffset(lengthCode(waveLength)); break;
        case 1: waveSource = setOffset(F) + kWaveSawtooths + waveCycleOffset(lengthCode(waveLength)); break;
        case 2: waveSource = kWaveSourcePulse; break;
        case 3:
        {
            // The mask gives an even offset of at most 1278, moved by the seed step below on each
            // frame.
            const uint32_t o = noiseSeed & 0x4FE;
            noiseOffset = int32_t(o);
            waveSource = setOffset(F) + kWaveNoise + int32_t(o);
            // Logical shift on purpose: copying the sign bit in collapses this generator into
            // a three-value cycle within a few dozen steps.
            uint32_t s = noiseSeed + 2239384u;
            s = (s >> 8) | (s << 24);
            s += 782323u;
            s ^= 0x4Bu;
            s -= 6735u;
            noiseSeed = s;
            break;
        }
        case 4:
            if (extOn)
                waveSource = kWaveSourceExt;
            break;
        default: break;
        }
    }

    // Playlist notes are relative to the base note unless fixed: plistNote 1 with base note 25
    // gives note 25.
    int n = plistNote;
    if (!fixedNote)
        n += baseNote - 1;
    n = std::clamp(n, 0, kSynthNotes - 1);
    // i16 wraps the sum to 16 bits before the period is clamped.
    const int p = i16(kSynthPeriods[size_t(n)] + slideOffset + vibratoOffset);
    period = i16(std::clamp(p, kPeriodMin, kPeriodMax));

    volume = i16(outputVolume(ins));
    return volume;
}

int SynthVoice::outputVolume(const SynthIns& ins) const noexcept
{
    // Each factor is out of 64, so envelope 64, note 64, perf 64 and master 64 give 64, and any
    // one at 32 halves the result.
    int v = (envVolume >> 8) * noteVolume >> 6;
    v = (v * perfVolume) >> 6;
    v = (v * masterVolume) >> 6;
    if (extOn && ins.ext.wheelTarget == 3 && ins.ext.wheelAmount != 0)
    {
        const int a = std::min(std::abs(int(ins.ext.wheelAmount)), 63);
        // 63 x 127 = 8001, so full wheel at amount 63 silences the voice and wheel 0 leaves it
        // unchanged.
        v = (8001 - a * std::min<int>(wheelValue, 127)) * v / 8001;
    }
    return std::clamp(v, 0, 64);
}

// Applies one playlist effect. Commands 0..3 set the filter position, the slide and the pulse
// position; 4 toggles the sweeps; 5 jumps to a row; 12 sets a volume; 15 sets the speed. Other
// numbers are ignored.
void SynthVoice::plistCommand(int command, int parameter) noexcept
{
    switch (command)
    {
    case 0:
        if (parameter > 0 && parameter < 64)
        {
            filterPosition = i16(parameter);
            newWave = 1;
        }
        break;
    case 1:
        slideSpeed = i16(parameter);
        slideOn = 1;
        break;
    case 2:
        slideSpeed = i16(-parameter);
        slideOn = 1;
        break;
    case 3:
        // A set skipPulseCommand swallows one command 3 and then clears itself.
        if (skipPulseCommand)
            skipPulseCommand = 0;
        else
            pulsePosition = i16(parameter >> (5 - lengthCode(waveLength)));
        break;
    case 4:
        // Parameter 0 toggles the pulse sweep upward. Otherwise a low nibble toggles the pulse
        // sweep and a high nibble the filter sweep, each running downward when that nibble is F.
        if (parameter == 0)
        {
            pulseOn = pulseOn ? 0 : 1;
            pulseInit = pulseOn;
            pulseSign = 1;
        }
        else
        {
            const int lowNibble = parameter & 0x0F;
            const int highNibble = (parameter >> 4) & 0x0F;
            if (lowNibble)
            {
                pulseOn = pulseOn ? 0 : 1;
                pulseInit = pulseOn;
                pulseSign = lowNibble == 0xF ? -1 : 1;
            }
            if (highNibble)
            {
                filterOn = filterOn ? 0 : 1;
                filterInit = filterOn;
                filterSign = highNibble == 0xF ? -1 : 1;
            }
        }
        break;
    case 5:
        // The next row read comes from here; a value outside the playlist makes frame treat the
        // list as ended.
        plistRow = i16(parameter);
        break;
    case 12:
        // Three bands: 0..64 note volume, 80..144 performance volume (96 gives 16), 160..224
        // master volume (200 gives 40). Values between the bands do nothing.
        if (parameter >= 0 && parameter <= 64)
        {
            noteVolume = i16(parameter);
            silenced = 1;
        }
        else if (parameter >= 80 && parameter <= 144)
        {
            perfVolume = uint16_t(parameter - 80);
        }
        else if (parameter >= 160 && parameter <= 224)
        {
            masterVolume = uint8_t(parameter - 160);
        }
        break;
    case 15:
        // Setting the wait too makes the new speed apply before the next row.
        plistSpeed = i16(parameter);
        plistWait = uint16_t(parameter);
        break;
    default: break;
    }
}

// out must hold kSynthWaveBytes. Table and pulse waves fill it by repeating one cycle, and noise
// fills it with one window.
void SynthVoice::renderWave(int8_t* out, const int8_t* source, int32_t sourceLength) const noexcept
{
    if (extFilterActive)
    {
        renderExtWave(out, source, sourceLength);
        return;
    }
    const int cycle = 4 << lengthCode(waveLength);
    if (waveSource == kWaveSourcePulse)
    {
        std::memcpy(out, pulseBuffer, size_t(cycle));
        repeatCycle(out, cycle);
        return;
    }
    if (waveSource < 0)
        return; // no wave yet (or an extension wave with the extension switched off)
    if (waveform == 3)
    {
        // Noise copies a full window without repeating; a window that would pass the table's end
        // leaves out unchanged.
        if (int64_t(waveSource) + kSynthWaveBytes <= int64_t(kWaveTableBytes))
            std::memcpy(out, tables_ + waveSource, kSynthWaveBytes);
        return;
    }
    if (int64_t(waveSource) + cycle <= int64_t(kWaveTableBytes))
    {
        std::memcpy(out, tables_ + waveSource, size_t(cycle));
        repeatCycle(out, cycle);
    }
}

SynthLfoStep SynthVoice::stepLfo(const SynthExt& ext) noexcept
{
    // The phase is 10 bits. One call advances it by lfoRate, so rate 16 runs a full cycle in 64
    // frames.
    const int p = lfoPhase & 1023;
    int v = 0;
    switch (ext.lfoShape)
    {
    case 1:
    {
        // Each sine entry spans 16 phase steps, with linear steps between entries. p = 40 gives 49
        // + 8 x 25 / 16 = 61.
        const int a = kSynthSine[size_t(p / 16)];
        const int b = kSynthSine[size_t((p / 16 + 1) & 63)];
        v = a + ((p & 15) * (b - a)) / 16;
        break;
    }
    // Ramps down from 256 at p = 0 to -255 at p = 1023.
    case 2: v = 256 - p / 2; break;
    case 3: v = p < 512 ? 256 : -256; break;
    case 4: v = lfoRandom; break;
    // Triangle: up to 255 at p = 255, down through 0 at 512 to -255 at 767, then from -256 back up
    // to -1.
    default: v = p <= 255 ? p : (p <= 767 ? 512 - p : p - 1024); break;
    }
    // The random value holds for a whole cycle and is redrawn on the step that wraps the phase.
    if (ext.lfoShape == 4 && p + ext.lfoRate > 1023)
    {
        randomState = nextRandom(randomState);
        lfoRandom = randomValue(randomState);
    }
    lfoValue = i16(v);
    lfoPhase = uint16_t((p + ext.lfoRate) & 1023);

    const int wheel = std::min<int>(wheelValue, 127);
    const int wheelAmount = std::clamp<int>(ext.wheelAmount, -63, 63);
    // Scales the LFO by the wheel: full wheel keeps it and wheel 0 at amount 63 removes it.
    if (ext.wheelTarget == 2)
        v = v * (std::abs(wheelAmount) * (wheel - 127) + 8001) / 8001;

    int h = 0;
    // envVolume 16384 (level 64) adds all of envFilter; half level adds half.
    if (ext.envFilter != 0)
        h += ext.envFilter * envVolume / 16384;
    // Velocity 127 adds nothing; velocity 0 subtracts all of velFilter.
    if (ext.velFilter != 0)
        h += -((127 - std::min<int>(velocity, 127)) * ext.velFilter) / 127;
    // v = 256 with lfoFilter 16 moves the filter 16 positions.
    h += v * ext.lfoFilter / 256;
    if (ext.wheelTarget == 1)
        h += wheelAmount * wheel / 127;
    h += filterPosition;

    // Modulation stays on the base position's side: low-pass bases stay in 1..32 and high-pass
    // bases in 32..63. Only the centre can reach both.
    int F;
    if (filterPosition < 32)
        F = std::clamp(h, 1, 32);
    else if (filterPosition == 32)
        F = std::clamp(h, 1, 63);
    else
        F = std::clamp(h, 32, 63);

    if (F != effectiveFilter)
    {
        effectiveFilter = i16(F);
        newWave = 1;
    }

    if (waveform == 4)
    {
        const int cycles = std::clamp<int>(cycleCount, 1, 256);
        // M is the 8.8 start of the last cycle: 8 cycles give 1792.
        const int32_t M = cycles * 256 - 256;
        int32_t used = wavePosition;
        // 9 cycles, lfoWave 63 and v = 256 add (8 x 63 x 256) / 63 = 2048, eight cycles.
        if (ext.lfoWave != 0 && cycles > 1)
            used = wavePosition + ((cycles - 1) * ext.lfoWave * v) / 63;
        used = std::clamp(used, int32_t(0), M);
        if (used != wavePositionUsed)
        {
            wavePositionUsed = used;
            newWave = 1;
        }
        if (ext.waveScan != 0 && cycles > 1)
        {
            // waveScan 16 moves one cycle per frame. Overshoots reflect: M = 1792 and pos 1800
            // give 1784, with the direction reversed.
            int32_t pos = wavePosition + ext.waveScan * scanDirection * 16;
            // At most four reflections; a larger overshoot is then held within 0..M by the clamp.
            for (int bounce = 0; bounce < 4; ++bounce)
            {
                if (pos < 0)
                    pos = -pos;
                else if (pos > M)
                    pos = 2 * M - pos;
                else
                    break;
                scanDirection = int8_t(-scanDirection);
            }
            wavePosition = std::clamp(pos, int32_t(0), M);
        }
    }

    return {F, v};
}

// Position 32 passes the bytes through unfiltered. Any other position filters the cycle as if it
// repeated forever and writes the last pass to dst.
void filterWave(const int8_t* src, int count, int position, int reso, int8_t* dst) noexcept
{
    if (count <= 0)
        return;
    position = std::clamp(position, 1, 63);
    if (position == 32)
    {
        if (dst != src)
            std::memmove(dst, src, size_t(count));
        return;
    }
    // Reso 0 at position 1 has d = 256 and c = 25. For a 16-byte cycle, (163 + 16) / 16 + 1 = 12
    // passes, of which 11 are discarded. Lower damping needs more passes, up to 4096.
    ResoFilter f(position, reso);
    // Enough passes for the filter to settle on the cycle before the last pass is kept.
    const int64_t passes = std::min<int64_t>((1048576 / (f.d * f.c) + count) / count, 4096) + 1;
    for (int64_t pass = 1; pass < passes; ++pass)
        for (int i = 0; i < count; ++i)
            f.step(src[i]);
    for (int i = 0; i < count; ++i)
        dst[i] = f.step(src[i]); // reads src[i] before writing dst[i], so in place is fine
}

// Treats data as cycles equal slices and writes slice index as 128 values in 8.8. Invalid
// arguments give silence.
void resampleCycle(const int8_t* data, int32_t length, int cycles, int index, int32_t* out) noexcept
{
    if (!data || length < 1 || cycles < 1 || index < 0 || index >= cycles)
    {
        std::fill(out, out + 128, 0);
        return;
    }
    // length 1000, 3 cycles and index 1 give s = 333 and w = 333.
    const int64_t s = int64_t(length) * index / cycles;
    const int64_t w = std::max<int64_t>(int64_t(length) * (index + 1) / cycles - s, 1);
    const int8_t* c = data + s;
    if (w < 128)
    {
        for (int i = 0; i < 128; ++i)
        {
            // A short slice is stretched: each output advances w / 128 samples, and the fraction
            // is in 1/256. With w = 64, output 1 lies halfway between c[0] and c[1]. % w lets the
            // last outputs interpolate back to the slice's start.
            const int64_t j = (2 * w * i) >> 8;
            const int64_t f = (2 * w * i) & 255;
            out[i] = int32_t(c[j] * 256 + (c[(j + 1) % w] - c[j]) * f);
        }
        return;
    }
    // Each output value averages its share of the cycle; a share longer than
    // kMaxAverageReads is sampled at evenly spaced points so the work stays bounded.
    for (int i = 0; i < 128; ++i)
    {
        // A long slice is shrunk by averaging: w = 1000 averages 7 or 8 samples per output. Only
        // slices over 128 x 64 samples use the spaced reads.
        const int64_t from = (w * i) / 128;
        const int64_t to = std::max(from + 1, (w * (i + 1)) / 128);
        const int64_t span = to - from;
        int64_t sum = 0;
        if (span <= kMaxAverageReads)
        {
            for (int64_t j = from; j < to; ++j)
                sum += c[j];
            out[i] = int32_t(sum * 256 / span);
        }
        else
        {
            for (int64_t r = 0; r < kMaxAverageReads; ++r)
                sum += c[from + (span * r) / kMaxAverageReads];
            out[i] = int32_t(sum * 256 / kMaxAverageReads);
        }
    }
}

// Gives the extension wave's current cycle as 128 bytes, morphing between neighbouring cycles by
// the fractional wave position.
void SynthVoice::sampleWave(const int8_t* source, int32_t length, int8_t* out) const noexcept
{
    length = std::min<int32_t>(length, kSynthSourceMaxBytes);
    if (!source || length < 2)
    {
        std::fill(out, out + 128, int8_t(0));
        return;
    }
    // Each cycle needs at least 2 bytes: length 6 with 8 cycles is read as 3 cycles.
    const int m = std::max(std::min<int>(length / 2, cycleCount), 1);
    // Positions past the last cycle hold at its start.
    const int32_t q = std::clamp<int32_t>(wavePositionUsed, 0, m * 256 - 256);
    const int k = q >> 8;
    const int f = q & 255;

    int32_t a[128];
    resampleCycle(source, length, m, k, a);
    // wavePositionUsed 384 gives k = 1 and f = 128, halfway from cycle 1 to cycle 2. At the last
    // cycle there is no neighbour and k is used alone.
    if (f != 0 && std::min(m - 1, k + 1) != k)
    {
        int32_t b[128];
        resampleCycle(source, length, m, k + 1, b);
        for (int i = 0; i < 128; ++i)
            a[i] += (f * (b[i] - a[i])) >> 8;
    }
    for (int i = 0; i < 128; ++i)
    {
        // Rounds 8.8 to the nearest byte, with halves away from zero.
        const int32_t v = a[i] >= 0 ? (a[i] + 128) / 256 : (a[i] - 128) / 256;
        out[i] = static_cast<int8_t>(std::clamp<int32_t>(v, -128, 127));
    }
}

void SynthVoice::renderExtWave(int8_t* out, const int8_t* source, int32_t sourceLength) const noexcept
{
    // Reads from set 31 and filters live with the voice's reso, instead of using a prefiltered
    // set.
    const int L = lengthCode(waveLength);
    const int n = 4 << L;
    const int step = 32 >> L;
    const int F = std::clamp<int>(effectiveFilter, 1, 63);
    const int8_t* set = tables_ + std::size_t(kWaveUnfilteredSet) * kWaveSetBytes;

    switch (waveform)
    {
    case 3:
    {
        const int8_t* noise = set + kWaveNoise;
        // Keeps the whole window inside the noise so the kept samples never wrap.
        const int start = std::clamp<int>(noiseOffset, 0, kWaveNoiseLength - kSynthWaveBytes);
        if (F == 32)
        {
            std::memcpy(out, noise + start, kSynthWaveBytes);
            return;
        }
        ResoFilter f(F, reso);
        // Reso 0 at position 1 warms up for 1048576 / 6400 + 1 = 164 samples, capped at 1280.
        const int warmUp = std::min(1048576 / (f.d * f.c) + 1, 1280);
        for (int i = start - warmUp; i < start + kSynthWaveBytes; ++i)
        {
            // The warm-up may start before the noise: wrap round it, never read outside.
            const int idx = ((i % kWaveNoiseLength) + kWaveNoiseLength) % kWaveNoiseLength;
            const int8_t y = f.step(noise[idx]);
            if (i >= start)
                out[i - start] = y;
        }
        return;
    }
    case 2:
    {
        int8_t tmp[kWavePulseLength];
        // Filters the whole 128-byte pulse before decimating, so the cycle carries the filter's
        // settled response.
        filterWave(set + kWavePulses + (pulseNumber(pulseIndex) - 1) * kWavePulseLength, kWavePulseLength, F,
                   reso, tmp);
        for (int i = 0; i < n; ++i)
            out[i] = tmp[i * step];
        break;
    }
    case 4:
    {
        int8_t tmp[128];
        sampleWave(source, sourceLength, tmp);
        // filterWave reads each byte before writing it, so filtering tmp in place is allowed.
        filterWave(tmp, 128, F, reso, tmp);
        for (int i = 0; i < n; ++i)
        {
            // Each output averages step input bytes with rounding, so L = 3 averages 4 of the 128.
            int sum = 0;
            for (int j = 0; j < step; ++j)
                sum += tmp[i * step + j];
            out[i] = static_cast<int8_t>(sum >= 0 ? (sum + step / 2) / step : (sum - step / 2) / step);
        }
        break;
    }
    case 1:
        filterWave(set + kWaveSawtooths + waveCycleOffset(L), n, F, reso, out);
        break;
    default:
        filterWave(set + kWaveTriangles + waveCycleOffset(L), n, F, reso, out);
        break;
    }
    // Noise has already returned, so only single cycles are repeated here.
    repeatCycle(out, n);
}

} // namespace vx27
