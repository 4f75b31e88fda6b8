/*
 * Provides the test host's means of reaching the plug-in: it scans the VST3 bundle once and
 * creates instances from it, and it opens the module itself with dlopen to resolve its exported
 * test probes. It also supplies a play head the tests drive by hand, a sandbox that points HOME
 * and TMPDIR at a per-process temporary folder, /proc readings of this process's threads, and a
 * scale for time-outs. Probes takes its function pointers from a ModuleHandle, so that handle has
 * to stay open while the probes are used. Each probe call returns a fallback (-1, false or empty
 * text) when its symbol was not found.
 */
#include "HostSupport.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <stdlib.h>

namespace vx27host {

// Gives no position at all when givePosition is false, as a host without a transport does. The
// time signature is always 4/4.
juce::Optional<juce::AudioPlayHead::PositionInfo> TestPlayHead::getPosition() const
{
    if (!givePosition)
        return {};
    PositionInfo info;
    info.setBpm(bpm);
    info.setPpqPosition(ppq);
    info.setIsPlaying(playing);
    info.setIsLooping(looping);
    info.setLoopPoints(LoopPoints{loopStart, loopEnd});
    info.setTimeSignature(TimeSignature{4, 4});
    return info;
}

void TestPlayHead::advance(int samples)
{
    if (!playing)
        return;
    // Quarter notes advanced = samples × bpm / 60 / kRate. For example, if kRate is 48000, then
    // 24000 samples at 120 bpm add 24000 × 120 / 60 / 48000 = 1.
    ppq += samples * bpm / 60.0 / kRate;
    // The loop is taken only when it has a length, which keeps fmod away from a zero divisor. For
    // example, with a loop of 4 to 8, ppq 9.5 becomes 4 + fmod(1.5, 4) = 5.5.
    if (looping && loopEnd > loopStart && ppq >= loopEnd)
        ppq = loopStart + std::fmod(ppq - loopEnd, loopEnd - loopStart);
}

juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& p, const std::string& id)
{
    // The first parameter whose name (read up to 1024 characters) is "/Vexilo27/" followed by the
    // id. The result is nullptr when there is none.
    for (auto* param : p.getParameters())
        if (param->getName(1024) == juce::String("/Vexilo27/" + id))
            return param;
    return nullptr;
}

juce::AudioProcessorParameter* parameter(juce::AudioPluginInstance& p, const juce::String& id)
{
    auto* param = findParameter(p, id.toStdString());
    // ADD_FAILURE does not stop the test, so callers still get nullptr back and must check it
    // before use.
    if (param == nullptr)
        ADD_FAILURE() << "no parameter " << id;
    return param;
}

juce::File moduleFile()
{
    return juce::File(VX27_PLUGIN_MODULE);
}

juce::File bundleDir()
{
    // <bundle>/Contents/<arch>-linux/<name>.so
    return moduleFile().getParentDirectory().getParentDirectory().getParentDirectory();
}

juce::File productBundleDir()
{
    return juce::File(VX27_PRODUCT_MODULE).getParentDirectory().getParentDirectory().getParentDirectory();
}

juce::PluginDescription scanBundle()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundleDir().getFullPathName());
    // This check is non-fatal. When nothing is found, an empty description is returned, and
    // createInstance then fails on it.
    EXPECT_EQ(found.size(), 1) << "plug-ins found in " << bundleDir().getFullPathName();
    return found.isEmpty() ? juce::PluginDescription{} : *found[0];
}

const juce::PluginDescription& scannedOnce()
{
    // Scanned on the first call only. A failed scan's empty description is kept for the whole run.
    static const juce::PluginDescription description = scanBundle();
    return description;
}

std::unique_ptr<juce::AudioPluginInstance> createInstance(double rate, int block)
{
    juce::VST3PluginFormat format;
    juce::String error;
    auto instance = format.createInstanceFromDescription(scannedOnce(), rate, block, error);
    // Non-fatal as well: the caller receives nullptr along with the recorded failure.
    EXPECT_NE(instance, nullptr) << error;
    return instance;
}

std::unique_ptr<juce::AudioPluginInstance> createInstanceFromBundle(const juce::File& bundle)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundle.getFullPathName());
    // Unlike createInstance, this records no test failure. It uses the bundle's first type at
    // 48000 Hz with 512-sample blocks, and returns nullptr when no type is found or creation
    // fails.
    if (found.isEmpty())
        return nullptr;
    juce::String error;
    return format.createInstanceFromDescription(*found[0], 48000.0, 512, error);
}

ModuleHandle::ModuleHandle() : ModuleHandle(moduleFile()) {}

ModuleHandle::ModuleHandle(const juce::File& module)
{
    // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps them out of the global
    // namespace. On failure the handle stays null, entered stays false, and symbol() returns
    // nullptr.
    handle = dlopen(module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return;
    using Entry = bool (*)(void*);
    // The VST3 Linux entry point receives the library handle. Its result is remembered so that
    // ModuleExit is only paired with a successful entry.
    if (auto entry = reinterpret_cast<Entry>(dlsym(handle, "ModuleEntry")))
        entered = entry(handle);
}

ModuleHandle::~ModuleHandle()
{
    if (handle == nullptr)
        return;
    using Exit = bool (*)();
    // The exit runs before dlclose, while the module's code is still mapped.
    if (entered)
        if (auto exit = reinterpret_cast<Exit>(dlsym(handle, "ModuleExit")))
            exit();
    dlclose(handle);
}

void* ModuleHandle::symbol(const char* name) const
{
    return handle != nullptr ? dlsym(handle, name) : nullptr;
}

Probes::Probes(const ModuleHandle& module)
{
    // Each pointer stays null when the module lacks its symbol.
    countFn = reinterpret_cast<int (*)()>(module.symbol("vx27TestProcessorCount"));
    settingsFn = reinterpret_cast<int (*)(int, void*, int)>(module.symbol("vx27TestEngineSettings"));
    writeFn = reinterpret_cast<int (*)(int, const char*, const char*)>(module.symbol("vx27TestWriteSetting"));
    readFn = reinterpret_cast<int (*)(int, char*, int)>(module.symbol("vx27TestReadSettings"));
    loadFn = reinterpret_cast<int (*)(int, const unsigned char*, long long, int)>(module.symbol("vx27TestLoadSong"));
    stateFn = reinterpret_cast<int (*)(int, long long*, int)>(module.symbol("vx27TestEngineState"));
    matchFn = reinterpret_cast<int (*)(int)>(module.symbol("vx27TestSongsMatch"));
    lockPairFn = reinterpret_cast<int (*)(int)>(module.symbol("vx27TestLockPair"));
    timerFn = reinterpret_cast<int (*)(int)>(module.symbol("vx27TestTimerTick"));
    editorFn = reinterpret_cast<int (*)(int, int)>(module.symbol("vx27TestSetEditorOpen"));
    panelFn = reinterpret_cast<int (*)(int)>(module.symbol("vx27TestPanelLineCount"));
    reportsFn = reinterpret_cast<int (*)(int, int, int)>(module.symbol("vx27TestEngineReports"));
    editFn = reinterpret_cast<int (*)(int, const char*)>(module.symbol("vx27TestApplyEdit"));
    ticksFn = reinterpret_cast<long long (*)(int)>(module.symbol("vx27TestTimerTicks"));
    holdFn = reinterpret_cast<int (*)(int)>(module.symbol("vx27TestHoldSongResets"));
    waitingFn = reinterpret_cast<int (*)()>(module.symbol("vx27TestSongResetsWaiting"));
}

bool Probes::available() const
{
    // The timer-tick count and the two song-reset probes are left out of this check; their own
    // methods return -1 or false without them.
    return countFn && settingsFn && writeFn && readFn && loadFn && stateFn && matchFn && lockPairFn
        && timerFn && editorFn && panelFn && reportsFn && editFn;
}

bool Probes::holdSongResets(bool hold) const
{
    return holdFn && holdFn(hold ? 1 : 0) == 1;
}

int Probes::songResetsWaiting() const
{
    return waitingFn ? waitingFn() : -1;
}

bool Probes::loadSong(int index, const std::vector<uint8_t>& bytes, int pattern) const
{
    return loadFn && loadFn(index, bytes.data(), static_cast<long long>(bytes.size()), pattern) == 1;
}

Probes::EngineState Probes::engineState(int index) const
{
    EngineState s;
    long long v[12] = {};
    // The module writes up to 12 values. Fewer than 11 leaves every field at its default, and
    // lastMidiOut is only read when a 12th value arrives.
    const int n = stateFn ? stateFn(index, v, 12) : 0;
    if (n >= 11)
    {
        s.playState = v[0];
        s.position = v[1];
        s.row = v[2];
        s.sampleClock = v[3];
        s.selectedPattern = v[4];
        s.songGeneration = v[5];
        s.midiDropped = v[6];
        s.queuedNoteOffs = v[7];
        // Play-head positions arrive in millionths of a quarter note: 1500000 becomes 1.5.
        s.hostPpq = static_cast<double>(v[8]) / 1000000.0;
        s.engineEndPpq = static_cast<double>(v[9]) / 1000000.0;
        s.seeks = v[10];
        if (n >= 12)
            s.lastMidiOut = v[11];
    }
    return s;
}

int Probes::songsMatch(int index) const { return matchFn ? matchFn(index) : -1; }
bool Probes::applyEdit(int index, const std::string& op) const
{
    return editFn && editFn(index, op.c_str()) == 1;
}
bool Probes::lockPair(int index) const { return lockPairFn && lockPairFn(index) == 1; }
bool Probes::timerTick(int index) const { return timerFn && timerFn(index) == 1; }
bool Probes::setEditorOpen(int index, bool open) const { return editorFn && editorFn(index, open ? 1 : 0) == 1; }
int Probes::panelLineCount(int index) const { return panelFn ? panelFn(index) : -1; }
int Probes::engineReports(int index, int notes, int midiDrops) const
{
    return reportsFn ? reportsFn(index, notes, midiDrops) : -1;
}

long long Probes::timerTicks(int index) const
{
    return ticksFn ? ticksFn(index) : -1;
}

int Probes::processorCount() const
{
    return countFn ? countFn() : -1;
}

bool Probes::engineSettings(int index, vx27::EngineSettings& out) const
{
    // Passes the host's struct size so that the module can refuse a layout that differs.
    return settingsFn && settingsFn(index, &out, static_cast<int>(sizeof out)) == 1;
}

bool Probes::writeSetting(int index, const std::string& key, const std::string& jsonValue) const
{
    return writeFn && writeFn(index, key.c_str(), jsonValue.c_str()) == 1;
}

std::string Probes::readSettings(int index) const
{
    if (!readFn)
        return {};
    // The first call, with no buffer, returns only the length. The second call fills a buffer one
    // byte longer to hold the terminator, and resize then drops that byte.
    const int length = readFn(index, nullptr, 0);
    if (length < 0)
        return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    readFn(index, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

Sandbox::Sandbox()
{
    // The previous values, or their absence, are recorded so the destructor can restore or unset
    // them.
    if (const char* h = getenv("HOME")) { hadHome = true; oldHome = h; }
    if (const char* t = getenv("TMPDIR")) { hadTmp = true; oldTmp = t; }
    const auto base = juce::File::getSpecialLocation(juce::File::tempDirectory);
    // The process id keeps test processes that ctest runs side by side out of each other's
    // folders (a name merely free at the time of asking can be taken by both).
    rootDir = base.getNonexistentChildFile("vx27host-" + juce::String(static_cast<int>(getpid())) + "-", "", false);
    rootDir.getChildFile("home").createDirectory();
    rootDir.getChildFile("tmp").createDirectory();
    // setenv overwrites any existing value and changes the environment of the whole process, so
    // every thread and any child started later sees the sandbox.
    setenv("HOME", rootDir.getChildFile("home").getFullPathName().toRawUTF8(), 1);
    setenv("TMPDIR", rootDir.getChildFile("tmp").getFullPathName().toRawUTF8(), 1);
}

Sandbox::~Sandbox()
{
    if (hadHome) setenv("HOME", oldHome.c_str(), 1); else unsetenv("HOME");
    if (hadTmp) setenv("TMPDIR", oldTmp.c_str(), 1); else unsetenv("TMPDIR");
    // Removes the home and tmp folders together with any logs and settings written there.
    rootDir.deleteRecursively();
}

juce::File Sandbox::logFolder() const
{
    return rootDir.getChildFile("tmp").getChildFile("Quorvane_Vexilo27");
}

juce::File Sandbox::hostLog() const
{
    return logFolder().getChildFile("host.log");
}

juce::File Sandbox::settingsFile() const
{
    return rootDir.getChildFile("home/.config/Quorvane/Vexilo27.settings");
}

int threadCount()
{
    int n = 0;
    // Each entry in /proc/self/task other than "." and ".." is one thread. The count is 0 when the
    // folder cannot be opened.
    if (DIR* d = opendir("/proc/self/task"))
    {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

std::string threadNames()
{
    std::string names;
    if (DIR* d = opendir("/proc/self/task"))
    {
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            // getline drops the trailing newline from comm. Names are joined one per line, in the
            // order readdir returns them.
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names += name + "\n";
        }
        closedir(d);
    }
    return names;
}

std::vector<std::string> moduleThreads()
{
    std::vector<std::string> found;
    if (DIR* d = opendir("/proc/self/task"))
    {
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
            // O_CLOEXEC keeps this descriptor out of any child exec'ed while it is open.
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            char name[32] = {};
            // Reads at most 31 bytes into a zeroed buffer. A failed read (n < 0) yields empty
            // text.
            const ssize_t n = read(fd, name, sizeof name - 1);
            close(fd);
            std::string text(name, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            // Names are compared as /proc shows them, cut to 15 characters, which is why "JUCE
            // Plugin Mes" is truncated.
            if (text == "vx27 messages" || text == "vx27 host calls" || text == "vx27 reaper" || text == "JUCE Plugin Mes")
                found.push_back(text);
        }
        closedir(d);
    }
    return found;
}

double timeScale()
{
    // Read once per process. The whole string must parse as a number from 1 to 100, otherwise the
    // scale is 1: for example, "2.5" gives 2.5, while "0.5" or "3x" gives 1.
    static const double scale = [] {
        const char* text = std::getenv("VX27_TIME_SCALE");
        double value = 1;
        if (text == nullptr)
            return value;
        const char* end = text + std::strlen(text);
        const auto [at, error] = std::from_chars(text, end, value);
        return error == std::errc() && at == end && value >= 1 && value <= 100 ? value : 1.0;
    }();
    return scale;
}

int scaledMs(int ms)
{
    // Rounded to the nearest millisecond: 15000 ms at a scale of 2.5 gives 37500.
    return static_cast<int>(std::lround(ms * timeScale()));
}

double scaledMs(double ms)
{
    // The double overload is not rounded.
    return ms * timeScale();
}

} // namespace vx27host
