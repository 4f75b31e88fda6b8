#include "engine/Replayer.h"

#include "song/PeriodTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vx27 {

namespace {

// ProTracker's half-sine for vibrato and tremolo.
constexpr std::array<uint8_t, 32> kVibratoTable = {
    0,   24,  49,  74,  97,  120, 141, 161, 180, 197, 212, 224, 235, 244, 250, 253,
    255, 253, 250, 244, 235, 224, 212, 197, 180, 161, 141, 120, 97,  74,  49,  24};

// Funk-repeat step per funk speed.
constexpr std::array<uint8_t, 16> kFunkTable = {
    0, 5, 6, 7, 8, 10, 11, 13, 16, 19, 22, 26, 32, 43, 64, 128};

constexpr int kSynthWaveWords = 320; // 640-byte synth wave memory
constexpr int kSynthWaveAreaBytes = 0x400;
constexpr int kFinetuneTableSize = 16 * kFinetuneRowLength;

int effectOf(uint16_t command) noexcept { return (command >> 8) & 15; }
int paramOf(uint16_t command) noexcept { return command & 0xFF; }

// First index 0..36 of a finetune row whose entry the period reaches (entry 36 is 0, so
// every period finds one).
int findPeriodIndex(const uint16_t* finetuneRowStart, uint32_t period) noexcept
{
    for (int i = 0; i < kFinetuneRowLength; ++i)
        if (period >= finetuneRowStart[i])
            return i;
    return kFinetuneRowLength - 1;
}

} // namespace

Replayer::Replayer()
{
    clearChannels();
    notePeriod.fill(428);
}

int32_t Replayer::paulaPeriod(uint32_t period) noexcept
{
    if (period == 0)
        return 65536;
    if (period <= 112)
        return 113;
    return static_cast<int32_t>(period);
}

int32_t Replayer::paulaVolume(int volume) noexcept
{
    return std::min(volume & 0x7F, 64);
}

PaulaVoice& Replayer::voice(int track) noexcept
{
    return paula->voices[static_cast<std::size_t>(track & 3)];
}

void Replayer::writePeriod(int track, uint32_t period) noexcept
{
    const int32_t p = paulaPeriod(period);
    shadowPeriod[static_cast<std::size_t>(track)] = p;
    voice(track).period = p;
}

void Replayer::writeVolume(int track, int volume) noexcept
{
    const int32_t v = paulaVolume(volume);
    shadowVolume[static_cast<std::size_t>(track)] = v;
    voice(track).volume = static_cast<uint16_t>(v);
}

void Replayer::clearChannels() noexcept
{
    for (int t = 0; t < kTrackCount; ++t)
    {
        ReplayerChannel& ch = channels[static_cast<std::size_t>(t)];
        ch = ReplayerChannel{};
        ch.dmaBit = static_cast<uint8_t>(1 << t);
        ch.index = t;
    }
}

int Replayer::songLength() const noexcept
{
    return std::clamp<int>(song->songLength, 1, kOrderCount);
}

int Replayer::clampedPattern(int orderEntry) const noexcept
{
    int p = orderEntry >= kPatternCapacity ? kPatternCapacity - 1 : orderEntry;
    if (p < 0 || p >= std::clamp<int32_t>(song->patternCount, 1, kPatternCapacity))
        p = 0;
    return p;
}

int Replayer::synthClock(int track) const noexcept
{
    const auto t = static_cast<std::size_t>(track);
    if (song == nullptr || synthOn[t] == 0)
        return 0;
    const int c = song->synths[synthSlot[t] % kSlotCount].ext.clock;
    return (c >= 1 && c <= 4) ? c : 0;
}

bool Replayer::frameClockedSynth(int track) const noexcept
{
    return synthClock(track) != 0;
}

// ---------------------------------------------------------------------------------------------
// Reset and the tick

void Replayer::reset(int startPosition, int startRow, int startPattern)
{
    clearChannels();
    delayRequest = delayCount = 0;
    breakRow = jumpFlag = loopFlag = 0;
    fineMask = 255;
    dmaMask = 0;
    stopped = 0;
    led = 0;
    pendingTempo = -1;
    speed = 6;
    tempo = 125;

    if (paula != nullptr)
        for (int t = 0; t < kTrackCount; ++t)
        {
            voice(t).dmaOn = 0;
            voice(t).volume = 0;
        }
    shadowPeriod.fill(0);
    shadowVolume.fill(0);

    row = static_cast<uint8_t>((startRow >= 0 && startRow < kRowsPerPattern) ? startRow : 0);
    const int length = song != nullptr ? songLength() : 1;
    position = static_cast<int16_t>((startPosition >= 0 && startPosition < length) ? startPosition : 0);
    if (startPattern >= 0 && startPattern < kPatternCapacity)
        pattern = static_cast<uint8_t>(startPattern);
    else
        pattern = static_cast<uint8_t>(song != nullptr ? clampedPattern(song->orders[static_cast<std::size_t>(position)]) : 0);

    playedPosition = position;
    playedPattern = pattern;
    playedRow = row;
    currentTick = speed - 1;
    queuedPattern = 255;
    newPattern = 1;

    for (int t = 0; t < kTrackCount; ++t)
    {
        synths[static_cast<std::size_t>(t)] = SynthVoice{};
        if (chip != nullptr)
        {
            const uint32_t at = ChipMemory::synthWave(t) & chip->mask;
            std::memset(chip->high.data() + at, 0, kSynthWaveAreaBytes);
            std::memset(chip->low.data() + at, 0, kSynthWaveAreaBytes);
        }
    }
    notePeriod.fill(428);
    framePos.fill(0.0);
    frameClocked.fill(0);
    synthOn.fill(0);
}

void Replayer::tick()
{
    if (stopped != 0 || !wired())
        return;
    catchUpSynths();
    if (pendingTempo != -1)
    {
        tempo = pendingTempo;
        pendingTempo = -1;
    }

    currentTick += 1;
    if (currentTick < speed)
    {
        for (int t = 0; t < kTrackCount; ++t)
            tickChannel(t);
        if (jumpFlag != 0)
            nextPosition();
        tickSynths();
        return;
    }

    currentTick = 0;
    if (delayCount != 0)
    {
        // A pattern-delay row: tick effects only, including the tick-0 E commands.
        for (int t = 0; t < kTrackCount; ++t)
            tickChannel(t);
    }
    else
    {
        if (newPattern != 0)
        {
            if (patternMode != 0 && queuedPattern < kPatternCapacity)
                pattern = queuedPattern;
            queuedPattern = 255;
            newPattern = 0;
            if (onPatternStart)
                onPatternStart(pattern);
        }
        playedPosition = position;
        playedPattern = pattern;
        playedRow = row;
        dmaMask = 0;
        for (int t = 0; t < kTrackCount; ++t)
        {
            playRowChannel(t);
            writeVolume(t, channels[static_cast<std::size_t>(t)].volume);
        }
        paula->restartDma(dmaMask);
        // The voices restarted from the sample start; their registers now take the loop, so
        // they play the sample once and then the loop, as on the Amiga.
        loadLoopRegisters();
    }

    advanceRow();
    tickSynths();
    tickSeconds = jamOnly != 0 ? 0.02 : 2.5 / (tempo < 1 ? 125 : tempo);
}

void Replayer::loadLoopRegisters() noexcept
{
    for (int t = 0; t < kTrackCount; ++t)
    {
        const ReplayerChannel& ch = channels[static_cast<std::size_t>(t)];
        PaulaVoice& v = voice(t);
        v.start = ch.loopStart == -1 ? kChipSilence : static_cast<uint32_t>(ch.loopStart);
        v.length = ch.loopLength;
    }
}

void Replayer::advanceRow()
{
    const uint8_t saved = row;
    row = static_cast<uint8_t>(row + 1);
    if (delayRequest != 0)
    {
        delayCount = delayRequest;
        delayRequest = 0;
    }
    if (delayCount != 0)
    {
        delayCount -= 1;
        if (delayCount != 0)
            row = saved;
    }
    if (loopFlag != 0)
    {
        row = breakRow;
        breakRow = 0;
        loopFlag = 0;
    }
    if (row >= kRowsPerPattern || jumpFlag != 0)
        nextPosition();
}

void Replayer::nextPosition()
{
    row = breakRow < kRowsPerPattern ? breakRow : 0;
    breakRow = 0;
    jumpFlag = 0;
    newPattern = 1;
    if (patternMode != 0)
        return;
    position = static_cast<int16_t>((position + 1) & 127);
    if (position >= songLength())
        position = 0;
    pattern = static_cast<uint8_t>(clampedPattern(song->orders[static_cast<std::size_t>(position)]));
}

// ---------------------------------------------------------------------------------------------
// Rows and notes

void Replayer::playRowChannel(int track)
{
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    if (ch.note == 0 && ch.command == 0)
        writePeriod(track, ch.period);

    const Cell& cell = *song->cellAt(pattern % kPatternCapacity, row % kRowsPerPattern, track);
    ch.note = cell.period;
    ch.command = static_cast<uint16_t>(((cell.effect & 15) << 8) | cell.param);
    if (cell.sample >= 1 && cell.sample <= kSlotCount)
        selectSample(track, cell.sample - 1);

    if ((ch.note & 0xFFF) == 0)
    {
        rowCommand(track);
        return;
    }
    const int effect = effectOf(ch.command);
    if ((ch.command & 0xFF0) == 0xE50)
    {
        ch.finetune = static_cast<uint8_t>(ch.command & 15);
        setPeriod(track);
    }
    else if (effect == 3 || effect == 5)
    {
        setTonePortaTarget(track);
        rowCommand(track);
    }
    else if (effect == 9)
    {
        // ProTracker runs 9xx here and again inside setPeriod; kept for compatibility.
        rowCommand(track);
        setPeriod(track);
    }
    else
    {
        setPeriod(track);
    }
}

void Replayer::selectSample(int track, int slot)
{
    if (slot < 0 || slot >= kSlotCount)
        return;
    const auto t = static_cast<std::size_t>(track);
    ReplayerChannel& ch = channels[t];
    const SampleHeader& h = song->headers[static_cast<std::size_t>(slot)];
    ch.slot = static_cast<uint8_t>(slot);
    synthOn[t] = song->synths[static_cast<std::size_t>(slot)].on != 0 ? 1 : 0;
    const int volume = std::min<int>(h.volume, 64);

    if (synthOn[t] != 0)
    {
        synthSlot[t] = static_cast<uint8_t>(slot);
        ch.start = ch.loopStart = ch.funkPointer = static_cast<int32_t>(ChipMemory::synthWave(track));
        ch.finetune = 0;
        ch.volume = static_cast<int8_t>(volume);
        ch.length = ch.loopLength = kSynthWaveWords;
        return;
    }

    ch.start = slot * kSlotBytes;
    ch.finetune = h.finetune & 15;
    ch.volume = static_cast<int8_t>(volume);
    // Header values are untrusted: each is limited to a slot's 65,535 words.
    const int64_t lengthWords = std::clamp<int64_t>(h.length, 0, kMaxSampleBytes) / 2;
    const int64_t loopWords = std::clamp<int64_t>(h.loopLength, 0, kMaxSampleBytes) / 2;
    const int64_t repeatWords = std::clamp<int64_t>(h.loopStart, 0, kMaxSampleBytes) / 2;
    int64_t length = lengthWords;
    if (repeatWords != 0)
    {
        length = std::min<int64_t>(repeatWords + loopWords, 65535);
        ch.loopStart = ch.funkPointer = ch.start + static_cast<int32_t>(2 * repeatWords);
    }
    else
    {
        ch.loopStart = ch.funkPointer = ch.start;
    }
    ch.length = static_cast<uint16_t>(length);
    ch.loopLength = static_cast<uint16_t>(loopWords);
    if (ch.length == 0)
    {
        // An empty sample plays one silent word: a length register of 0 would mean 65,536
        // words of whatever lies at the slot.
        ch.start = ch.loopStart = ch.funkPointer = static_cast<int32_t>(kChipSilence);
        ch.length = ch.loopLength = 1;
    }
}

void Replayer::setPeriod(int track)
{
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    const int i = findPeriodIndex(finetuneRow(0), ch.note & 0xFFFu);
    ch.period = finetuneRow(ch.finetune)[i];

    if ((ch.command & 0xFF0) != 0xED0)
    {
        PaulaVoice& v = voice(track);
        v.dmaOn = 0;
        if ((ch.waveControl & 0x04) == 0)
            ch.vibratoPos = 0;
        if ((ch.waveControl & 0x40) == 0)
            ch.tremoloPos = 0;
        v.length = ch.length;
        if (ch.start == -1)
        {
            v.start = kChipSilence;
            ch.loopStart = -1;
            v.length = 1;
            ch.loopLength = 1;
        }
        else
        {
            v.start = static_cast<uint32_t>(ch.start);
        }
        writePeriod(track, ch.period);
        dmaMask |= ch.dmaBit;
        noteStarted(track);
    }
    rowCommand(track);
}

void Replayer::restartChannel(int track)
{
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    PaulaVoice& v = voice(track);
    v.dmaOn = 0;
    if (ch.start == -1)
    {
        // No sample was ever selected: one silent word, as a note start gives. The channel's
        // length and loop length are still 0 then, which the voice would take as 65,536 words
        // and play on past the silent area into the synth waves.
        v.start = kChipSilence;
        v.length = 1;
        ch.loopStart = -1;
        ch.loopLength = 1;
    }
    else
    {
        v.start = static_cast<uint32_t>(ch.start);
        v.length = ch.length;
    }
    writePeriod(track, ch.period);
    paula->restartDma(ch.dmaBit);
    v.start = ch.loopStart == -1 ? kChipSilence : static_cast<uint32_t>(ch.loopStart);
    v.length = ch.loopLength;
    noteStarted(track);
}

void Replayer::noteStarted(int track)
{
    const auto t = static_cast<std::size_t>(track);
    ReplayerChannel& ch = channels[t];
    if (synthOn[t] != 0)
    {
        const int i = periodToNoteIndex(ch.period & 0xFFF);
        if (i >= 0)
        {
            const SynthIns& ins = song->synths[synthSlot[t] % kSlotCount];
            SynthVoice& sv = synths[t];
            notePeriod[t] = kPeriodTable[static_cast<std::size_t>(i)];
            sv.noteOn(ins, i + 25);
            frameClocked[t] = synthClock(track) != 0 ? 1 : 0;
            if (effectOf(ch.command) == 9)
            {
                sv.pulsePosition = static_cast<int16_t>(paramOf(ch.command) >> (5 - std::min<int>(sv.waveLength, 5)));
                sv.skipPulseCommand = 1;
            }
        }
    }
    if (onTrigger)
    {
        TrigEvent e;
        e.track = track;
        e.period = ch.period;
        e.slot = ch.slot;
        e.volume = static_cast<uint8_t>(std::clamp<int>(ch.volume, 0, 64));
        e.jam = jam != 0;
        onTrigger(e);
    }
}

void Replayer::trigger(int track, int period, int sample, int volume, int offset)
{
    if (!wired() || track < 0 || track >= kTrackCount)
        return;
    const auto t = static_cast<std::size_t>(track);
    ReplayerChannel& ch = channels[t];
    ch.note = static_cast<uint16_t>(period);
    ch.command = 0;
    if (sample >= 1 && sample <= kSlotCount)
        selectSample(track, sample - 1);
    if ((ch.note & 0xFFF) == 0)
        return;

    jam = 1; // from here on every step belongs to the jam note, the offset's row effect too
    if (offset > 0)
    {
        if (offset % 256 == 0 && offset <= 0xFF00)
        {
            // Exactly what a pattern 9xx does on a new note, second application included.
            ch.command = static_cast<uint16_t>(0x900 | (offset / 256));
            rowCommand(track);
        }
        else
        {
            const int64_t words = offset / 2;
            if (words < ch.length)
            {
                ch.length = static_cast<uint16_t>(ch.length - words);
                ch.start += offset & ~1;
            }
            else
            {
                ch.length = 1;
            }
        }
    }

    const uint8_t savedMask = dmaMask;
    dmaMask = 0;
    setPeriod(track);
    if (volume >= 0)
        ch.volume = static_cast<int8_t>(std::min(volume, 64));
    writeVolume(track, ch.volume);
    paula->restartDma(dmaMask);
    loadLoopRegisters();
    dmaMask = savedMask;
    jam = 0;

    if (synthOn[t] != 0)
    {
        synthFrame(track);
        const int clock = synthClock(track);
        if (clock != 0)
        {
            frameClocked[t] = 0;
            framesPerTick[t] = clock * 50 * tickSeconds;
            framePos[t] = framesPerTick[t] * tickPhase + 1;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Row effects

void Replayer::rowCommand(int track)
{
    // ProTracker steps the funk repeat on the row tick as on every other tick: a loop set
    // inverting by EFx keeps going on the rows after it, not only on their in-between ticks.
    // (A new note with 9xx runs this twice, and so steps it twice, as ProTracker does.) Jam
    // notes leave it alone: they are not pattern rows.
    if (jam == 0)
        funkRepeat(track);
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    const int param = paramOf(ch.command);
    switch (effectOf(ch.command))
    {
    case 0x9:
        sampleOffset(track);
        break;
    case 0xB:
        if (patternMode == 0)
            position = static_cast<int16_t>(param - 1);
        breakRow = 0;
        jumpFlag = 1;
        break;
    case 0xC:
        ch.volume = static_cast<int8_t>(std::min(param, 64));
        break;
    case 0xD:
    {
        const int target = (param >> 4) * 10 + (param & 15);
        breakRow = static_cast<uint8_t>(target > 63 ? 0 : target);
        jumpFlag = 1;
        break;
    }
    case 0xE:
        extendedCommand(track);
        break;
    case 0xF:
        if (param == 0)
            stopped = 1;
        else if (param < 32)
        {
            speed = param;
            currentTick = 0;
        }
        else
        {
            pendingTempo = param; // takes effect at the start of the next tick
        }
        break;
    default: // 0-8, A
        writePeriod(track, ch.period);
        break;
    }
}

void Replayer::sampleOffset(int track)
{
    const auto t = static_cast<std::size_t>(track);
    ReplayerChannel& ch = channels[t];
    const int param = paramOf(ch.command);
    if (synthOn[t] != 0)
    {
        SynthVoice& sv = synths[t];
        sv.pulsePosition = static_cast<int16_t>(param >> (5 - std::min<int>(sv.waveLength, 5)));
        sv.skipPulseCommand = 1;
        return;
    }
    if (param != 0)
        ch.offsetMemory = static_cast<uint8_t>(param);
    const int o = ch.offsetMemory;
    if (o * 128 < ch.length)
    {
        ch.length = static_cast<uint16_t>(ch.length - o * 128);
        ch.start += o * 256;
    }
    else
    {
        ch.length = 1;
    }
}

void Replayer::setTonePortaTarget(int track)
{
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    const uint16_t* ft = finetuneRow(ch.finetune);
    int i = findPeriodIndex(ft, ch.note & 0xFFFu);
    // ProTracker aims one index lower (a higher period) on negative finetunes; kept.
    if ((ch.finetune & 8) != 0 && i > 0)
        i -= 1;
    ch.portaTarget = ft[i];
    ch.portaDown = 0;
    if (ch.portaTarget == ch.period)
        ch.portaTarget = 0;
    else if (ch.portaTarget < ch.period)
        ch.portaDown = 1;
}

// ---------------------------------------------------------------------------------------------
// Tick effects

void Replayer::tickChannel(int track)
{
    tickCommand(track);
    const ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    if (effectOf(ch.command) != 7)
        writeVolume(track, ch.volume);
}

void Replayer::tickCommand(int track)
{
    funkRepeat(track);
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    if ((ch.command & 0xFFF) == 0)
        return;
    const int param = paramOf(ch.command);
    switch (effectOf(ch.command))
    {
    case 0x0:
        arpeggio(track);
        break;
    case 0x1:
        portaUp(track);
        break;
    case 0x2:
        portaDown(track);
        break;
    case 0x3:
        if (param != 0)
        {
            ch.portaSpeed = static_cast<uint8_t>(param);
            ch.command &= 0xFF00;
        }
        tonePorta(track);
        break;
    case 0x4:
        if ((param & 15) != 0)
            ch.vibratoCmd = static_cast<uint8_t>((ch.vibratoCmd & 0xF0) | (param & 15));
        if ((param & 0xF0) != 0)
            ch.vibratoCmd = static_cast<uint8_t>((ch.vibratoCmd & 0x0F) | (param & 0xF0));
        vibrato(track);
        break;
    case 0x5:
        tonePorta(track);
        volumeSlide(track);
        break;
    case 0x6:
        vibrato(track);
        volumeSlide(track);
        break;
    case 0x7:
        writePeriod(track, ch.period);
        if ((param & 15) != 0)
            ch.tremoloCmd = static_cast<uint8_t>((ch.tremoloCmd & 0xF0) | (param & 15));
        if ((param & 0xF0) != 0)
            ch.tremoloCmd = static_cast<uint8_t>((ch.tremoloCmd & 0x0F) | (param & 0xF0));
        tremolo(track);
        break;
    case 0xA:
        writePeriod(track, ch.period);
        volumeSlide(track);
        break;
    case 0xE:
        extendedCommand(track);
        break;
    default: // 8, 9, B, C, D, F
        writePeriod(track, ch.period);
        break;
    }
}

void Replayer::arpeggio(int track)
{
    const ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    const int step = currentTick % 3;
    if (step == 0)
    {
        writePeriod(track, ch.period);
        return;
    }
    const int param = paramOf(ch.command);
    const int semitones = step == 1 ? (param >> 4) : (param & 15);
    const int rowBase = (ch.finetune & 15) * kFinetuneRowLength;
    const int i = findPeriodIndex(finetuneRow(ch.finetune), ch.period);
    // ProTracker reads on into the next finetune row; the read stops at the table's end.
    const int at = std::min(rowBase + i + semitones, kFinetuneTableSize - 1);
    writePeriod(track, kFinetuneTable[static_cast<std::size_t>(at)]);
}

void Replayer::portaUp(int track)
{
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    ch.period = static_cast<uint16_t>(ch.period - (paramOf(ch.command) & fineMask));
    fineMask = 255;
    // Only the low 12 bits are tested, as in ProTracker: a slide past 0 wraps.
    if ((ch.period & 0xFFF) <= 112)
        ch.period = static_cast<uint16_t>((ch.period & 0xF000) | 113);
    writePeriod(track, ch.period & 0xFFFu);
}

void Replayer::portaDown(int track)
{
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    ch.period = static_cast<uint16_t>(ch.period + (paramOf(ch.command) & fineMask));
    fineMask = 255;
    if ((ch.period & 0xFFF) > 856)
        ch.period = static_cast<uint16_t>((ch.period & 0xF000) | 856);
    writePeriod(track, ch.period & 0xFFFu);
}

void Replayer::tonePorta(int track)
{
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    if (ch.portaTarget == 0)
        return;
    bool reached = false;
    if (ch.portaDown == 0)
    {
        const int p = ch.period + ch.portaSpeed;
        ch.period = static_cast<uint16_t>(p);
        reached = p >= ch.portaTarget;
    }
    else
    {
        const int p = ch.period - ch.portaSpeed;
        ch.period = static_cast<uint16_t>(p);
        reached = p <= ch.portaTarget;
    }
    if (reached)
    {
        ch.period = ch.portaTarget;
        ch.portaTarget = 0;
    }
    if ((ch.glissFunk & 15) == 0)
    {
        writePeriod(track, ch.period);
    }
    else
    {
        const uint16_t* ft = finetuneRow(ch.finetune);
        writePeriod(track, ft[findPeriodIndex(ft, ch.period)]);
    }
}

void Replayer::vibrato(int track)
{
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    const int p = (ch.vibratoPos >> 2) & 31;
    int value = 255;
    switch (ch.waveControl & 3)
    {
    case 0: value = kVibratoTable[static_cast<std::size_t>(p)]; break;
    case 1: value = ch.vibratoPos < 128 ? p * 8 : 255 - p * 8; break;
    default: break;
    }
    const int delta = ((ch.vibratoCmd & 15) * value) >> 7;
    const uint16_t out = static_cast<uint16_t>(ch.vibratoPos < 128 ? ch.period + delta : ch.period - delta);
    writePeriod(track, out);
    ch.vibratoPos = static_cast<uint8_t>(ch.vibratoPos + (ch.vibratoCmd >> 4) * 4);
}

void Replayer::tremolo(int track)
{
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    const int p = (ch.tremoloPos >> 2) & 31;
    int value = 255;
    switch ((ch.waveControl >> 4) & 3)
    {
    case 0: value = kVibratoTable[static_cast<std::size_t>(p)]; break;
    // ProTracker's tremolo ramp follows the vibrato position; kept.
    case 1: value = ch.vibratoPos < 128 ? p * 8 : 255 - p * 8; break;
    default: break;
    }
    const int delta = ((ch.tremoloCmd & 15) * value) >> 6;
    const int v = ch.tremoloPos >= 128 ? std::max(ch.volume - delta, 0) : std::min(ch.volume + delta, 64);
    writeVolume(track, v);
    ch.tremoloPos = static_cast<uint8_t>(ch.tremoloPos + (ch.tremoloCmd >> 4) * 4);
}

void Replayer::volumeSlide(int track)
{
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    const int param = paramOf(ch.command);
    if ((param >> 4) != 0)
        ch.volume = static_cast<int8_t>(std::min(ch.volume + (param >> 4), 64));
    else
        ch.volume = static_cast<int8_t>(std::max(ch.volume - (param & 15), 0));
}

void Replayer::extendedCommand(int track)
{
    ReplayerChannel& ch = channels[static_cast<std::size_t>(track)];
    const int x = ch.command & 15;
    const int t = currentTick;
    switch ((ch.command >> 4) & 15)
    {
    case 0x0:
        if (t == 0)
            led = (x & 1) == 0 ? 1 : 0;
        break;
    case 0x1:
        if (t == 0)
        {
            fineMask = 15;
            portaUp(track);
        }
        break;
    case 0x2:
        if (t == 0)
        {
            fineMask = 15;
            portaDown(track);
        }
        break;
    case 0x3:
        ch.glissFunk = static_cast<uint8_t>((ch.glissFunk & 0xF0) | x);
        break;
    case 0x4:
        ch.waveControl = static_cast<uint8_t>((ch.waveControl & 0xF0) | x);
        break;
    case 0x5:
        ch.finetune = static_cast<uint8_t>(x);
        break;
    case 0x6:
        if (t != 0)
            break;
        if (x == 0)
        {
            ch.loopRow = row;
            break;
        }
        if (ch.loopCount != 0)
        {
            ch.loopCount -= 1;
            if (ch.loopCount == 0)
                break; // the loop has ended
        }
        else
        {
            ch.loopCount = static_cast<uint8_t>(x);
        }
        breakRow = ch.loopRow;
        loopFlag = 1;
        break;
    case 0x7:
        ch.waveControl = static_cast<uint8_t>((ch.waveControl & 0x0F) | (x << 4));
        break;
    case 0x8:
        break;
    case 0x9:
        if (x == 0)
            break;
        if (t == 0 && (ch.note & 0xFFF) != 0)
            break; // the note has just started
        if (t % x == 0)
            restartChannel(track);
        break;
    case 0xA:
        if (t == 0)
            ch.volume = static_cast<int8_t>(std::min(ch.volume + x, 64));
        break;
    case 0xB:
        if (t == 0)
            ch.volume = static_cast<int8_t>(std::max(ch.volume - x, 0));
        break;
    case 0xC:
        if (t == x)
        {
            ch.volume = 0;
            if (onNoteCut)
                onNoteCut(track, x);
        }
        break;
    case 0xD:
        if (t == x && (ch.note & 0xFFF) != 0)
            restartChannel(track);
        break;
    case 0xE:
        if (t == 0 && delayCount == 0)
            delayRequest = static_cast<uint8_t>(x + 1);
        break;
    case 0xF:
        if (t == 0)
        {
            ch.glissFunk = static_cast<uint8_t>((ch.glissFunk & 0x0F) | (x << 4));
            if (x != 0)
                funkRepeat(track);
        }
        break;
    default:
        break;
    }
}

void Replayer::funkRepeat(int track)
{
    const auto t = static_cast<std::size_t>(track);
    ReplayerChannel& ch = channels[t];
    const int s = ch.glissFunk >> 4;
    if (s == 0 || synthOn[t] != 0)
        return;
    ch.funkAccumulator = static_cast<uint8_t>(ch.funkAccumulator + kFunkTable[static_cast<std::size_t>(s)]);
    if ((ch.funkAccumulator & 0x80) == 0)
        return;
    ch.funkAccumulator = 0;
    if (ch.loopStart == -1 || ch.funkPointer == -1)
        return;
    ch.funkPointer += 1;
    if (ch.funkPointer >= ch.loopStart + 2 * static_cast<int32_t>(ch.loopLength))
        ch.funkPointer = ch.loopStart;
    // Masked like every other chip access, so no pointer leaves chip memory. The engine's own
    // areas above the song's slots (the silence every idle voice plays, the synth waves) are
    // never inverted: an empty sample's loop points at the silence.
    const uint32_t at = static_cast<uint32_t>(ch.funkPointer) & chip->mask;
    if (at >= kChipSilence)
        return;
    chip->high[at] = static_cast<int8_t>(~chip->high[at]);
    chip->low[at] = static_cast<uint8_t>(-chip->low[at]);
    chipChanged = 1;
}

// ---------------------------------------------------------------------------------------------
// Synth clocking

void Replayer::setTiming(double seconds)
{
    tickSeconds = seconds;
    for (int t = 0; t < kTrackCount; ++t)
        framesPerTick[static_cast<std::size_t>(t)] = synthClock(t) * 50 * seconds;
}

void Replayer::catchUpSynths()
{
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        if (!frameClockedSynth(t) || synths[i].active == 0)
            continue;
        while (framePos[i] < framesPerTick[i])
        {
            synthFrame(t);
            framePos[i] += 1;
        }
        framePos[i] -= framesPerTick[i];
    }
}

void Replayer::runSynthFrames(double phase)
{
    if (!wired())
        return;
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        if (!frameClockedSynth(t) || synths[i].active == 0)
            continue;
        while (framePos[i] < framesPerTick[i] && framePos[i] <= framesPerTick[i] * phase + 1e-9)
        {
            synthFrame(t);
            framePos[i] += 1;
        }
    }
}

void Replayer::tickSynths()
{
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        if (synthOn[i] == 0 || synths[i].active == 0)
            continue;
        if (!frameClockedSynth(t))
        {
            synthFrame(t);
        }
        else if (frameClocked[i] != 0)
        {
            frameClocked[i] = 0;
            synthFrame(t);
            framePos[i] = 1;
        }
        else
        {
            // The tick wrote the channel's own period and volume; put the synth's back.
            SynthVoice& sv = synths[i];
            sv.noteVolume = static_cast<int16_t>(std::clamp<int>(channels[i].volume, 0, 64));
            sv.volume = static_cast<int16_t>(sv.outputVolume(song->synths[synthSlot[i] % kSlotCount]));
            applySynthOutput(t);
        }
    }
}

void Replayer::synthFrame(int track)
{
    const auto t = static_cast<std::size_t>(track);
    ReplayerChannel& ch = channels[t];
    const int slot = synthSlot[t] % kSlotCount;
    const SynthIns& ins = song->synths[static_cast<std::size_t>(slot)];
    SynthVoice& sv = synths[t];

    sv.noteVolume = static_cast<int16_t>(std::clamp<int>(ch.volume, 0, 64));
    int frameSpeed = speed;
    if (sv.extOn != 0)
    {
        if (sv.captureVelocity != 0)
        {
            sv.captureVelocity = 0;
            const int hv = song->headers[static_cast<std::size_t>(slot)].volume;
            sv.velocity = static_cast<uint8_t>(
                hv < 1 ? 127 : std::clamp((std::clamp<int>(ch.volume, 0, 64) * 127 + hv / 2) / hv, 0, 127));
        }
        sv.wheelValue = wheel[t];
        if (frameClockedSynth(track))
            frameSpeed = std::max(1, static_cast<int>(std::lround(speed * framesPerTick[t])));
    }
    bool nextNote = false;
    if (jamOnly == 0)
    {
        const int nextRow = row < kRowsPerPattern ? row : 0;
        nextNote = song->cellAt(pattern % kPatternCapacity, nextRow, track)->sample != 0;
    }
    sv.frame(ins, nextNote, frameSpeed);
    if (sv.silenced != 0)
    {
        ch.volume = static_cast<int8_t>(std::clamp<int>(sv.noteVolume, 0, 64));
        shadowVolume[t] = ch.volume;
    }
    applySynthOutput(track);
    if (seeking == 0 && sv.waveChanged())
        renderSynthWave(track);
}

void Replayer::applySynthOutput(int track)
{
    const auto t = static_cast<std::size_t>(track);
    const ReplayerChannel& ch = channels[t];
    const SynthVoice& sv = synths[t];
    const double p = (ch.note & 0xFFF) != 0 ? (ch.note & 0xFFF) : ch.period;
    const double n = notePeriod[t] != 0 ? notePeriod[t] : 428;
    const double scaled = std::round(p * sv.period / n);
    const auto period = static_cast<uint32_t>(std::clamp(scaled, 1.0, 65535.0));
    writePeriod(track, period);
    writeVolume(track, std::clamp<int>(sv.volume, 0, 64));
}

void Replayer::renderSynthWave(int track)
{
    if (!wired())
        return;
    const auto t = static_cast<std::size_t>(track);
    const SynthIns& ins = song->synths[synthSlot[t] % kSlotCount];
    const int8_t* source = nullptr;
    int32_t sourceLength = 0;
    const int ws = ins.ext.waveSource;
    if (ws >= 1 && ws <= kSlotCount)
    {
        const int64_t length = song->headers[static_cast<std::size_t>(ws - 1)].length;
        sourceLength = static_cast<int32_t>(std::clamp<int64_t>(length, 0, kSlotBytes));
        source = chip->high.data() + (static_cast<uint32_t>(ws - 1) * kSlotBytes & chip->mask);
    }
    const uint32_t at = ChipMemory::synthWave(track) & chip->mask;
    synths[t].renderWave(chip->high.data() + at, source, sourceLength);
}

} // namespace vx27
