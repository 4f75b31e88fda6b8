#pragma once
// The plug-in's processor: the object the VST3 wrapper creates for each instance. It owns the
// song document, the engine, the host parameters, the settings file and the host log, and is where
// the host's audio thread, the host's other threads and the message thread meet.
//
// The message thread on Linux: while an editor is attached and the host's run loops serve every
// descriptor of the plug-in's message loop, it is the host's UI thread, fed through the frame's
// run loop (plugin/patches/juce-vst3-wrapper-run-loop.patch). Otherwise (no editor open, a host
// without a run loop, the test host) the framework's VST3 wrapper runs a thread of its own, "JUCE
// Plugin Message Thread", until the last instance goes; the 33 ms timer runs there then.

#include "document/Document.h"
#include "engine/Engine.h"
#include "engine/EngineSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vx27test { struct ProcessorProbe; } // test build only: reaches the timer

class VexiloAudioProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    // Declares the four output buses and builds every member; starts the timer last.
    VexiloAudioProcessor();
    // Stops the timer first, then closes the log and the settings file before the rest goes.
    ~VexiloAudioProcessor() override;

    const juce::String getName() const override;

    // Host thread, processing stopped: sizes everything the audio thread uses. May allocate.
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    // Audio thread. Takes no lock, allocates nothing.
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    // The blocks a host bypasses (the VST3 wrapper's bypass parameter). The engine plays on in
    // time with the host, so leaving bypass resumes without a jump or a restart; its sound is
    // discarded (the block is silent), the host's MIDI is ignored, and the only MIDI out ends
    // what was sounding when bypass began (note-offs, pitch bend back to centre). The framework's
    // default would pass the host's MIDI through and leave our notes hanging downstream. Audio
    // thread, like processBlock.
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlockBypassed;
    // No audio input (or a disabled one), a stereo first output, every other output stereo or off.
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    // Copies all 37 parameter values, rounded and clamped, into `settings`. Any thread; on the
    // audio thread at every block: 37 atomic reads, no allocation, no text.
    void applyParametersToEngine(vx27::EngineSettings& settings) const noexcept;
    // The raw value of a parameter by its full identifier, or nullptr when none has that name.
    std::atomic<float>* rawParameter(const juce::String& id) const;
    bool isNtscClock() const noexcept;
    bool isPaula14Bit() const noexcept;

    // Message thread: every key of the settings file, re-read from disk, as one object.
    juce::var readSettings();
    // Message thread: stores one key (re-reading the file first) and writes the file at once.
    void writeSetting(const juce::String& key, const juce::var& value);
    // Appends one line to the host log when it is open. Message thread or the host's state threads.
    void log(const juce::String& line);

    // After the document's song was replaced (module load, import, state restore): suspends
    // processing, frees every message still queued for the engine, copies the song into the engine,
    // stops and rewinds playback, selects `pattern` (0..99; other values select nothing), resumes
    // and raises songGeneration. Message thread or the host's state thread; the caller must NOT
    // hold documentLock (the audio thread holds the callback lock while processing).
    // Replacements and prepare run one at a time (see engineResetLock).
    void resetAfterSongLoad(int pattern);

    // The settings the engine reads, as of the last processed block (or prepare).
    const vx27::EngineSettings& currentEngineSettings() const noexcept { return engine->settings; }
    // The engine, for the editor and the test probes.
    vx27::Engine& audioEngine() noexcept { return *engine; }

    // Members that the editor reads directly.
    juce::CriticalSection documentLock;
    vx27::Document document;                  // guarded by documentLock
    std::vector<std::string> panelLines;      // JSON lines for an open panel (message thread)
    bool editorOpen = false;                  // set and cleared by the editor
    std::atomic<int> songGeneration{0};       // raised once per whole-song replacement
    std::atomic<double> hostPpq{0.0};         // host position of the last block, for the editor
    juce::AudioProcessorValueTreeState parameters;

private:
    friend class VexiloAudioProcessorEditor; // reads the engine, the settings file, rawPaulaBits
    friend struct vx27test::ProcessorProbe;

    // Four stereo outputs, "Main" enabled, "Out 2" to "Out 4" disabled; no audio input.
    static BusesProperties declareBuses();
    // Message thread, every 33 ms: the document's poll (panel lines queued while an editor listens,
    // the whole queue dropped above 512), one note to the host that its project changed when the
    // song did since the last tick, then one log line when the engine dropped MIDI events.
    void timerCallback() override;
    void bindRawParameters();

    // processBlock and processBlockBypassed.
    void processHostBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassed);
    // Renders samples [first, first + count) of the current block from position `ppq`, in pieces
    // of at most the prepared block size. Audio thread, inside processBlock only.
    void renderSegment(int first, int count, double ppq) noexcept;

    // Held by prepareToPlay and by each whole-song replacement: a host may restore state on its
    // own thread while the editor loads a song on the message thread (or while it prepares), and
    // either rewrites the engine with processing suspended; a second one must not resume the
    // audio thread, or drain the engine's queue, in the middle of the first. Never the audio thread.
    juce::CriticalSection engineResetLock;

    // One 64-byte-aligned block, prepared for 48,000 Hz and 512 samples by the constructor.
    vx27::EnginePtr engine;
    std::vector<vx27::MidiEvent> midiIn;      // one block's accepted host MIDI (1,024 reserved)
    juce::AudioBuffer<float> scratchBuffer;   // 8 channels standing in for disabled buses
    juce::MidiBuffer midiOut;                 // the engine's MIDI of the current block
    double hostBpm = 125.0;
    double lastPpq = 0.0;
    int preparedBlockSize = 0;                // 0: not prepared, blocks pass untouched
    double preparedSampleRate = 0.0;
    int cachedModel = -1;
    int cachedNtsc = -1;
    int cachedVoicing = -1;
    int midiDropsReported = 0;
    // The document's songChanges as last told to the host (or restored by it). documentLock.
    uint64_t songChangesNoted = 0;

    // The current block, as renderSegment sees it (audio thread only).
    vx27::HostTransport blockTransport;
    double beatsPerSample = 0.0;
    std::array<float*, 8> blockOutputs{};     // bus 1 left, right, bus 2 left, ... (null = none)
    std::size_t nextMidiIn = 0;               // first event of midiIn not yet given to the engine

    // Raw parameter values, looked up once so the audio thread never searches by name.
    std::atomic<float>* rawModel = nullptr;
    std::atomic<float>* rawLed = nullptr;
    std::atomic<float>* rawClock = nullptr;
    std::atomic<float>* rawStereo = nullptr;
    std::atomic<float>* rawVoicing = nullptr;
    std::atomic<float>* rawPaulaBits = nullptr;
    std::atomic<float>* rawSyncMode = nullptr;
    std::atomic<float>* rawLpb = nullptr;
    std::atomic<float>* rawStartBar = nullptr;
    std::atomic<float>* rawPatternChannel = nullptr;
    std::atomic<float>* rawC2Note = nullptr;
    std::atomic<float>* rawBendRange = nullptr;
    std::atomic<float>* rawVolumeCc = nullptr;
    std::array<std::atomic<float>*, 4> rawRoute{};
    std::array<std::atomic<float>*, 4> rawOutMode{};
    std::array<std::atomic<float>*, 4> rawMidiChannel{};
    std::array<std::atomic<float>*, 4> rawMute{};
    std::array<std::atomic<float>*, 4> rawSolo{};
    std::array<std::atomic<float>*, 4> rawPanMode{};

    std::unique_ptr<juce::PropertiesFile> settingsFile;
    std::unique_ptr<juce::FileLogger> hostLog;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VexiloAudioProcessor)
};
