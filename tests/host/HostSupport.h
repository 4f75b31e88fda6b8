#pragma once
// The test host's side of the plug-in: finding the built bundle, loading it through JUCE's VST3
// hosting as a DAW would, opening its module directly for the factory-level checks, the test
// probes it exports, and a sandbox that gives each test its own home and temp folders.

#include "TimeScale.h"
#include "engine/EngineSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace vx27host {

// The Vexilo27.vst3 bundle folder and the shared object inside it: the build with the probes.
juce::File bundleDir();
juce::File moduleFile();
// The product bundle, which `cmake --install` installs and ./run.sh renders through: the same
// plug-in without the probes.
juce::File productBundleDir();

// The bundle's one plug-in description, as a host's scan finds it.
juce::PluginDescription scanBundle();

// The description of the first scan in this process (a scan creates and drops one instance).
const juce::PluginDescription& scannedOnce();

// A new instance through juce::VST3PluginFormat (fails the test when it cannot be created).
std::unique_ptr<juce::AudioPluginInstance> createInstance(double rate = 48000.0, int block = 512);
// The same from another copy of the bundle (scanned on each call).
std::unique_ptr<juce::AudioPluginInstance> createInstanceFromBundle(const juce::File& bundle);

// The module opened with dlopen, for the factory and the exported probes. Closing it drops one
// reference; the host's own handle (if any) keeps the module loaded.
class ModuleHandle
{
public:
    ModuleHandle();   // dlopen + ModuleEntry
    explicit ModuleHandle(const juce::File& module); // another copy of the module
    ~ModuleHandle();  // ModuleExit + dlclose
    ModuleHandle(const ModuleHandle&) = delete;
    ModuleHandle& operator=(const ModuleHandle&) = delete;

    bool ok() const { return handle != nullptr; }
    void* symbol(const char* name) const;

private:
    void* handle = nullptr;
    bool entered = false;
};

// The rate most cases process at.
inline constexpr double kRate = 48000.0;

// A host transport the test moves by hand: a 4/4 position at `bpm`, looping between the loop
// points when `looping`, or no position at all when `givePosition` is false.
struct TestPlayHead : juce::AudioPlayHead
{
    bool givePosition = true;
    bool playing = false;
    bool looping = false;
    double bpm = 120.0;
    double ppq = 0.0;
    double loopStart = 0.0, loopEnd = 0.0;

    juce::Optional<PositionInfo> getPosition() const override;
    // Where the host stands after `samples` more samples at kRate (wrapping at the loop end).
    void advance(int samples);
};

// The plug-in's parameter with this id ("Sync/LPB"): null when there is none, or null and a
// test failure for parameter().
juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& p, const std::string& id);
juce::AudioProcessorParameter* parameter(juce::AudioPluginInstance& p, const juce::String& id);

// The exported probes (present when the bundle was built with VX27_TEST_HOOKS).
struct Probes
{
    explicit Probes(const ModuleHandle& module);
    bool available() const;

    int processorCount() const;
    bool engineSettings(int index, vx27::EngineSettings& out) const;
    bool writeSetting(int index, const std::string& key, const std::string& jsonValue) const;
    std::string readSettings(int index) const; // JSON text; empty on failure

    // Song bytes through the document's loader and the processor's song replacement.
    bool loadSong(int index, const std::vector<uint8_t>& bytes, int pattern = -1) const;
    // Engine and processor state (see EngineState).
    struct EngineState
    {
        long long playState = -1, position = -1, row = -1, sampleClock = -1, selectedPattern = -1,
                  songGeneration = -1, midiDropped = -1, queuedNoteOffs = -1;
        double hostPpq = 0.0;
        double engineEndPpq = 0.0; // where the engine's last piece ended
        long long seeks = -1;      // seeks the engine has run (silent replays to the host's position)
        long long lastMidiOut = -1; // MIDI events the engine sent in its last render call
    };
    EngineState engineState(int index) const;
    int songsMatch(int index) const;            // 1, 0, or -1
    bool applyEdit(int index, const std::string& op) const; // a panel song-edit op, JSON
    bool lockPair(int index) const;             // callback lock, then document lock
    bool timerTick(int index) const;
    bool setEditorOpen(int index, bool open) const;
    int panelLineCount(int index) const;
    int engineReports(int index, int notes, int midiDrops) const;
    // How many times the processor's timer ran (-1 without the probe); needs no message loop.
    long long timerTicks(int index) const;
    // Holds the next whole-song replacement inside itself, processing suspended, until
    // released; how many wait there now (0 or 1; -1 without the hook).
    bool holdSongResets(bool hold) const;
    int songResetsWaiting() const;

private:
    int (*countFn)() = nullptr;
    int (*settingsFn)(int, void*, int) = nullptr;
    int (*writeFn)(int, const char*, const char*) = nullptr;
    int (*readFn)(int, char*, int) = nullptr;
    int (*loadFn)(int, const unsigned char*, long long, int) = nullptr;
    int (*stateFn)(int, long long*, int) = nullptr;
    int (*matchFn)(int) = nullptr;
    int (*lockPairFn)(int) = nullptr;
    int (*timerFn)(int) = nullptr;
    int (*editorFn)(int, int) = nullptr;
    int (*panelFn)(int) = nullptr;
    int (*reportsFn)(int, int, int) = nullptr;
    int (*editFn)(int, const char*) = nullptr;
    long long (*ticksFn)(int) = nullptr;
    int (*holdFn)(int) = nullptr;
    int (*waitingFn)() = nullptr;
};

// Points HOME and TMPDIR at fresh folders for the life of the object (before any instance is
// made) and removes them afterwards, so tests never touch the user's files or each other's.
class Sandbox
{
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    juce::File root() const { return rootDir; }
    juce::File logFolder() const;      // <TMPDIR>/Quorvane_Vexilo27
    juce::File hostLog() const;        // ... /host.log
    juce::File settingsFile() const;   // <HOME>/.config/Quorvane/Vexilo27.settings

private:
    juce::File rootDir;
    std::string oldHome, oldTmp;
    bool hadHome = false, hadTmp = false;
};

// Number of threads in this process.
int threadCount();
// Their names, one per line, for failure messages.
std::string threadNames();
// The names of the plug-in module's threads running in this process: its message thread, its
// thread of calls into the host, its reaper of web view helpers, and the earlier wrapper's
// message thread (its name cut to 15 characters).
std::vector<std::string> moduleThreads();

} // namespace vx27host
