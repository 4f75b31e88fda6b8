// The test probes: a registry of live processors and exported C functions. Built into the probe
// module itself (not the shared code) so the exports survive the module's symbol hiding; the
// product module never has them. The probe bundle, plugin/Vexilo27_probes/<config>/Vexilo27.vst3
// in the build tree, is made with VX27_TEST_HOOKS (on by default; run.sh's tree has it off) and
// is what the test host loads; without it the checks that need probes skip.
//
// What they give a test, each probe by index of the live processors:
//   processors and engine  vx27TestProcessorCount, vx27TestEngineSettings (what a block made of
//                          the parameters), vx27TestEngineState (play state), vx27TestTimerTick,
//                          vx27TestTimerTicks (how often the timer ran, read without the message
//                          loop), vx27TestSongMarkTicks (the ticks that asked the host to mark
//                          the project changed), vx27TestHoldNextTimerTick and vx27TestTimerTickHolds (a tick
//                          held as it starts, then a song edit; processors destroyed meanwhile),
//                          vx27TestEngineReports (pushes live-note reports and dropped-MIDI counts
//                          as the idle audio thread would), vx27TestLockPair (the two locks in
//                          their allowed order)
//   settings file          vx27TestWriteSetting, vx27TestReadSettings
//   song and edits         vx27TestLoadSong (as the editor's file load: the loader, then the song
//                          replacement), vx27TestSongsMatch, vx27TestApplyEdit,
//                          vx27TestApplyEditText (an op's message or delta), vx27TestPatternCells,
//                          vx27TestHoldSongResets and vx27TestSongResetsWaiting (a replacement held
//                          inside itself, processing suspended)
//   a stand-in editor      vx27TestSetEditorOpen, vx27TestPanelLineCount
//   the open editor        vx27TestEditorState, vx27TestEditorEval and vx27TestEditorResult (a page
//                          evaluation read back later), vx27TestEditorCall, vx27TestEditorMessage
//                          (the text the window shows without a page), vx27TestEditorHelperDelay
//                          (the helper holds pointer input back after each press),
//                          vx27TestEditorHelloTimeout (how long new helpers may take to say
//                          hello), vx27TestEditorQuitWait (how long an orderly stop of a helper
//                          may take, most of it the helper's to quit), vx27TestEditorLastStop
//                          (how long the last one took, and on which thread), vx27TestEditorConstrain
//                          (the size rules), vx27TestEditorResizeSoon (the editor's own resize,
//                          not waited for)
//   file actions           vx27TestFileAction, vx27TestFileRecord, vx27TestFilePending (against a
//                          page that only records: no editor, no display)
//   the X connection       vx27TestXError, vx27TestXErrorGuard, vx27TestCountXHandlerCalls,
//                          vx27TestXKeyReadInByARoundTrip (a key event that comes in with a round
//                          trip's reply), in TestHooksX11.cpp
//   the thread rules       vx27TestThreadRules (what plugin/HostThreads.h counted: overlapping
//                          turns, calls into the host made by the host's thread and by the
//                          plug-in's thread of calls, the longest wait of one, registrations),
//                          vx27TestParameterGestureSoon and vx27TestParameterGestureTimes (a
//                          parameter gesture asked of the message thread, not waited for, and
//                          when each was made)
// Those that touch the editor's side run on the plug-in's message thread. They only read or call
// the processor's own functions, but for vx27TestEngineReports and vx27TestThreadRules.

#include "plugin/TestHooks.h"
#include "plugin/hooks/OnMessageThread.h"

#if VX27_TEST_HOOKS

#include "plugin/VexiloAudioProcessor.h"
#include "ui/FileActions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <string>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::mutex registryLock;
std::vector<VexiloAudioProcessor*> registry;
std::map<const VexiloAudioProcessor*, long long> timerTicks; // under registryLock
// The ticks in which each processor asked the host to mark the project changed, the latest 1024
// (under registryLock).
std::map<const VexiloAudioProcessor*, std::vector<long long>> markTicks;

VexiloAudioProcessor* processorAt(int index)
{
    std::lock_guard<std::mutex> lock(registryLock);
    if (index < 0 || static_cast<size_t>(index) >= registry.size())
        return nullptr;
    return registry[static_cast<size_t>(index)];
}

using vx27test::onMessageThread;

} // namespace

namespace vx27test {

namespace {
std::mutex holdLock;
std::condition_variable holdChanged;
bool holdingResets = false;
int resetsWaiting = 0;
} // namespace

void insideSongReset(VexiloAudioProcessor*)
{
    std::unique_lock<std::mutex> lock(holdLock);
    if (!holdingResets || resetsWaiting > 0)
        return; // one is held at a time; the others go on (or wait where the processor waits)
    ++resetsWaiting;
    holdChanged.wait(lock, [] { return !holdingResets; });
    --resetsWaiting;
}

void registerProcessor(VexiloAudioProcessor* processor)
{
    std::lock_guard<std::mutex> lock(registryLock);
    registry.push_back(processor);
}

void dropFileActions(VexiloAudioProcessor* processor);

namespace {
// One timer tick held at its start (vx27TestHoldNextTimerTick), and what happened meanwhile.
std::mutex tickHoldLock;
int tickHoldMs = 0;
std::string tickHoldEdit; // applied to the processor's song once the hold is over
const VexiloAudioProcessor* tickHeld = nullptr;
long long tickHoldsBegun = 0, tickHoldsEnded = 0, goneInsideTheirTick = 0;
} // namespace

void unregisterProcessor(VexiloAudioProcessor* processor)
{
    {
        std::lock_guard<std::mutex> lock(registryLock);
        registry.erase(std::remove(registry.begin(), registry.end(), processor), registry.end());
        timerTicks.erase(processor);
        markTicks.erase(processor);
    }
    {
        std::lock_guard<std::mutex> lock(tickHoldLock);
        if (tickHeld == processor)
            ++goneInsideTheirTick;
    }
    dropFileActions(processor);
}

void songMarked(VexiloAudioProcessor* processor)
{
    std::lock_guard<std::mutex> lock(registryLock);
    auto& ticks = markTicks[processor];
    if (ticks.size() >= 1024)
        ticks.erase(ticks.begin());
    ticks.push_back(timerTicks[processor]);
}

void timerTicked(VexiloAudioProcessor* processor)
{
    {
        std::lock_guard<std::mutex> lock(registryLock);
        ++timerTicks[processor];
    }
    int ms = 0;
    std::string edit;
    {
        std::lock_guard<std::mutex> lock(tickHoldLock);
        ms = std::exchange(tickHoldMs, 0);
        if (ms <= 0)
            return;
        edit = std::move(tickHoldEdit);
        tickHeld = processor;
        ++tickHoldsBegun;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (!edit.empty())
    {
        // As the panel's edits: this tick then finds the song changed and tells the host.
        const juce::ScopedLock document(processor->documentLock);
        processor->document.applySongEdit(edit);
    }
    std::lock_guard<std::mutex> lock(tickHoldLock);
    tickHeld = nullptr;
    ++tickHoldsEnded;
}

// The processor's private side, for the probes only.
struct ProcessorProbe
{
    static void timerTick(VexiloAudioProcessor& p) { p.timerCallback(); }
    static int panelLineCount(const VexiloAudioProcessor& p) { return static_cast<int>(p.panelLines.size()); }
};

} // namespace vx27test

#define VX27_TEST_EXPORT extern "C" __attribute__((visibility("default")))

// How many times processor `index`'s timer has run, or -1. Any thread: needs no message loop.
VX27_TEST_EXPORT long long vx27TestTimerTicks(int index)
{
    std::lock_guard<std::mutex> lock(registryLock);
    if (index < 0 || static_cast<size_t>(index) >= registry.size())
        return -1;
    const auto it = timerTicks.find(registry[static_cast<size_t>(index)]);
    return it != timerTicks.end() ? it->second : 0;
}

// The ticks (as vx27TestTimerTicks counts them) in which processor `index` asked the host to mark
// the project changed, oldest first, at most `capacity` of the latest: how many were written, or
// -1. Any thread.
VX27_TEST_EXPORT int vx27TestSongMarkTicks(int index, long long* out, int capacity)
{
    std::lock_guard<std::mutex> lock(registryLock);
    if (index < 0 || static_cast<size_t>(index) >= registry.size() || out == nullptr || capacity < 0)
        return -1;
    const auto it = markTicks.find(registry[static_cast<size_t>(index)]);
    if (it == markTicks.end())
        return 0;
    const auto& ticks = it->second;
    const auto n = std::min(ticks.size(), static_cast<size_t>(capacity));
    std::copy(ticks.end() - static_cast<std::ptrdiff_t>(n), ticks.end(), out);
    return static_cast<int>(n);
}

// Live processors of this module.
VX27_TEST_EXPORT int vx27TestProcessorCount()
{
    std::lock_guard<std::mutex> lock(registryLock);
    return static_cast<int>(registry.size());
}

// Copies the engine settings of processor `index` (as of its last block) into `out`, which must
// be a vx27::EngineSettings of `size` bytes. 1 on success.
VX27_TEST_EXPORT int vx27TestEngineSettings(int index, void* out, int size)
{
    auto* p = processorAt(index);
    if (p == nullptr || out == nullptr || size != static_cast<int>(sizeof(vx27::EngineSettings)))
        return 0;
    std::memcpy(out, &p->currentEngineSettings(), sizeof(vx27::EngineSettings));
    return 1;
}

// writeSetting on processor `index` with a value given as JSON text. 1 on success.
VX27_TEST_EXPORT int vx27TestWriteSetting(int index, const char* key, const char* jsonValue)
{
    auto* p = processorAt(index);
    if (p == nullptr || key == nullptr || jsonValue == nullptr)
        return 0;
    p->writeSetting(juce::String::fromUTF8(key), juce::JSON::fromString(juce::String::fromUTF8(jsonValue)));
    return 1;
}

// readSettings of processor `index` as compact JSON into `out` (capacity bytes, zero-terminated).
// Returns the text's length in bytes, or -1.
VX27_TEST_EXPORT int vx27TestReadSettings(int index, char* out, int capacity)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return -1;
    const auto text = juce::JSON::toString(p->readSettings(), true);
    const auto length = static_cast<int>(text.getNumBytesAsUTF8());
    if (out != nullptr && capacity > 0)
    {
        const auto n = std::min(length, capacity - 1);
        std::memcpy(out, text.toRawUTF8(), static_cast<size_t>(n));
        out[n] = '\0';
    }
    return length;
}


// Holds the next whole-song replacement inside itself, processing suspended, until released (0).
VX27_TEST_EXPORT int vx27TestHoldSongResets(int hold)
{
    {
        std::lock_guard<std::mutex> lock(vx27test::holdLock);
        vx27test::holdingResets = hold != 0;
    }
    vx27test::holdChanged.notify_all();
    return 1;
}

// Replacements waiting in the hold (0 or 1).
VX27_TEST_EXPORT int vx27TestSongResetsWaiting()
{
    std::lock_guard<std::mutex> lock(vx27test::holdLock);
    return vx27test::resetsWaiting;
}

#endif

#if VX27_TEST_HOOKS

// Loads song bytes into processor `index` as the editor's file load does, on the message thread:
// the document takes the song under its lock, the lock is released, then the song replaces the
// engine's. 1 on success.
VX27_TEST_EXPORT int vx27TestLoadSong(int index, const unsigned char* bytes, long long size, int pattern)
{
    auto* p = processorAt(index);
    if (p == nullptr || bytes == nullptr || size < 0)
        return 0;
    return onMessageThread([&] {
        std::string error;
        {
            const juce::ScopedLock lock(p->documentLock);
            error = p->document.loadSongData(bytes, static_cast<std::size_t>(size));
        }
        if (!error.empty())
            return 0;
        p->resetAfterSongLoad(pattern);
        return 1;
    });
}

// Engine and processor state of processor `index` into out[0..count): play state, order position,
// row, samples rendered, selected pattern, song generation, dropped MIDI total, queued note-offs,
// host position and the engine's position at the end of its last piece (both quarter notes x
// 1,000,000), seeks run, MIDI events of its last render call. Returns the number of values written, or -1.
VX27_TEST_EXPORT int vx27TestEngineState(int index, long long* out, int count)
{
    auto* p = processorAt(index);
    if (p == nullptr || out == nullptr)
        return -1;
    auto& e = p->audioEngine();
    const long long values[] = {
        e.playState,
        e.replayer.position,
        e.replayer.row,
        e.sampleClock,
        e.selectedPattern,
        p->songGeneration.load(),
        e.midiDropped.load(),
        e.queuedNoteOffCount,
        static_cast<long long>(std::llround(p->hostPpq.load() * 1000000.0)),
        static_cast<long long>(std::llround(e.lastPpq * 1000000.0)),
        e.seeks,
        static_cast<long long>(e.midiOut.size()),
    };
    const int n = std::min(count, static_cast<int>(std::size(values)));
    for (int i = 0; i < n; ++i)
        out[i] = values[i];
    return n;
}

// 1 when the engine's song equals the document's song in everything the engine is sent, 0 when
// not, -1 for no processor. Left out: names (no message carries the song's or a sample's name,
// so the engine keeps those of the last whole song it was given) and the fields of a synth
// instrument that is off in both (an instrument switched off is sent without its bytes).
VX27_TEST_EXPORT int vx27TestSongsMatch(int index)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return -1;
    const juce::ScopedLock lock(p->documentLock);
    const vx27::Song& played = p->audioEngine().song;
    vx27::Song named = p->document.song;
    named.name = played.name;
    for (std::size_t slot = 0; slot < named.headers.size(); ++slot)
    {
        named.headers[slot].name = played.headers[slot].name;
        if (named.synths[slot].on == 0 && played.synths[slot].on == 0)
            named.synths[slot] = played.synths[slot];
    }
    return played == named ? 1 : 0;
}

// Takes the processor's callback lock, then its document lock, and lets both go: the order the
// audio side may nest them. A caller that entered song replacement holding the document lock
// would deadlock against this.
VX27_TEST_EXPORT int vx27TestLockPair(int index)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return 0;
    const juce::ScopedLock callback(p->getCallbackLock());
    const juce::ScopedLock document(p->documentLock);
    return 1;
}

// Applies one song-edit op (JSON text) to the document on the message thread, as the panel does;
// the edit is posted to the engine. 1 on success.
VX27_TEST_EXPORT int vx27TestApplyEdit(int index, const char* op)
{
    auto* p = processorAt(index);
    if (p == nullptr || op == nullptr)
        return 0;
    return onMessageThread([&] {
        const juce::ScopedLock lock(p->documentLock);
        return p->document.applySongEdit(op).empty() ? 1 : 0;
    });
}

// The next timer tick of any processor waits `ms` milliseconds as it starts, on the thread that
// runs it, with nothing of the test's held; then it applies the song-edit op `edit` (JSON, may be
// null) and goes on. Any thread; returns 1.
VX27_TEST_EXPORT int vx27TestHoldNextTimerTick(int ms, const char* edit)
{
    std::lock_guard<std::mutex> lock(vx27test::tickHoldLock);
    vx27test::tickHoldMs = ms;
    vx27test::tickHoldEdit = edit != nullptr ? edit : "";
    return 1;
}

// Of the held ticks: out[0] how many began, out[1] how many ended, out[2] how many processors
// were destroyed while their own tick was held. Any thread; returns how many values it wrote.
VX27_TEST_EXPORT int vx27TestTimerTickHolds(long long* out, int count)
{
    if (out == nullptr || count < 0)
        return 0;
    std::lock_guard<std::mutex> lock(vx27test::tickHoldLock);
    const long long values[] = {vx27test::tickHoldsBegun, vx27test::tickHoldsEnded, vx27test::goneInsideTheirTick};
    const int n = std::min(count, 3);
    std::copy(values, values + n, out);
    return n;
}

// Runs the processor's timer callback once more, on the message thread.
VX27_TEST_EXPORT int vx27TestTimerTick(int index)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return 0;
    return onMessageThread([&] {
        vx27test::ProcessorProbe::timerTick(*p);
        return 1;
    });
}

// Sets whether an editor listens (as the editor does when it opens and closes).
VX27_TEST_EXPORT int vx27TestSetEditorOpen(int index, int open)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return 0;
    return onMessageThread([&] {
        p->editorOpen = open != 0;
        return 1;
    });
}

// Lines queued for the panel, or -1.
VX27_TEST_EXPORT int vx27TestPanelLineCount(int index)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return -1;
    return onMessageThread([&] { return vx27test::ProcessorProbe::panelLineCount(*p); });
}

// Stands in for the audio thread while it is idle: reports `count` live notes, each on a cell of
// patterns 10 to 99 that no earlier report of this module used (so each one changes the song),
// and adds `midiDrops` to the engine's dropped-MIDI total. Returns the number of events the ring
// took.
VX27_TEST_EXPORT int vx27TestEngineReports(int index, int count, int midiDrops)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return -1;
    auto& e = p->audioEngine();
    static int sequence = 0;
    constexpr int kCellsPerPattern = vx27::kTrackCount * vx27::kRowsPerPattern;
    int pushed = 0;
    for (int i = 0; i < count; ++i, ++sequence)
    {
        vx27::EngineEvent event;
        event.track = static_cast<int16_t>(sequence % vx27::kTrackCount);
        event.row = static_cast<int16_t>((sequence / vx27::kTrackCount) % vx27::kRowsPerPattern);
        event.pattern = static_cast<int16_t>(10 + (sequence / kCellsPerPattern) % 90);
        event.position = 0;
        event.period = (sequence / (90 * kCellsPerPattern)) % 2 == 0 ? 428 : 453;
        event.sample = 1;
        event.volume = 64;
        pushed += e.rings.events.push(event) ? 1 : 0;
    }
    e.midiDropped.fetch_add(midiDrops);
    return pushed;
}

// Applies one song-edit op as vx27TestApplyEdit does and copies into `out` (zero-terminated, cut to
// `capacity`) the op's message when it failed, else its delta. 1 on success, 0 when the op
// failed, -1 for no processor.
VX27_TEST_EXPORT int vx27TestApplyEditText(int index, const char* op, char* out, int capacity)
{
    auto* p = processorAt(index);
    if (p == nullptr || op == nullptr || out == nullptr || capacity < 1)
        return -1;
    return onMessageThread([&] {
        std::string delta;
        std::string error;
        {
            const juce::ScopedLock lock(p->documentLock);
            error = p->document.applySongEdit(op, &delta);
        }
        const std::string& text = error.empty() ? delta : error;
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
        std::memcpy(out, text.data(), n);
        out[n] = 0;
        return error.empty() ? 1 : 0;
    });
}

// The 256 cells of one pattern of the document, row by row, five bytes each: period high and low
// byte, sample, effect, parameter. Returns the bytes written, or -1.
VX27_TEST_EXPORT int vx27TestPatternCells(int index, int pattern, unsigned char* out, int capacity)
{
    auto* p = processorAt(index);
    constexpr int kBytes = 5 * vx27::kRowsPerPattern * vx27::kTrackCount;
    if (p == nullptr || out == nullptr || capacity < kBytes || pattern < 0 || pattern >= vx27::kPatternCapacity)
        return -1;
    return onMessageThread([&] {
        const juce::ScopedLock lock(p->documentLock);
        unsigned char* o = out;
        for (int r = 0; r < vx27::kRowsPerPattern; ++r)
            for (int t = 0; t < vx27::kTrackCount; ++t)
            {
                const vx27::Cell& c = *p->document.song.cellAt(pattern, r, t);
                *o++ = static_cast<unsigned char>(c.period >> 8);
                *o++ = static_cast<unsigned char>(c.period & 0xFF);
                *o++ = c.sample;
                *o++ = c.effect;
                *o++ = c.param;
            }
        return kBytes;
    });
}

#endif

#if VX27_TEST_HOOKS

#include "plugin/VexiloAudioProcessorEditor.h"

#include <map>

namespace vx27test {

// The editor's private side, for the probes only.
struct EditorProbe
{
    static VexiloAudioProcessorEditor* of(VexiloAudioProcessor& p)
    {
        return dynamic_cast<VexiloAudioProcessorEditor*>(p.getActiveEditor());
    }
    static QRVWebView* webView(VexiloAudioProcessorEditor& e) { return e.webView.get(); }
    static vx27::QRVSizeConstrainer& constrainer(VexiloAudioProcessorEditor& e) { return e.sizeConstrainer; }
    static int pageLoads(const VexiloAudioProcessorEditor& e) { return e.pageLoadCount; }
    static int readyCount(const VexiloAudioProcessorEditor& e) { return e.readyCount; }
    static int panelReady(const VexiloAudioProcessorEditor& e) { return e.panelReady ? 1 : 0; }
};

} // namespace vx27test

namespace {

struct Evaluation
{
    bool done = false;
    bool ok = false;
    std::string text;
};
std::map<int, Evaluation> evaluations; // message thread only
int nextTicket = 1;

} // namespace

// The open editor of processor `index` into out[0..count): editor open, helper process id,
// page shown, width, height, page loads, ready events, panel ready. Returns the values written
// or -1 when there is no processor.
VX27_TEST_EXPORT int vx27TestEditorState(int index, long long* out, int count)
{
    auto* p = processorAt(index);
    if (p == nullptr || out == nullptr)
        return -1;
    return onMessageThread([&] {
        long long values[8] = {};
        if (auto* e = vx27test::EditorProbe::of(*p))
        {
            auto* view = vx27test::EditorProbe::webView(*e);
            values[0] = 1;
            values[1] = view != nullptr ? view->helperProcessId() : 0;
            values[2] = view != nullptr && view->isShowingPage() ? 1 : 0;
            values[3] = e->getWidth();
            values[4] = e->getHeight();
            values[5] = vx27test::EditorProbe::pageLoads(*e);
            values[6] = vx27test::EditorProbe::readyCount(*e);
            values[7] = vx27test::EditorProbe::panelReady(*e);
        }
        const int n = std::min(count, 8);
        for (int i = 0; i < n; ++i)
            out[i] = values[i];
        return n;
    });
}

// Starts evaluating `script` in the editor's page; the result is read with
// vx27TestEditorResult. Returns a ticket (> 0), or 0 when there is no web view.
VX27_TEST_EXPORT int vx27TestEditorEval(int index, const char* script)
{
    auto* p = processorAt(index);
    if (p == nullptr || script == nullptr)
        return 0;
    return onMessageThread([&] {
        auto* e = vx27test::EditorProbe::of(*p);
        auto* view = e != nullptr ? vx27test::EditorProbe::webView(*e) : nullptr;
        if (view == nullptr)
            return 0;
        const int ticket = nextTicket++;
        evaluations[ticket] = {};
        view->evaluateJavascript(juce::String::fromUTF8(script), [ticket](bool ok, const juce::String& result) {
            auto& entry = evaluations[ticket];
            entry.done = true;
            entry.ok = ok;
            entry.text = result.toStdString();
        });
        return ticket;
    });
}

// The result of an evaluation: its length in bytes (copied into out, zero-terminated, as far
// as capacity allows; *ok set), -2 while it is pending, -1 for an unknown ticket.
VX27_TEST_EXPORT int vx27TestEditorResult(int ticket, int* ok, char* out, int capacity)
{
    return onMessageThread([&] {
        const auto it = evaluations.find(ticket);
        if (it == evaluations.end())
            return -1;
        if (!it->second.done)
            return -2;
        if (ok != nullptr)
            *ok = it->second.ok ? 1 : 0;
        const auto length = static_cast<int>(it->second.text.size());
        if (out != nullptr && capacity > 0)
        {
            const int n = std::min(length, capacity - 1);
            std::memcpy(out, it->second.text.data(), static_cast<size_t>(n));
            out[n] = '\0';
        }
        return length;
    });
}

// The text the open editor shows in its own window while no page is shown, copied into out
// (zero-terminated, cut to capacity); *lit gets the number of pixels of the web view's own
// drawing (a snapshot, without the page's window) that are not black. Returns the text's length
// in bytes, or -1 when there is no editor.
VX27_TEST_EXPORT int vx27TestEditorMessage(int index, char* out, int capacity, int* lit)
{
    auto* p = processorAt(index);
    if (p == nullptr || out == nullptr || capacity < 1 || lit == nullptr)
        return -1;
    return onMessageThread([&] {
        auto* e = vx27test::EditorProbe::of(*p);
        auto* view = e != nullptr ? vx27test::EditorProbe::webView(*e) : nullptr;
        if (view == nullptr)
            return -1;
        *lit = 0;
        if (!view->getLocalBounds().isEmpty())
        {
            const juce::Image image = view->createComponentSnapshot(view->getLocalBounds(), false, 1.0f);
            const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readOnly);
            for (int y = 0; y < image.getHeight(); ++y)
                for (int x = 0; x < image.getWidth(); ++x)
                    *lit += pixels.getPixelColour(x, y).getBrightness() > 0.5f ? 1 : 0;
        }
        const std::string text = view->getStatusText().toStdString();
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
        return static_cast<int>(text.size());
    });
}

// The open editor's web view helper holds pointer input from each press on for `ms`
// milliseconds while it goes on reading X messages. 1 when an editor took it.
VX27_TEST_EXPORT int vx27TestEditorHelperDelay(int index, int ms)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return 0;
    return onMessageThread([&] {
        auto* e = vx27test::EditorProbe::of(*p);
        auto* view = e != nullptr ? vx27test::EditorProbe::webView(*e) : nullptr;
        if (view == nullptr)
            return 0;
        view->delayHelperInput(ms);
        return 1;
    });
}

// How long the web view helpers started from now on may take to say hello (default 20,000 ms).
// Returns the time that applied before.
VX27_TEST_EXPORT int vx27TestEditorHelloTimeout(int ms)
{
    return vx27::WebViewHost::helloTimeoutMs.exchange(ms);
}

// How long an orderly stop of a helper may take in all from now on, most of it the helper's to
// quit (default 500 ms). Returns the time that applied before.
VX27_TEST_EXPORT int vx27TestEditorQuitWait(int ms)
{
    return vx27::WebViewHost::quitWaitMs.exchange(ms);
}

// How long the last stop of a web view helper held the thread that made it, in microseconds
// (-1 before the first); `thread` (if not null) gets that thread's id.
VX27_TEST_EXPORT long long vx27TestEditorLastStop(int* thread)
{
    if (thread != nullptr)
        *thread = vx27::WebViewHost::lastStopThread.load();
    return vx27::WebViewHost::lastStopMicros.load();
}

// callPanel on the open editor: fn with the argument text. 1 when an editor took it.
VX27_TEST_EXPORT int vx27TestEditorCall(int index, const char* fn, const char* args)
{
    auto* p = processorAt(index);
    if (p == nullptr || fn == nullptr || args == nullptr)
        return 0;
    return onMessageThread([&] {
        auto* e = vx27test::EditorProbe::of(*p);
        if (e == nullptr)
            return 0;
        e->callPanel(juce::String::fromUTF8(fn), juce::String::fromUTF8(args));
        return 1;
    });
}

// Asks the open editor of processor `index` to take the size width x height on the plug-in's
// message thread, as its corner does when dragged, without waiting for it: the editor asks the
// host to resize its window from that thread. 1 when it was asked.
VX27_TEST_EXPORT int vx27TestEditorResizeSoon(int index, int width, int height)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return 0;
    juce::MessageManager::callAsync([p, width, height] {
        {
            std::lock_guard<std::mutex> lock(registryLock);
            if (std::find(registry.begin(), registry.end(), p) == registry.end())
                return;
        }
        if (auto* e = vx27test::EditorProbe::of(*p))
            e->setSize(width, height);
    });
    return 1;
}

// Runs the editor's constrainer on a proposed size as a corner drag (dragging 1) or a host
// resize (0) would; wh[0], wh[1] in and out. 1 when an editor took it.
VX27_TEST_EXPORT int vx27TestEditorConstrain(int index, int dragging, int* wh)
{
    auto* p = processorAt(index);
    if (p == nullptr || wh == nullptr)
        return 0;
    return onMessageThread([&] {
        auto* e = vx27test::EditorProbe::of(*p);
        if (e == nullptr)
            return 0;
        auto& c = vx27test::EditorProbe::constrainer(*e);
        if (dragging != 0)
            c.resizeStart();
        juce::Rectangle<int> bounds(0, 0, wh[0], wh[1]);
        c.checkBounds(bounds, e->getLocalBounds(), juce::Rectangle<int>(0, 0, 100000, 100000), false, false, true, true);
        if (dragging != 0)
            c.resizeEnd();
        wh[0] = bounds.getWidth();
        wh[1] = bounds.getHeight();
        return 1;
    });
}

#endif

#if VX27_TEST_HOOKS

namespace {

// File actions of one processor against a page that only records: "trace <line>",
// "call <fn> <args>", "error <text>", "delta <0|1> <delta>", "song".
struct RecordedActions
{
    std::vector<std::string> lines;
    std::unique_ptr<vx27::FileActions> actions;
};
std::map<VexiloAudioProcessor*, std::unique_ptr<RecordedActions>> recorded; // message thread only

} // namespace

namespace vx27test {

void dropFileActions(VexiloAudioProcessor* processor)
{
    // Processors go on the message thread, where the recorded actions live too.
    recorded.erase(processor);
}

} // namespace vx27test

// Runs one "uiFileAction" payload (JSON text) through processor `index`'s recorded file
// actions, made on first use; a null payload destroys them (a chooser answered later then
// finds them gone). 1 when done, 0 for no processor or a payload that is not JSON.
VX27_TEST_EXPORT int vx27TestFileAction(int index, const char* payload)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return 0;
    return onMessageThread([&] {
        if (payload == nullptr)
        {
            recorded.erase(p);
            return 1;
        }
        juce::var value;
        if (juce::JSON::parse(juce::String::fromUTF8(payload), value).failed())
            return 0;
        auto& slot = recorded[p];
        if (slot == nullptr)
        {
            slot = std::make_unique<RecordedActions>();
            auto* lines = &slot->lines;
            vx27::FilePage page;
            page.callPanel = [lines](const juce::String& fn, const juce::String& args) {
                lines->push_back(("call " + fn + " " + args).toStdString());
            };
            page.sendSongError = [lines](const juce::String& text) {
                lines->push_back(("error " + text).toStdString());
                lines->push_back(("trace [SONG ERROR] " + text).toStdString());
            };
            page.sendSongDelta = [lines](const std::string& delta, bool force) {
                if (!delta.empty())
                    lines->push_back(std::string("delta ") + (force ? "1 " : "0 ") + delta);
            };
            page.sendFullSong = [lines] { lines->push_back("song"); };
            page.trace = [lines](const juce::String& line) { lines->push_back(("trace " + line).toStdString()); };
            slot->actions = std::make_unique<vx27::FileActions>(*p, std::move(page));
        }
        try
        {
            slot->actions->handle(value);
        }
        catch (...)
        {
            slot->lines.push_back("trace [BRIDGE] exception in uiFileAction (ignored; state kept)");
        }
        return 1;
    });
}

// The recorded lines of processor `index`, joined by line feeds: the byte count, copied into
// out (zero-terminated) only when capacity holds it all; the lines are then taken. -1 without
// recorded actions.
VX27_TEST_EXPORT long long vx27TestFileRecord(int index, char* out, long long capacity)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return -1;
    long long result = -1;
    onMessageThread([&] {
        const auto it = recorded.find(p);
        if (it == recorded.end())
            return 0;
        std::string text;
        for (const auto& line : it->second->lines)
            text += line + "\n";
        result = static_cast<long long>(text.size());
        if (out != nullptr && capacity > result)
        {
            std::memcpy(out, text.data(), text.size());
            out[text.size()] = '\0';
            it->second->lines.clear();
        }
        return 0;
    });
    return result;
}

// The waiting module bytes of processor `index`'s recorded actions; -1 without them.
VX27_TEST_EXPORT long long vx27TestFilePending(int index)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return -1;
    long long result = -1;
    onMessageThread([&] {
        const auto it = recorded.find(p);
        if (it != recorded.end())
            result = static_cast<long long>(it->second->actions->pendingModuleBytes.size());
        return 0;
    });
    return result;
}

#endif

#if VX27_TEST_HOOKS

#include "plugin/WrapperThreads.h"

#include <chrono>

// What the plug-in's thread rules counted since they were made (by the first of the instances and
// views that hold them), into out[0..count): overlapping turns (a thread ran the editor while
// another held it), queued calls into the host made by the host's thread, made by the plug-in's
// thread of calls into the host, dropped with their owner, the longest a queued call waited (ms),
// the calls of the rules' wake descriptor's handler by host run loops, host run loops with views,
// timers registered with them,
// queued calls made by the thread whose host call caused them, and the
// times the plug-in's message thread woke from its sleep. Returns the values written, or 0
// while no rules exist. Any thread: it
// needs no message loop (a test reads it while that thread may be stuck).
VX27_TEST_EXPORT int vx27TestThreadRules(long long* out, int count)
{
    vx27::HostThreads::Counts c;
    if (out == nullptr || !vx27::wrapper::counts(c))
        return 0;
    const long long values[] = {
        c.overlaps,          c.callsByHost, c.callsByOwn, c.callsDropped,
        c.longestCallWaitMs, c.hostWakes,   c.runLoops,   c.timers,
        c.callsInline,       c.ownWakes,
    };
    const int n = std::min(count, static_cast<int>(std::size(values)));
    for (int i = 0; i < n; ++i)
        out[i] = values[i];
    return n;
}

namespace {

std::mutex gestureLock;
std::vector<long long> gestureTimes; // steady clock, ns: when each gesture was made

} // namespace

// Asks the message thread of processor `index` for one gesture on parameter `parameter` (its
// index): begin, the value `value` (0..1) notifying the host, end; as the editor makes one when the
// page moves a control. Not waited for. 1 when asked.
VX27_TEST_EXPORT int vx27TestParameterGestureSoon(int index, int parameter, double value)
{
    auto* p = processorAt(index);
    if (p == nullptr || parameter < 0 || parameter >= p->getParameters().size())
        return 0;
    juce::MessageManager::callAsync([p, parameter, value] {
        {
            std::lock_guard<std::mutex> lock(registryLock);
            if (std::find(registry.begin(), registry.end(), p) == registry.end())
                return;
        }
        auto* param = p->getParameters()[parameter];
        {
            const std::lock_guard<std::mutex> lock(gestureLock);
            gestureTimes.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
        }
        param->beginChangeGesture();
        param->setValueNotifyingHost(static_cast<float>(value));
        param->endChangeGesture();
    });
    return 1;
}

// When the gestures asked for so far were made, in order, on the steady clock (ns since its
// epoch) into out[0..capacity): the number of gestures made. Any thread.
VX27_TEST_EXPORT int vx27TestParameterGestureTimes(long long* out, int capacity)
{
    const std::lock_guard<std::mutex> lock(gestureLock);
    for (int i = 0; out != nullptr && i < capacity && i < static_cast<int>(gestureTimes.size()); ++i)
        out[i] = gestureTimes[static_cast<std::size_t>(i)];
    return static_cast<int>(gestureTimes.size());
}

#endif
