#include "plugin/VexiloAudioProcessor.h"

#include "plugin/HostFiles.h"
#include "plugin/Parameters.h"
#include "plugin/PluginIdentity.h"
#include "plugin/StateChunk.h"
#include "formats/SongImage.h"
#include "plugin/TestHooks.h"

#include <stdexcept>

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
    // The engine is allocated and prepared for 48,000 Hz and 512 samples here, then the document
    // gets the engine's message, buffer-return and event rings and the two clipboard functions.

    bindRawParameters();
    applyParametersToEngine(engineSettings);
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
    // The rest goes in reverse declaration order: midiOut, scratchBuffer, (midiIn, the engine,
    // which frees the buffers still in its rings), parameters, panelLines, (the document), lock.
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
    const int blockSize = std::max(32, maximumExpectedSamplesPerBlock);
    applyParametersToEngine(engineSettings);
    // The engine is prepared here with (int) sampleRate and blockSize; it builds the filters.
    cachedModel = engineSettings.model;
    cachedNtsc = engineSettings.ntsc != 0 ? 1 : 0;
    cachedVoicing = engineSettings.voicing;
    preparedBlockSize = blockSize;
    preparedSampleRate = sampleRate;
    setLatencySamples(vx27::kLatencySamples);
    // midiIn is emptied here and reserved for 1,024 events.
    if (scratchBuffer.getNumChannels() != 8 || scratchBuffer.getNumSamples() != blockSize)
    {
        scratchBuffer.setSize(8, blockSize);
        scratchBuffer.clear();
    }
    midiOut.ensureSize(65536);
}

void VexiloAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals; // restored on every path out
    const int n = buffer.getNumSamples();
    if (n <= 0 || preparedBlockSize <= 0)
        return; // not prepared: the block and its MIDI stay as the host gave them

    buffer.clear();
    applyParametersToEngine(engineSettings);
    // Here the filters are rebuilt when model, clock or voicing moved, the host transport is
    // read, incoming MIDI is gathered, and the engine renders the block (split at a loop end).
    midiOut.clear();
    midi.clear(); // incoming MIDI is never passed through; the engine's output goes here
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
    return nullptr; // the panel editor is created here once it exists
}

bool VexiloAudioProcessor::hasEditor() const
{
    return false;
}

void VexiloAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    vx27::StateChunkAccess access;
    access.parameters = &parameters;
    access.log = [this](const juce::String& line) { log(line); };
    // STATE-SONG: until the document and engine are members, an empty song and pattern 0 stand
    // in here: `document.song.writeImage()` under documentLock, and the engine's saved pattern.
    access.patternSelected = [] { return 0; };
    access.writeSongImage = [] { return vx27::Song().writeImage(); };
    vx27::saveStateChunk(access, destData);
}

void VexiloAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    vx27::StateChunkAccess access;
    access.parameters = &parameters;
    access.log = [this](const juce::String& line) { log(line); };
    // STATE-SONG: `document.loadSongData` under documentLock, then `resetAfterSongLoad(pattern)`
    // with the lock released, once the document and engine are members.
    access.loadSongData = [](const uint8_t* bytes, std::size_t size) {
        vx27::Song scratch;
        return vx27::loadSongImage(bytes, size, scratch);
    };
    access.resetAfterSongLoad = [](int) {};
    vx27::restoreStateChunk(access, data, sizeInBytes);
}

void VexiloAudioProcessor::timerCallback()
{
    // Every 33 ms: the document polls the engine's reports (queueing panel lines while an editor
    // is open) and MIDI events the engine had to drop are logged.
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
