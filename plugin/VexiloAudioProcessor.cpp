#include "plugin/VexiloAudioProcessor.h"

#include "plugin/HostFiles.h"
#include "plugin/Parameters.h"
#include "plugin/PluginIdentity.h"
#include "plugin/StateChunk.h"
#include "plugin/SystemClipboard.h"
#include "plugin/TestHooks.h"
#include "plugin/VexiloAudioProcessorEditor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

constexpr int kMinimumBlock = 32;             // prepare never gives the engine less
constexpr std::size_t kMidiInCapacity = 1024; // host events kept per block; the rest are ignored
constexpr int kScratchChannels = 8;           // stand-ins for the four buses' left and right
// The engine's MIDI of one host block: up to its list's capacity per render call, and a block
// that the host's loop splits renders in two calls. A three-byte event takes 9 bytes in a
// juce::MidiBuffer (its position, its size, its bytes). At least the 65,536 bytes asked for.
constexpr int kMidiOutReserveBytes = std::max(65536, static_cast<int>(2 * vx27::kMidiOutCapacity * 9));
constexpr std::size_t kPanelLineLimit = 512;  // above this the whole queue goes

} // namespace

juce::AudioProcessor::BusesProperties VexiloAudioProcessor::declareBuses()
{
    const auto stereo = juce::AudioChannelSet::stereo();
    return BusesProperties()
        .withOutput("Main", stereo, true)
        .withOutput("Out 2", stereo, false)
        .withOutput("Out 3", stereo, false)
        .withOutput("Out 4", stereo, false);
}

VexiloAudioProcessor::VexiloAudioProcessor()
    : juce::AudioProcessor(declareBuses()),
      parameters(*this, nullptr, juce::Identifier("Vexilo27"), vx27::createParameterLayout())
{
    // Usable before the host prepares: 48,000 Hz, blocks of 512.
    engine = vx27::createEngine();
    engine->prepare(48000, 512);
    document.messageRing = &engine->rings.messages;
    document.returnRing = &engine->rings.returns;
    document.eventRing = &engine->rings.events;
    document.writeClipboard = vx27::setSystemClipboardText;
    document.readClipboard = vx27::getSystemClipboardText;

    bindRawParameters();
    applyParametersToEngine(engine->settings);
    setLatencySamples(vx27::kLatencySamples);

    settingsFile = vx27::openSettingsFile();
    hostLog = vx27::openHostLog();
    log("[ENGINE] /Vexilo27/Meta/Version = " + juce::String(vx27::kEngineVersion)
        + " (as expected)" + "; latency " + juce::String(vx27::kLatencySamples) + "; "
        + juce::String(getParameters().size()) + " parameters");

    vx27test::registerProcessor(this);
    // Last, so a timer tick never meets a half-built processor.
    startTimer(vx27::kProcessorTimerMs);
}

VexiloAudioProcessor::~VexiloAudioProcessor()
{
    stopTimer();
    vx27test::unregisterProcessor(this);
    hostLog.reset();
    settingsFile.reset();
    juce::MidiBuffer().swapWith(midiOut);
    scratchBuffer = juce::AudioBuffer<float>();
    std::vector<vx27::MidiEvent>().swap(midiIn);
    // The engine frees the buffers still queued in its rings and its batch. The document keeps
    // pointers to those rings but never uses them again.
    engine.reset();
    // The rest goes in reverse declaration order: parameters, panelLines, document, lock.
}

const juce::String VexiloAudioProcessor::getName() const
{
    return JucePlugin_Name;
}

void VexiloAudioProcessor::bindRawParameters()
{
    auto bind = [this](const juce::String& id) {
        auto* raw = parameters.getRawParameterValue(id);
        if (raw == nullptr)
            throw std::logic_error("no parameter " + id.toStdString());
        return raw;
    };
    rawModel = bind(vx27::parameterId("Board/Model"));
    rawLed = bind(vx27::parameterId("Board/LED"));
    rawClock = bind(vx27::parameterId("Board/Clock"));
    rawStereo = bind(vx27::parameterId("Board/Stereo"));
    rawVoicing = bind(vx27::parameterId("Board/Voicing"));
    rawPaulaBits = bind(vx27::parameterId("Board/Paula_Bits"));
    rawSyncMode = bind(vx27::parameterId("Sync/Mode"));
    rawLpb = bind(vx27::parameterId("Sync/LPB"));
    rawStartBar = bind(vx27::parameterId("Sync/Start_Bar"));
    rawPatternChannel = bind(vx27::parameterId("Sync/Pattern_Channel"));
    rawC2Note = bind(vx27::parameterId("MIDI/C2_Note"));
    rawBendRange = bind(vx27::parameterId("MIDI/Bend_Range"));
    rawVolumeCc = bind(vx27::parameterId("MIDI/Volume_CC"));
    for (int i = 0; i < 4; ++i)
    {
        const auto n = static_cast<size_t>(i);
        rawRoute[n] = bind(vx27::trackParameterId(i, "Route"));
        rawOutMode[n] = bind(vx27::trackParameterId(i, "Out_Mode"));
        rawMidiChannel[n] = bind(vx27::trackParameterId(i, "MIDI_Channel"));
        rawMute[n] = bind(vx27::trackParameterId(i, "Mute"));
        rawSolo[n] = bind(vx27::trackParameterId(i, "Solo"));
        rawPanMode[n] = bind(vx27::busParameterId(i, "Pan_Mode"));
    }
}

void VexiloAudioProcessor::applyParametersToEngine(vx27::EngineSettings& s) const noexcept
{
    using vx27::clampedRaw;
    using vx27::flagRaw;
    using vx27::roundedRaw;

    s.model = clampedRaw(*rawModel, 0, 2);
    s.ledMode = clampedRaw(*rawLed, 0, 2);
    s.ntsc = flagRaw(*rawClock);
    s.stereoMode = clampedRaw(*rawStereo, 0, 1);
    s.voicing = clampedRaw(*rawVoicing, 0, 1);
    s.paula14Bit = flagRaw(*rawPaulaBits);

    // The parameter lists SONG, PATTERN, FREE; the engine counts FREE as 0.
    switch (roundedRaw(*rawSyncMode))
    {
        case 0: s.syncMode = vx27::kSyncSong; break;
        case 1: s.syncMode = vx27::kSyncPattern; break;
        default: s.syncMode = vx27::kSyncFree; break;
    }
    s.linesPerBeat = clampedRaw(*rawLpb, 1, 16);
    s.startBar = clampedRaw(*rawStartBar, 1, 999);
    s.patternChannel = static_cast<uint8_t>(clampedRaw(*rawPatternChannel, 1, 16) - 1);

    for (size_t t = 0; t < 4; ++t)
    {
        s.route[t] = static_cast<uint8_t>(clampedRaw(*rawRoute[t], 0, 15));
        s.outMode[t] = clampedRaw(*rawOutMode[t], 0, 2);
        s.midiChannel[t] = static_cast<uint8_t>(clampedRaw(*rawMidiChannel[t], 1, 16) - 1);
        s.mute[t] = flagRaw(*rawMute[t]);
        s.solo[t] = flagRaw(*rawSolo[t]);
        s.panMode[t] = clampedRaw(*rawPanMode[t], 0, 1);
    }

    s.c2Note = clampedRaw(*rawC2Note, 0, 127);
    s.bendRange = clampedRaw(*rawBendRange, 1, 24);
    s.volumeCc = clampedRaw(*rawVolumeCc, 0, 128);
}

std::atomic<float>* VexiloAudioProcessor::rawParameter(const juce::String& id) const
{
    return parameters.getRawParameterValue(id);
}

bool VexiloAudioProcessor::isNtscClock() const noexcept
{
    return vx27::roundedRaw(*rawClock) == 1;
}

bool VexiloAudioProcessor::isPaula14Bit() const noexcept
{
    return vx27::roundedRaw(*rawPaulaBits) == 1;
}

void VexiloAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const juce::ScopedLock resetting(engineResetLock);
    const int blockSize = std::max(kMinimumBlock, maximumExpectedSamplesPerBlock);
    applyParametersToEngine(engine->settings);
    // A rate that is not a usable number reaches the engine as 0, which keeps its default.
    const bool rateUsable = std::isfinite(sampleRate) && sampleRate >= 1.0;
    const auto engineRate = rateUsable ? static_cast<int32_t>(std::min(sampleRate, double(vx27::kMaxRate))) : 0;
    engine->prepare(engineRate, blockSize);
    cachedModel = engine->settings.model;
    cachedNtsc = engine->settings.ntsc != 0 ? 1 : 0;
    cachedVoicing = engine->settings.voicing;
    preparedBlockSize = blockSize;
    preparedSampleRate = sampleRate;
    setLatencySamples(vx27::kLatencySamples);
    midiIn.clear();
    if (midiIn.capacity() < kMidiInCapacity)
        midiIn.reserve(kMidiInCapacity);
    if (scratchBuffer.getNumChannels() != kScratchChannels || scratchBuffer.getNumSamples() != blockSize)
    {
        scratchBuffer.setSize(kScratchChannels, blockSize);
        scratchBuffer.clear();
    }
    midiOut.ensureSize(kMidiOutReserveBytes);
}

void VexiloAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    processHostBlock(buffer, midi, false);
}

void VexiloAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    processHostBlock(buffer, midi, true);
}

void VexiloAudioProcessor::processHostBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassed)
{
    const juce::ScopedNoDenormals noDenormals; // restored on every path out
    const int n = buffer.getNumSamples();
    if (n <= 0 || preparedBlockSize <= 0)
        return; // not prepared: the block and its MIDI stay as the host gave them

    buffer.clear();
    vx27::Engine& e = *engine;
    applyParametersToEngine(e.settings);
    const int ntsc = e.settings.ntsc != 0 ? 1 : 0;
    if (e.settings.model != cachedModel || ntsc != cachedNtsc || e.settings.voicing != cachedVoicing)
    {
        e.updateModel();
        cachedModel = e.settings.model;
        cachedNtsc = ntsc;
        cachedVoicing = e.settings.voicing;
    }
    e.setBypassed(bypassed);

    // Transport. Values the host leaves out, or gives as non-finite numbers, keep the last ones.
    vx27::HostTransport transport;
    transport.hasPosition = 0;
    transport.playing = 0;
    bool looping = false;
    double loopStart = 0.0, loopEnd = 0.0;
    if (auto* head = getPlayHead())
    {
        if (const auto position = head->getPosition())
        {
            if (const auto bpm = position->getBpm(); bpm && *bpm > 0.0 && std::isfinite(*bpm))
                hostBpm = *bpm;
            if (const auto ppq = position->getPpqPosition(); ppq && std::isfinite(*ppq))
            {
                lastPpq = *ppq;
                transport.hasPosition = 1;
            }
            transport.playing = position->getIsPlaying() ? 1 : 0;
            looping = position->getIsLooping();
            if (const auto loop = position->getLoopPoints())
            {
                loopStart = loop->ppqStart;
                loopEnd = loop->ppqEnd;
            }
        }
    }
    hostPpq.store(lastPpq, std::memory_order_relaxed);
    transport.bpm = hostBpm;
    transport.ppq = lastPpq;
    blockTransport = transport;
    // A rate given as 0 (or nonsense) to prepare: positions then stand still within the block.
    beatsPerSample = preparedSampleRate > 0.0 && std::isfinite(preparedSampleRate)
        ? hostBpm / 60.0 / preparedSampleRate : 0.0;

    // Incoming MIDI: notes and the modulation wheel, up to the capacity reserved by prepare.
    midiIn.clear();
    for (const auto meta : midi)
    {
        if (midiIn.size() >= midiIn.capacity())
            break;
        if (meta.numBytes < 3)
            continue;
        const auto* bytes = meta.data;
        const int kind = bytes[0] & 0xF0;
        if (kind != 0x90 && kind != 0x80 && !(kind == 0xB0 && bytes[1] == 1))
            continue;
        vx27::MidiEvent event;
        // Hosts do send events at or past the block's end; they play at its last sample rather
        // than not at all (a lost note-off would hang the note).
        event.offset = std::min(meta.samplePosition, n - 1);
        event.status = bytes[0];
        event.data1 = bytes[1];
        event.data2 = bytes[2];
        midiIn.push_back(event);
    }
    nextMidiIn = 0;

    // Output pointers: a bus that is missing or not stereo gets none (scratch in renderSegment).
    blockOutputs.fill(nullptr);
    int firstChannel = 0;
    for (int bus = 0; bus < vx27::kOutputBusCount; ++bus)
    {
        const int channels = bus < getBusCount(false) ? getChannelCountOfBus(false, bus) : 0;
        if (channels >= 2 && firstChannel + 1 < buffer.getNumChannels())
        {
            blockOutputs[static_cast<std::size_t>(2 * bus)] = buffer.getWritePointer(firstChannel);
            blockOutputs[static_cast<std::size_t>(2 * bus + 1)] = buffer.getWritePointer(firstChannel + 1);
        }
        firstChannel += channels;
    }

    // Where the host's loop wraps inside this block, the rest starts again at the loop start.
    int split = n;
    if (transport.hasPosition != 0 && transport.playing != 0 && looping && loopEnd > loopStart
        && loopEnd > lastPpq && beatsPerSample > 0.0)
    {
        const double k = std::round((loopEnd - lastPpq) / beatsPerSample); // halves away from zero
        if (k > 0.0 && k < static_cast<double>(n))
            split = static_cast<int>(k);
    }

    midiOut.clear();
    renderSegment(0, split, lastPpq);
    if (split < n)
        renderSegment(split, n - split, loopStart);
    if (bypassed)
        buffer.clear();

    // Incoming MIDI is not passed through: the host gets exactly the engine's events.
    midi.clear();
    for (const auto meta : midiOut)
        if (meta.samplePosition >= 0)
            midi.addEvent(meta.data, meta.numBytes, meta.samplePosition);
}

void VexiloAudioProcessor::renderSegment(int first, int count, double ppq) noexcept
{
    if (count <= 0)
        return;
    vx27::Engine& e = *engine;
    const int pieceLength = scratchBuffer.getNumSamples();
    if (pieceLength <= 0)
        return;
    for (int offset = 0; offset < count; offset += pieceLength)
    {
        const int start = first + offset;
        const int length = std::min(pieceLength, count - offset);

        vx27::HostTransport piece = blockTransport;
        piece.ppq = blockTransport.hasPosition != 0 ? ppq + offset * beatsPerSample : ppq;

        vx27::EngineBuses buses;
        for (int ch = 0; ch < kScratchChannels; ++ch)
        {
            float* out = blockOutputs[static_cast<std::size_t>(ch)];
            out = out != nullptr ? out + start : scratchBuffer.getWritePointer(ch);
            const auto bus = static_cast<std::size_t>(ch / 2);
            (ch % 2 == 0 ? buses.left[bus] : buses.right[bus]) = out;
        }

        // This piece's events, rebased to the piece; late events from an earlier piece play at 0.
        const std::size_t firstEvent = nextMidiIn;
        while (nextMidiIn < midiIn.size() && midiIn[nextMidiIn].offset < start + length)
        {
            auto& event = midiIn[nextMidiIn++];
            event.offset = std::max(0, event.offset - start);
        }
        const int eventCount = static_cast<int>(nextMidiIn - firstEvent);

        e.process(piece, length, buses, eventCount > 0 ? midiIn.data() + firstEvent : nullptr, eventCount);

        for (const vx27::MidiEvent& event : e.midiOut)
        {
            const juce::uint8 bytes[3] = {event.status, event.data1, event.data2};
            midiOut.addEvent(bytes, 3, start + event.offset);
        }
    }
}

bool VexiloAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    if (!layouts.inputBuses.isEmpty() && !layouts.inputBuses.getReference(0).isDisabled())
        return false;
    if (layouts.outputBuses.isEmpty()
        || layouts.outputBuses.getReference(0) != juce::AudioChannelSet::stereo())
        return false;
    for (int i = 1; i < layouts.outputBuses.size(); ++i)
    {
        const auto& bus = layouts.outputBuses.getReference(i);
        if (!bus.isDisabled() && bus != juce::AudioChannelSet::stereo())
            return false;
    }
    return true;
}

juce::AudioProcessorEditor* VexiloAudioProcessor::createEditor()
{
    return new VexiloAudioProcessorEditor(*this);
}

bool VexiloAudioProcessor::hasEditor() const
{
    return true;
}

void VexiloAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    vx27::StateChunkAccess access;
    access.parameters = &parameters;
    access.log = [this](const juce::String& line) { log(line); };
    // Read without a lock: the audio thread may move it, and a value one block old will do.
    access.patternSelected = [this] {
        return std::atomic_ref<int32_t>(engine->savedPattern).load(std::memory_order_relaxed);
    };
    access.writeSongImage = [this] {
        const juce::ScopedLock lock(documentLock);
        return document.song.writeImage();
    };
    vx27::saveStateChunk(access, destData);
}

void VexiloAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    vx27::StateChunkAccess access;
    access.parameters = &parameters;
    access.log = [this](const juce::String& line) { log(line); };
    access.loadSongData = [this](const uint8_t* bytes, std::size_t size) {
        const juce::ScopedLock lock(documentLock);
        auto error = document.loadSongData(bytes, size);
        // The host restored this song itself: it is no change of the host's project.
        if (error.empty())
            songChangesNoted = document.songChanges;
        return error;
    };
    access.resetAfterSongLoad = [this](int pattern) { resetAfterSongLoad(pattern); }; // lock released
    vx27::restoreStateChunk(access, data, sizeInBytes);
}

void VexiloAudioProcessor::timerCallback()
{
    vx27test::timerTicked(this);
    // Browsers that closed editors opened: reaped here once they have ended, editor or not.
    vx27::reapLaunchedBrowsers();
    std::vector<std::string> lines;
    bool songChanged = false;
    {
        const juce::ScopedLock lock(documentLock);
        document.poll(&lines);
        songChanged = document.songChanges != songChangesNoted;
        songChangesNoted = document.songChanges;
    }
    // At most once a tick, however many edits came in: the host asks to save the project
    // (VST3's IComponentHandler2::setDirty). Playback, cursor and view changes leave the song.
    if (songChanged)
    {
        updateHostDisplay(ChangeDetails{}.withNonParameterStateChanged(true));
        vx27test::songMarked(this);
    }
    if (editorOpen)
    {
        panelLines.insert(panelLines.end(), std::make_move_iterator(lines.begin()),
                          std::make_move_iterator(lines.end()));
        // The panel then needs the whole song anyway: it asks again or sees a new generation.
        if (panelLines.size() > kPanelLineLimit)
            panelLines.clear();
    }

    const int dropped = engine->midiDropped.load(std::memory_order_relaxed);
    if (dropped != midiDropsReported)
    {
        log("[MIDI OUT] " + juce::String(dropped - midiDropsReported)
            + " events dropped (process() produced more than " + juce::String(int(vx27::kMidiOutCapacity))
            + "); total " + juce::String(dropped));
        midiDropsReported = dropped;
    }
}

void VexiloAudioProcessor::resetAfterSongLoad(int pattern)
{
    const juce::ScopedLock resetting(engineResetLock);
    // Under the callback lock: a block already running finishes first, and no block starts
    // until processing resumes. This thread is meanwhile the only reader of the message ring.
    suspendProcessing(true);
    vx27test::insideSongReset(this);
    vx27::Engine& e = *engine;

    // The new song already holds everything these messages would have said.
    e.rings.messages.drainUnread([](vx27::EngineMsg& message) { vx27::freeMessageBuffers(message); });
    for (vx27::EngineMsg& message : e.batch)
        vx27::freeMessageBuffers(message);
    e.batch.clear();

    {
        // The callback lock is not held here (suspendProcessing only sets a flag under it), so
        // this nests nothing: the document is guarded against an editor on the message thread
        // while a host restores state from another thread.
        const juce::ScopedLock lock(documentLock);
        e.song = document.song;
        // What the engine reported before it stopped was played in the old song.
        document.dropEngineEvents();
    }

    e.playState = vx27::kPlayStopped;
    e.request = vx27::PlayRequest{};
    e.seeking = 0;
    e.jamTrack = 0;
    e.jamSample = 1;
    e.editFlag = 0;
    e.recordFlag = 0;
    e.queueAllNotesOff();
    e.chipDirty = 1; // the reset below copies the new song's sample planes into chip memory
    e.resetPlayback(0, 0, false, vx27::kPatternCapacity);
    if (pattern >= 0 && pattern < vx27::kPatternCapacity)
    {
        e.selectedPattern = pattern;
        e.savedPattern = pattern;
        e.queuedPattern = -1;
    }
    suspendProcessing(false);

    // The queued lines describe the old song. Only the message thread touches them; from a host's
    // thread the editor drops them itself when it sees the new generation.
    if (juce::MessageManager::existsAndIsCurrentThread())
        panelLines.clear();
    songGeneration.fetch_add(1);
}

juce::var VexiloAudioProcessor::readSettings()
{
    auto* object = new juce::DynamicObject();
    juce::var result(object);
    if (settingsFile == nullptr)
        return result;
    settingsFile->reload();
    const auto& all = settingsFile->getAllProperties();
    for (int i = 0; i < all.size(); ++i)
        if (const auto& key = all.getAllKeys()[i]; key.isNotEmpty()) // a hand-edited file may hold one
            object->setProperty(key, vx27::settingTextToVar(all.getAllValues()[i]));
    return result;
}

void VexiloAudioProcessor::writeSetting(const juce::String& key, const juce::var& value)
{
    if (key.isEmpty() || settingsFile == nullptr)
        return;
    settingsFile->reload();
    settingsFile->setValue(key, value.toString());
    settingsFile->saveIfNeeded();
}

void VexiloAudioProcessor::log(const juce::String& line)
{
    if (hostLog != nullptr)
        hostLog->logMessage(line);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VexiloAudioProcessor();
}
